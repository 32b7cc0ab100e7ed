#include "engines/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/process/ffmpeg_input.h"
#include "engines/check_all.h"
#include "fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;
using testing::EnginesTest;
using testing::EnvVar;

TEST_F(EnginesTest, RealFfmpegAndFfprobeStart) {
  for (auto [path, kind] : {std::pair{"/usr/bin/ffmpeg", EngineKind::Ffmpeg},
                            std::pair{"/usr/bin/ffprobe", EngineKind::Ffprobe}}) {
    auto s = check_basic(path, kind, {"-version"});
    EXPECT_TRUE(s.exists);
    EXPECT_TRUE(s.canStart) << s.detail;
    EXPECT_EQ(s.detail, "引擎可启动");
    ASSERT_TRUE(s.version);
    // Only the start of the banner is compared, since the rest depends on the installed build.
    EXPECT_TRUE(
        s.version->starts_with(kind == EngineKind::Ffmpeg ? "ffmpeg version" : "ffprobe version"));
  }
}

TEST_F(EnginesTest, MissingEngineAndDirectoryPath) {
  // A folder at the engine's path is treated like a missing file, so both paths must give the same
  // status.
  for (const stdfs::path& p : {tmp / "none", tmp.path()}) {
    auto s = check_basic(p, EngineKind::Ffprobe, {"-version"});
    EXPECT_FALSE(s.exists);
    EXPECT_FALSE(s.canStart);
    EXPECT_EQ(s.detail, "未找到 " + p.string());
    auto j = s.to_json();
    ASSERT_TRUE(j) << j.error().display();
    // Unknown values are written as null and keep their keys; colmapCliFamily differs, being left
    // out when it does not apply.
    EXPECT_EQ(
        j->dump(),
        R"({"kind":"ffprobe","path":")" + p.string() +
            R"(","exists":false,"canStart":false,"version":null,"cpuOnly":null,"acceleration":null,"detail":"未找到 )" +
            p.string() + R"("})");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(EnginesTest, BasicCheckFailures) {
  testing::make_engines_dir(tmp / "e");
  const auto brush = tmp / "e" / "linux" / "brush" / "brush_app";
  {
    // A banner and exit code 1: the version is reported all the same.
    EnvVar mode("TZ_STANDIN_BRUSH_MODE", "exit-nonzero=help");
    auto s = check_basic(brush, EngineKind::Ffprobe, {"--help"});
    EXPECT_FALSE(s.canStart);
    EXPECT_EQ(s.version, "Usage: brush_app [OPTIONS] <DATASET>");
    EXPECT_EQ(s.detail, "帮助命令退出码：1\nstand-in brush_app: --help failed on request");
  }
  {
    EnvVar mode("TZ_STANDIN_BRUSH_MODE", "signal");
    auto s = check_basic(brush, EngineKind::Ffprobe, {"--version"});
    EXPECT_FALSE(s.canStart);
    // A process ended by a signal has no exit code, and this message then prints N/A. The option
    // check of check_brush words the same situation as None.
    EXPECT_TRUE(s.detail.starts_with("帮助命令退出码：N/A\n")) << s.detail;
  }
  {
    // A file that cannot be started: the process manager's error is the detail.
    testing::write_text(tmp / "noexec", "x");
    auto s = check_basic(tmp / "noexec", EngineKind::Ffmpeg, {"-version"});
    EXPECT_TRUE(s.exists);
    EXPECT_FALSE(s.canStart);
    EXPECT_FALSE(s.version);
    EXPECT_FALSE(s.detail.empty());
  }
}

