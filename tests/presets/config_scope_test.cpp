#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"

namespace tz::presets {
namespace {

namespace fs = std::filesystem;

PipelineOptimizationConfig embedded() {
  auto c = parse_and_validate(embedded_pipeline_config_text());
  EXPECT_TRUE(c);
  return *c;
}

// The compiled-in document with one value changed, so that configurations can be told apart.
PipelineOptimizationConfig with_frames(uint64_t frames) {
  PipelineOptimizationConfig c = embedded();
  c.shared.minimum_selected_frames = frames;
  return c;
}

uint64_t frames_in_force() {
  return pipeline_optimization_config()->shared.minimum_selected_frames;
}

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "presets-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Loading -------------------------------------------------------------------------------

TEST(ConfigLoad, OverrideRulesAndWarningLine) {
  TempDir dir;
  const auto base = embedded();
  EXPECT_EQ(load_pipeline_config(std::nullopt).config, base);
  EXPECT_EQ(load_pipeline_config(std::nullopt).warning, "");

  // A valid override with one value changed is taken as a whole.
  PipelineOptimizationConfig changed = with_frames(45);
  write(dir.path / "ok.json", changed.to_pretty());
  auto ok = load_pipeline_config((dir.path / "ok.json").string());
  EXPECT_EQ(ok.warning, "");
  EXPECT_EQ(ok.config, changed);

  struct Case {
    std::string path;
    std::string error;
  };
  write(dir.path / "invalid.json", with_frames(0).to_pretty());
  write(dir.path / "broken.json", "{");
  write(dir.path / "latin1.json", "{\"_comment\": \"\xE9\"}");
  const Case cases[] = {
      {"", "No such file or directory (os error 2)"},
      {(dir.path / "missing.json").string(), "No such file or directory (os error 2)"},
      {dir.path.string(), "Is a directory (os error 21)"},
      {(dir.path / "latin1.json").string(), "stream did not contain valid UTF-8"},
      {(dir.path / "invalid.json").string(),
       "shared.minimumSelectedFrames must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto r = load_pipeline_config(c.path);
    EXPECT_EQ(r.config, base);
    EXPECT_EQ(r.warning, "Quintavor ignored invalid TREMOZIN_PIPELINE_CONFIG override '" + c.path +
                             "': " + c.error + "; using embedded defaults");
  }
  auto broken = load_pipeline_config((dir.path / "broken.json").string());
  EXPECT_NE(broken.warning.find(" at line 1 column "), std::string::npos) << broken.warning;
  // A path that is not UTF-8 is shown with replacement characters.
  auto odd = load_pipeline_config((dir.path / "\xFF.json").string());
  EXPECT_NE(odd.warning.find("\xEF\xBF\xBD.json'"), std::string::npos);
}

// Run in a child process by ProcessWideDocument: reports the configuration in force from two
// threads at once, then after the override file changed.
TEST(ProcessConfigChild, Report) {
  if (!std::getenv("TZ_PRESETS_CHILD")) GTEST_SKIP() << "runs only as a child process";
  std::atomic<uint64_t> seen[2];
  std::barrier start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = frames_in_force();
    });
  for (auto& t : threads) t.join();
  std::printf("frames=%llu\nframes=%llu\n", static_cast<unsigned long long>(seen[0].load()),
              static_cast<unsigned long long>(seen[1].load()));
  if (const char* rewrite = std::getenv("TZ_PRESETS_REWRITE"))
    write(rewrite, with_frames(77).to_pretty());
  std::printf("frames=%llu\n", static_cast<unsigned long long>(frames_in_force()));
  std::fflush(stdout);
}

struct ChildRun {
  std::string frames;  // the "frames=" lines of its output
  std::string err;
};

ChildRun run_child(const std::string& env, const TempDir& dir) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto out = dir.path / "out.txt";
  const auto err = dir.path / "err.txt";
  const std::string cmd = "env -u TREMOZIN_PIPELINE_CONFIG TZ_PRESETS_CHILD=1 " + env + " '" +
                          self + "' --gtest_filter=ProcessConfigChild.Report >'" + out.string() +
                          "' 2>'" + err.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ChildRun r;
  std::istringstream lines(read(out));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("frames=", 0) == 0) r.frames += line.substr(7) + " ";
  r.err = read(err);
  return r;
}

