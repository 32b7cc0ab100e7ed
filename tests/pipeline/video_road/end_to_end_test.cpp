// The whole video road on a real short video: real FFmpeg and FFprobe, the stand-in COLMAP and
// trainer, a published final.ply; and resuming after the generation process was killed with
// SIGKILL in each stage, which must end with the same model without running finished stages
// again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "pipeline/video_road/fixture.h"
#include "splat/ply.h"
#include "splat/ply_validate.h"

namespace tz::pipeline::video_road::testing {
namespace {

constexpr const char* kChildProject = "TZ_VIDEO_ROAD_CHILD_PROJECT";
constexpr const char* kChildEngines = "TZ_VIDEO_ROAD_CHILD_ENGINES";

std::string file_digest(const stdfs::path& p) {
  auto d = crypto::sha256_file(p);
  EXPECT_TRUE(d) << p;
  return d ? crypto::hex(*d) : std::string();
}

stdfs::path peer_cli() {
  return stdfs::path(TZ_BINARY_DIR) / "peers" / "node_modules" / "@playcanvas" / "splat-transform" /
         "bin" / "cli.mjs";
}

// The independent reader's row count of a PLY, or none when the reader is not installed.
std::optional<uint64_t> peer_rows(const stdfs::path& ply) {
  auto node = fs::find_program("node");
  if (!node || !stdfs::exists(peer_cli())) return std::nullopt;
  process::ProcessManager pm;
  process::ProcessSpec spec;
  spec.program = *node;
  spec.args = {peer_cli().string(), "-q", ply.string(), "null", "-m"};
  spec.timeout = std::chrono::milliseconds(120000);
  auto out = pm.run(std::move(spec));
  EXPECT_TRUE(out && out->success) << (out ? out->failure_detail() : out.error().display());
  if (!out) return std::nullopt;
  const std::string label = "**Row Count:** ";
  const auto at = out->stdout_text.find(label);
  if (at == std::string::npos) return 0;
  return std::strtoull(out->stdout_text.c_str() + at + label.size(), nullptr, 10);
}

void expect_published(const Project& p, const RoadResult& result) {
  const auto final_ply = p.paths.root / "final.ply";
  EXPECT_EQ(result.final_ply, final_ply);
  auto info = splat::inspect_gaussian_ply(final_ply);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_GT(info->splat_count, 0u);
  EXPECT_EQ(result.splat_count, info->splat_count);
  EXPECT_EQ(result.file_size, info->file_size);
  auto trained = splat::validate_training_ply(final_ply, CancellationToken());
  EXPECT_TRUE(trained) << trained.error().display();
  if (auto rows = peer_rows(final_ply)) {
    EXPECT_EQ(*rows, info->splat_count);
  }

  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->stage, project::PipelineStage::Completed);
  EXPECT_TRUE(state->brush_complete);
  ASSERT_TRUE(state->validated_output);
  EXPECT_EQ(state->validated_output->splat_count, info->splat_count);
  auto metadata = project::ProjectManager::read_metadata(p.paths.project_json);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, project::ProjectStatus::Completed);
  ASSERT_TRUE(metadata->output);
  EXPECT_EQ(metadata->output->final_ply, final_ply);
}

using VideoRoadEndToEnd = VideoRoadTest;

TEST_F(VideoRoadEndToEnd, PublishesFinalPlyFromAShortVideoAndReusesEverythingAfterwards) {
  auto p = create_project(tmp.path() / "projects", video);
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_GT(result->registered_images, 0u);
  EXPECT_EQ(result->input_images, result->registered_images);
  // The published state is the one the validation left: its bridge decision is kept.
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  EXPECT_EQ(state->bridge_backfill.status, media::BridgeBackfillStatus::NotNeeded);

  auto runs = engine_runs(tmp.path() / "calls.log");
  for (const char* stage :
       {"colmap feature_extractor", "colmap sequential_matcher", "colmap mapper", "brush_app"})
    EXPECT_EQ(count_runs(runs, stage), 1u) << stage;

  // A second generation of the finished project completes from its records alone.
  const auto digest = file_digest(p.paths.root / "final.ply");
  stdfs::remove(tmp.path() / "calls.log");
  auto again = generate(p.paths, engines);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
  EXPECT_EQ(file_digest(p.paths.root / "final.ply"), digest);
}