TEST_F(EnginesTest, BrushCheckModes) {
  testing::make_engines_dir(tmp / "e");
  const auto brush = tmp / "e" / "linux" / "brush" / "brush_app";
  const std::string wrong = "需要 Pennimar qez-v1.0.0 的无界面 brush-cli；请重新准备 Brush";
  struct Case {
    std::string mode;
    bool can_start;
    std::string detail;  // exact, or a prefix when ending in "…"
  };
  // The version query is judged before the options. With exit-nonzero=version the check ends with
  // the general exit code text; with exit-nonzero=help the version has passed and the option text
  // appears instead. That text also covers a failed exit: its list of missing options is then
  // empty and Some(1) is the cause. The other way round, missing options fail the check even with
  // exit code 0.
  const std::vector<Case> cases = {
      {"", true, "Pennimar qez-v1.0.0 无界面 CLI 可启动；GPU 训练将在任务中验证"},
      {"wrong-version", false, wrong},
      {"missing-option", false,
       "Pennimar CLI 参数检查失败，缺失参数：--sh-degree, --export-name，退出码：Some(0)"},
      {"missing-option=--max-splats", false,
       "Pennimar CLI 参数检查失败，缺失参数：--max-splats，退出码：Some(0)"},
      {"exit-nonzero=help", false, "Pennimar CLI 参数检查失败，缺失参数：，退出码：Some(1)"},
      {"signal=help", false, "Pennimar CLI 参数检查失败，缺失参数：，退出码：None"},
      {"exit-nonzero=version", false,
       "帮助命令退出码：1\nstand-in brush_app: --version failed on request"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case runs under its own mode.
    EnvVar mode("TZ_STANDIN_BRUSH_MODE", c.mode);
    auto s = check_brush(brush);
    EXPECT_EQ(s.kind, EngineKind::Brush);
    EXPECT_TRUE(s.exists);
    EXPECT_EQ(s.canStart, c.can_start) << c.mode;
    EXPECT_EQ(s.detail, c.detail) << c.mode;
    EXPECT_FALSE(s.acceleration);
  }
  EXPECT_EQ(check_brush(tmp / "none").detail, "未找到 " + (tmp / "none").string());
}

TEST_F(EnginesTest, HangingEngineIsStoppedAtTheCommandLimit) {
  testing::make_engines_dir(tmp / "e", testing::EngineDirOptions{"", "hang=help", true});
  // Shortened so that the hang costs half a second; it is set to 60 seconds again right after the
  // check, before later tests can meet it.
  set_engine_command_limit(std::chrono::milliseconds(500));
  auto s = check_brush(tmp / "e" / "linux" / "brush" / "brush_app");
  set_engine_command_limit(std::chrono::seconds(60));
  EXPECT_FALSE(s.canStart);
  // Only the help call hangs. The version query had already answered, so its result is kept in the
  // failed status, and the 500 ms limit is printed as 0.5 seconds.
  EXPECT_EQ(s.version, "brush-cli 1.0.0");
  EXPECT_EQ(s.detail, "帮助命令超时：Brush 在 0.5 秒内没有结束，已停止");
  // Other failures keep their own text.
  EXPECT_EQ(check_command_failure(EngineKind::Ffmpeg, Error::cancelled()), "任务已取消");
}

// FFmpeg and FFprobe answer their version query within the probe time limit, which is far
// shorter than the engine command limit; other engines keep the longer one.
TEST_F(EnginesTest, StalledFfprobeIsStoppedAtTheProbeLimit) {
  // The sleep is much longer than both the 300 ms limit and the 5 second bound below, so the test
  // can pass only if the script's end is not waited for.
  testing::write_text(tmp / "ffprobe", "#!/bin/sh\nsleep 30\n");
  stdfs::permissions(tmp / "ffprobe", stdfs::perms::owner_all);
  // Read first, so that the limit in force before the test can be put back whatever its value was.
  const auto before = ffmpeg_input::probe_time_limit();
  ffmpeg_input::set_probe_time_limit(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto s = check_basic(tmp / "ffprobe", EngineKind::Ffprobe, {"-version"});
  const auto took = std::chrono::steady_clock::now() - start;
  ffmpeg_input::set_probe_time_limit(before);
  EXPECT_TRUE(s.exists);
  EXPECT_FALSE(s.canStart);
  EXPECT_EQ(s.detail, "帮助命令超时：FFprobe 在 0.3 秒内没有结束，已停止");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(EnginesTest, NonUtf8PathCannotBeWritten) {
  // The byte 0xFF cannot occur in UTF-8. The status can still be built with such a path; the
  // failure comes when it is turned into JSON, which is why to_json returns a result that must be
  // checked.
  auto s = missing(EngineKind::Brush, "/tmp/\xff");
  auto j = s.to_json();
  ASSERT_FALSE(j);
  EXPECT_NE(j.error().display().find("path contains invalid UTF-8 characters"), std::string::npos);
}

TEST_F(EnginesTest, AllFourEnginesOfTheBuildFolderPass) {
  // The engines folder that the build lays out: real FFmpeg and FFprobe, stand-in COLMAP and
  // trainer.
  auto paths = EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines");
  auto statuses = check_all_with_policy(paths, AccelerationProbePolicy::ReuseRecent);
  ASSERT_EQ(statuses.size(), 4u);
  // Callers may rely on this order; the checks below use index 2 for COLMAP.
  const EngineKind order[] = {EngineKind::Ffmpeg, EngineKind::Ffprobe, EngineKind::Colmap,
                              EngineKind::Brush};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(statuses[i].kind, order[i]);
    EXPECT_TRUE(statuses[i].canStart) << statuses[i].detail;
  }
  EXPECT_EQ(statuses[2].colmapCliFamily, ColmapCliFamily::Modern4);
  ASSERT_TRUE(statuses[2].acceleration);
  // Missing CUDA support is reported beside canStart, not through it: COLMAP passed the loop above
  // and still carries this reason.
  EXPECT_EQ(statuses[2].acceleration->reasonCode, AccelerationReasonCode::ColmapCudaUnavailable);
  auto j = statuses_to_json(statuses);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->items().size(), 4u);
  const auto* family = j->items()[2].find("colmapCliFamily");
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->as_string(), "modern4");
  EXPECT_EQ(j->items()[0].find("colmapCliFamily"), nullptr);
}

