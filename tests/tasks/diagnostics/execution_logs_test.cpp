// The run's engine logs on real files: a failed process keeps the tail it printed even after its
// file is rewritten; the newest process of the failing step is the one reported; a termination
// that is not the failure's, a successful process and a log outside its folder report nothing.
#include "tasks/diagnostics/execution_logs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace tz::tasks {
namespace {

namespace stdfs = std::filesystem;
using pipeline::PipelineEngine;
using Closed = process::ProcessUpdate::LogClosed;

class ExecutionLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = stdfs::temp_directory_path() / ("execlogs-" + crypto::uuid_v4());
    stdfs::create_directories(logs());
  }
  void TearDown() override { stdfs::remove_all(project_); }
  stdfs::path logs() const { return project_ / "logs"; }
  // Appends `text` to the log and returns its new length.
  uint64_t append(const stdfs::path& log, const std::string& text) {
    std::ofstream(log, std::ios::app) << text;
    return stdfs::file_size(log);
  }
  static process::ProcessTermination crashed() {
    process::ProcessTermination t;
    t.signal = 11;
    return t;
  }

  stdfs::path project_;
  pipeline::PipelineOperation step_{std::nullopt, 4, 1};
};

TEST_F(ExecutionLogsTest, AFailedProcessKeepsWhatItPrinted) {
  ExecutionLogs registry;
  const stdfs::path log = logs() / "colmap.log";
  const uint64_t start = append(log, "earlier run\n");
  registry.opened("run-1", step_, PipelineEngine::Colmap, 77, logs(), log, start);
  const uint64_t end = append(log, "mapper: reading\nmapper: segfault\n");
  registry.closed("run-1", step_, PipelineEngine::Colmap, 77, Closed{false, end, crashed(), log});
  // Later writes and even a new file do not change what the failure reports.
  std::ofstream(log, std::ios::trunc) << "something else entirely\n";

  EXPECT_FALSE(registry.freeze_for_failure("run-1", step_, engines::EngineKind::Brush, crashed()))
      << "another engine";
  EXPECT_FALSE(registry.freeze_for_failure("run-1", step_, engines::EngineKind::Colmap,
                                           process::ProcessTermination{1, {}, {}, false}))
      << "another termination";
  auto frozen = registry.freeze_for_failure("run-1", step_, engines::EngineKind::Colmap, crashed());
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->start, start);
  EXPECT_EQ(frozen->end, end);
  auto tail = registry.tail_of(*frozen);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "mapper: reading\nmapper: segfault");
  EXPECT_FALSE(tail->truncated);
}

TEST_F(ExecutionLogsTest, OnlyTheNewestProcessOfTheStepCounts) {
  ExecutionLogs registry;
  const stdfs::path log = logs() / "ffmpeg.log";
  registry.opened("run-1", step_, PipelineEngine::Ffmpeg, 1, logs(), log, append(log, ""));
  registry.closed("run-1", step_, PipelineEngine::Ffmpeg, 1,
                  Closed{false, append(log, "first failed\n"), crashed(), log});
  const uint64_t second = stdfs::file_size(log);
  registry.opened("run-1", step_, PipelineEngine::Ffmpeg, 2, logs(), log, second);
  registry.closed("run-1", step_, PipelineEngine::Ffmpeg, 2,
                  Closed{true, append(log, "second fine\n"), {0, {}, {}, false}, log});
  EXPECT_FALSE(registry.freeze_for_failure("run-1", step_, engines::EngineKind::Ffmpeg, {}))
      << "the newer process succeeded";

  // A log outside its project's folder is never kept.
  const stdfs::path outside = project_.parent_path() / ("outside-" + crypto::uuid_v4() + ".log");
  append(outside, "x\n");
  registry.opened("run-1", step_, PipelineEngine::Colmap, 3, logs(), outside, 0);
  registry.closed("run-1", step_, PipelineEngine::Colmap, 3, Closed{false, 2, crashed(), outside});
  EXPECT_FALSE(registry.freeze_for_failure("run-1", step_, engines::EngineKind::Colmap, {}));
  stdfs::remove(outside);
}

}  // namespace
}  // namespace tz::tasks