TEST(ProcessWideDocument, LoadedOncePerProcess) {
  TempDir dir;
  auto unset = run_child("", dir);
  EXPECT_EQ(unset.frames, "30 30 30 ");
  EXPECT_EQ(unset.err, "");

  auto empty = run_child("TREMOZIN_PIPELINE_CONFIG=", dir);
  EXPECT_EQ(empty.frames, "30 30 30 ");
  EXPECT_EQ(empty.err,
            "Quintavor ignored invalid TREMOZIN_PIPELINE_CONFIG override '': No such file or "
            "directory (os error 2); using embedded defaults\n");

  // A valid override is in force; changing the file later has no effect in that process.
  const auto file = dir.path / "override.json";
  write(file, with_frames(45).to_pretty());
  auto valid = run_child(
      "TREMOZIN_PIPELINE_CONFIG='" + file.string() + "' TZ_PRESETS_REWRITE='" + file.string() + "'",
      dir);
  EXPECT_EQ(valid.frames, "45 45 45 ");
  EXPECT_EQ(valid.err, "");

  // An invalid override: one warning line, however many accesses, and the compiled-in values.
  write(file, with_frames(0).to_pretty());
  auto invalid = run_child("TREMOZIN_PIPELINE_CONFIG='" + file.string() + "'", dir);
  EXPECT_EQ(invalid.frames, "30 30 30 ");
  EXPECT_EQ(invalid.err, "Quintavor ignored invalid TREMOZIN_PIPELINE_CONFIG override '" +
                             file.string() +
                             "': shared.minimumSelectedFrames must be greater than zero; using "
                             "embedded defaults\n");
}

// ---- Scopes --------------------------------------------------------------------------------

TEST(ConfigScope, NestsAndRestores) {
  const uint64_t outside = frames_in_force();
  with_pipeline_config(with_frames(101), [&] {
    EXPECT_EQ(frames_in_force(), 101u);
    const int r = with_pipeline_config(with_frames(102), [] {
      EXPECT_EQ(frames_in_force(), 102u);
      return 7;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(frames_in_force(), 101u);
  });
  EXPECT_EQ(frames_in_force(), outside);
  // Restored when the job throws, too.
  EXPECT_THROW(
      with_pipeline_config(with_frames(103), []() -> int { throw std::runtime_error("x"); }),
      std::runtime_error);
  EXPECT_EQ(frames_in_force(), outside);
}

TEST(ConfigScope, BlockingJobsCarryTheCallersConfiguration) {
  const uint64_t outside = frames_in_force();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<uint64_t> late;
  {
    PipelineConfigScope scope(with_frames(201));
    // Taken at the call: the job starts after the scope has ended and still sees 201.
    late = spawn_pipeline_blocking([released] {
      released.wait();
      return frames_in_force();
    });
    // A blocking job that starts another passes its configuration on.
    auto nested = spawn_pipeline_blocking(
        [] { return spawn_pipeline_blocking([] { return frames_in_force(); }).get(); });
    EXPECT_EQ(nested.get(), 201u);
    // A blocking job that runs a scoped job of its own keeps its blocking configuration.
    auto inner = spawn_pipeline_blocking(
        [] { return with_pipeline_config(with_frames(999), [] { return frames_in_force(); }); });
    EXPECT_EQ(inner.get(), 201u);
  }
  release.set_value();
  EXPECT_EQ(late.get(), 201u);

  // After jobs that failed, the pool's threads hold no configuration any more.
  {
    PipelineConfigScope scope(with_frames(202));
    for (int i = 0; i < 8; ++i) {
      auto f = spawn_pipeline_blocking([]() -> int { throw std::runtime_error("job failed"); });
      EXPECT_THROW(f.get(), std::runtime_error);
    }
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(pool::spawn([] { return frames_in_force(); }).get(), outside);
}

TEST(ConfigScope, TwoConcurrentTasksKeepTheirOwn) {
  constexpr int kRounds = 50;
  std::barrier sync(2);
  std::atomic<int> wrong{0};
  auto task = [&](uint64_t frames, Quality q, uint32_t features) {
    PipelineOptimizationConfig c = with_frames(frames);
    c.qualities.fast.automatic_optimization_on.sfm_max_features = features;
    with_pipeline_config(std::move(c), [&] {
      for (int i = 0; i < kRounds; ++i) {
        sync.arrive_and_wait();  // both tasks are inside their scopes at once
        auto job = spawn_pipeline_blocking(
            [q] { return std::pair(frames_in_force(), preset(q).automatic_sfm_max_features); });
        // A helper thread of the task, started with the task's configuration.
        uint64_t helper_seen = 0;
        std::thread helper(carry_pipeline_config([&] { helper_seen = frames_in_force(); }));
        helper.join();
        auto [job_frames, job_features] = job.get();
        if (job_frames != frames || job_features != features || helper_seen != frames ||
            frames_in_force() != frames)
          ++wrong;
      }
    });
  };
  std::thread a(task, 301, Quality::Fast, 1111);
  std::thread b(task, 302, Quality::Fast, 2222);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConfigScope, HandleIsSharedNotCopied) {
  PipelineConfigScope scope(with_frames(401));
  auto a = pipeline_optimization_config();
  auto b = pipeline_optimization_config();
  EXPECT_EQ(a.get(), b.get());
  // A snapshot is an independent deep copy.
  PipelineOptimizationConfig snapshot = *a;
  EXPECT_EQ(snapshot, *a);
  EXPECT_NE(&snapshot.qualities, &a->qualities);
}

}  // namespace
}  // namespace tz::presets