TEST_F(EnginesTest, AllFourMissingStillGiveFourStatuses) {
  auto paths = EnginePaths::from_root(tmp / "none");
  auto statuses = check_all_with_policy(paths, AccelerationProbePolicy::FreshRequired);
  ASSERT_EQ(statuses.size(), 4u);
  for (const auto& s : statuses) {
    EXPECT_FALSE(s.exists);
    EXPECT_EQ(s.detail, "未找到 " + s.path.string());
  }
  // A missing COLMAP still gets an acceleration record, with its own wording of the cause and the
  // default requirements, as the absent root holds no manifest.
  ASSERT_TRUE(statuses[2].acceleration);
  EXPECT_EQ(statuses[2].acceleration->reason, "未找到 COLMAP：" + paths.colmap.string());
  EXPECT_EQ(statuses[2].acceleration->requirements, default_requirements());
}

TEST_F(EnginesTest, SharedChecksRunOnceForManyCallersAndAgainWhenOldOrOtherPaths) {
  // A stand-in FFmpeg that counts its starts, beside the real FFprobe.
  const stdfs::path counter = tmp / "starts";
  const stdfs::path ffmpeg = tmp / "ffmpeg";
  // Each start appends one line to the counter file. The 0.3 second sleep keeps the first check
  // running while the other threads call in. The temporary stream closes at the end of this
  // statement, so the script is complete before it is run.
  std::ofstream(ffmpeg) << "#!/bin/sh\necho x >> '" << counter.string()
                        << "'\nsleep 0.3\necho 'ffmpeg version 5.1'\n";
  stdfs::permissions(ffmpeg, stdfs::perms::owner_all);
  // COLMAP and Brush stay missing under this root, so the callers below look only at the first two
  // statuses.
  auto paths = EnginePaths::from_root(tmp / "none");
  paths.ffmpeg = ffmpeg;
  paths.ffprobe = "/usr/bin/ffprobe";
  auto starts = [&] {
    std::ifstream in(counter);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  std::vector<std::thread> callers;
  // Atomic because the twelve threads raise it at the same time.
  std::atomic<int> answered = 0;
  for (int i = 0; i < 12; ++i)
    callers.emplace_back([&] {
      auto s = check_all_shared(paths, std::chrono::seconds(30));
      if (s.size() == 4 && s[0].canStart && s[1].canStart) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 12);
  EXPECT_EQ(starts(), 1);
  // Other paths are checked on their own; an old result is checked again.
  auto other = paths;
  // Only the Brush path differs, yet FFmpeg is started again: the result is reused for a whole set
  // of paths, not engine by engine.
  other.brush = tmp / "elsewhere";
  const auto others = check_all_shared(other, std::chrono::seconds(30));
  ASSERT_EQ(others.size(), 4u);
  EXPECT_FALSE(others[3].exists);
  EXPECT_EQ(starts(), 2);
  check_all_shared(paths, std::chrono::seconds(30));
  EXPECT_EQ(starts(), 3);  // the other paths' check replaced the first one
  // With a maximum age of zero even the result stored a moment ago is too old, so the count goes
  // from 3 to 4.
  check_all_shared(paths, std::chrono::milliseconds(0));
  EXPECT_EQ(starts(), 4);
}

}  // namespace
}  // namespace tz::engines