// The generation in the child process of the kill harness, which runs it by name (disabled in
// ordinary runs).
TEST(VideoRoadChild, DISABLED_Generate) {
  const char* project = std::getenv(kChildProject);
  const char* engines_root = std::getenv(kChildEngines);
  ASSERT_TRUE(project && engines_root);
  auto metadata = project::ProjectManager::read_metadata(stdfs::path(project) / "project.json");
  ASSERT_TRUE(metadata);
  auto paths = project::ProjectPaths::existing(metadata->id, project);
  auto result = generate(paths, EnginePaths{engines_root});
  ASSERT_TRUE(result) << result.error().display();
}

// Starts the generation in a child process (this test program, filtered to the child test).
pid_t start_child(const stdfs::path& project, const EnginePaths& engines) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildProject, project.c_str(), 1);
    ::setenv(kChildEngines, engines.root.c_str(), 1);
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) ::_exit(127);
    ::execl(self, self, "--gtest_filter=VideoRoadChild.DISABLED_Generate",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until `started` holds (the stage is running), then kills the child with SIGKILL. False
// when the child ended first or the wait timed out.
template <class Started>
bool kill_when(pid_t child, Started started) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    if (started()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

struct KillCase {
  const char* name;
  const char* running;      // the engine run whose start shows the stage is running
  const char* colmap_mode;  // keeps that run going until it is killed
  const char* brush_mode;
  std::vector<const char*> finished;  // engine runs that must not run again on resume
  std::vector<const char*> rerun;     // engine runs that the resume performs once
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoRoadKill : public VideoRoadTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(VideoRoadKill, ResumesAfterSigkillWithTheSameModelWithoutRedoingFinishedStages) {
  const auto& c = GetParam();
  // The model of an uninterrupted generation of the same video.
  auto reference = create_project(tmp.path() / "reference", video);
  ASSERT_TRUE(generate(reference.paths, engines));
  const auto expected = file_digest(reference.paths.root / "final.ply");

  auto p = create_project(tmp.path() / "projects", video);
  const auto log = tmp.path() / "calls.log";
  stdfs::remove(log);
  if (*c.colmap_mode)
    engines::testing::write_text(engines.colmap().string() + ".mode", c.colmap_mode);
  if (*c.brush_mode)
    engines::testing::write_text(engines.trainer().string() + ".mode", c.brush_mode);
  const pid_t child = start_child(p.paths.root, engines);
  ASSERT_GT(child, 0);
  const std::string running = c.running;
  const auto ffmpeg_log = p.paths.logs / "ffmpeg.log";
  ASSERT_TRUE(kill_when(child, [&] {
    if (running == "ffmpeg") return stdfs::exists(ffmpeg_log);
    return count_runs(engine_runs(log), running) > 0;
  })) << "the stage never started";
  stdfs::remove(engines.colmap().string() + ".mode");
  stdfs::remove(engines.trainer().string() + ".mode");

  stdfs::remove(log);
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_EQ(file_digest(p.paths.root / "final.ply"), expected);
  const auto runs = engine_runs(log);
  for (const char* r : c.finished) EXPECT_EQ(count_runs(runs, r), 0u) << r << " ran again";
  for (const char* r : c.rerun) EXPECT_EQ(count_runs(runs, r), 1u) << r;
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, VideoRoadKill,
    ::testing::Values(KillCase{"Frames",
                               "ffmpeg",
                               "",
                               "",
                               {},
                               {"colmap feature_extractor", "colmap sequential_matcher",
                                "colmap mapper", "brush_app"}},
                      KillCase{"Features",
                               "colmap feature_extractor",
                               "hang-run=feature_extractor",
                               "",
                               {},
                               {"colmap feature_extractor", "colmap sequential_matcher",
                                "colmap mapper", "brush_app"}},
                      KillCase{"Matching",
                               "colmap sequential_matcher",
                               "hang-run=sequential_matcher",
                               "",
                               {"colmap feature_extractor"},
                               {"colmap sequential_matcher", "colmap mapper", "brush_app"}},
                      KillCase{"Mapping",
                               "colmap mapper",
                               "hang-run=mapper",
                               "",
                               {"colmap feature_extractor", "colmap sequential_matcher"},
                               {"colmap mapper", "brush_app"}},
                      KillCase{"Training",
                               "brush_app",
                               "",
                               "slow=2000",
                               {"colmap feature_extractor", "colmap sequential_matcher",
                                "colmap mapper"},
                               {"brush_app"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tz::pipeline::video_road::testing
