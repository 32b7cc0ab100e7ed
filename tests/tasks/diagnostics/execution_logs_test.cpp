// The run's engine logs on real files: a failed process keeps the tail it printed even after its
// file is rewritten; the newest process of the failing step is the one reported; a termination
// that is not the failure's, a successful process and a log outside its folder report nothing.
// The queue matches a closing process by run, step, engine, process and file, keeps 32 processes
// and never reopens an entry.
// And a real run whose COLMAP crashes files the crash with what COLMAP printed (the stand-in
// COLMAP, through the multi-source road, whose engines report to the run's logs).
#include "tasks/diagnostics/execution_logs.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "engines/fixture.h"
#include "engines/paths.h"
#include "pipeline/materials/inputs/request.h"
#include "project/test_env.h"
#include "tasks/registry.h"
#include "tasks/service/run/runner_run.h"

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
  EXPECT_EQ(frozen->text, "mapper: reading\nmapper: segfault");
  EXPECT_FALSE(frozen->truncated);
}

// The queue's bookkeeping over one real log file: each case opens and closes processes of one
// run and asks for the failure of the given process's step.
TEST_F(ExecutionLogsTest, EntriesAreMatchedClosedAndEvictedByTheirProcess) {
  const stdfs::path log = logs() / "brush.log";
  const process::ProcessTermination exit_1{1, {}, {}, false};
  struct Case {
    const char* what;
    std::function<void(ExecutionLogs&)> play;
    std::optional<std::string> reported;  // the tail for step 1's failure; none: no log
  };
  auto start = [&](ExecutionLogs& r, uint32_t pid, uint32_t step) {
    r.opened("run-1", {std::nullopt, step, 1}, PipelineEngine::Brush, pid, logs(), log,
             append(log, ""));
  };
  auto end = [&](ExecutionLogs& r, uint32_t pid, uint32_t step, const std::string& text,
                 bool ok = false) {
    r.closed("run-1", {std::nullopt, step, 1}, PipelineEngine::Brush, pid,
             Closed{ok, append(log, text), exit_1, log});
  };
  const Case cases[] = {
      {"the 33rd process evicts the first",
       [&](ExecutionLogs& r) {
         start(r, 1, 1);
         end(r, 1, 1, "first failed\n");
         for (uint32_t pid = 2; pid <= 33; ++pid) start(r, pid, 2);
       },
       std::nullopt},
      {"32 processes keep the first",
       [&](ExecutionLogs& r) {
         start(r, 1, 1);
         end(r, 1, 1, "first failed\n");
         for (uint32_t pid = 2; pid <= 32; ++pid) start(r, pid, 2);
       },
       "first failed"},
      {"an end before the start leaves the entry open",
       [&](ExecutionLogs& r) {
         append(log, "some earlier output\n");
         start(r, 1, 1);
         r.closed("run-1", {std::nullopt, 1, 1}, PipelineEngine::Brush, 1,
                  Closed{false, 3, exit_1, log});
         end(r, 1, 1, "then it failed\n");  // still open: this close counts
       },
       "then it failed"},
      {"a second close changes nothing",
       [&](ExecutionLogs& r) {
         start(r, 1, 1);
         end(r, 1, 1, "failed once\n");
         end(r, 1, 1, "printed after\n", true);
       },
       "failed once"},
      {"a close of another process, step or file changes nothing",
       [&](ExecutionLogs& r) {
         start(r, 1, 1);
         end(r, 2, 1, "x\n");
         end(r, 1, 2, "x\n");
         r.closed("run-1", {std::nullopt, 1, 1}, PipelineEngine::Brush, 1,
                  Closed{false, append(log, "x\n"), exit_1, logs() / "." / "brush.log"});
       },
       std::nullopt},
      {"a successful process has no tail",
       [&](ExecutionLogs& r) {
         start(r, 1, 1);
         end(r, 1, 1, "all fine\n", true);
       },
       std::nullopt},
      {"a log replaced while its process ran gives no tail",
       [&](ExecutionLogs& r) {
         append(log, "before\n");
         start(r, 1, 1);
         // Moved aside, not removed: a freed inode may be handed straight to the new file.
         stdfs::rename(log, logs() / "brush.log.1");
         end(r, 1, 1, "a new file\n");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    stdfs::remove(log);
    ExecutionLogs registry;
    c.play(registry);
    auto frozen = registry.freeze_for_failure("run-1", {std::nullopt, 1, 1},
                                              engines::EngineKind::Brush, std::nullopt);
    ASSERT_EQ(frozen.has_value(), c.reported.has_value()) << c.what;
    if (frozen) {
      EXPECT_EQ(frozen->text, *c.reported) << c.what;
    }
  }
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

class RealRun : public project::testing::TempHome {};

TEST_F(RealRun, AnEngineCrashIsFiledWithWhatTheEnginePrinted) {
  // Two photo sets: the multi-source road, whose engines report to the run's logs.
  std::vector<pipeline::MaterialInput> items;
  for (const char* set : {"north", "south"}) {
    const stdfs::path photos = dir / set;
    for (int i = 0; i < 3; ++i)
      write(photos / ("img_" + std::to_string(i) + ".png"), project::testing::png(64, 48, i));
    pipeline::MaterialInput m = pipeline::new_material(pipeline::InputSource::image_folder(photos));
    m.id = set;
    m.projection = media::VideoProjection::Perspective;
    m.confirmedSmallImages = true;
    m.confirmedImageOrder = true;
    items.push_back(std::move(m));
  }
  const auto request = pipeline::GenerationInputs::materials(std::move(items));
  const engines::testing::EnvVar crash("TZ_STANDIN_COLMAP_MODE", "crash=feature_extractor");
  TaskService service = TaskService::at(dir / "svc").with_pipeline_factory(runner_pipeline());
  CreateRequest r;
  r.input_path = request.primary_path();
  r.projects_root = dir / "projects";
  r.source = "cli";
  json::Value params = json::Value::object();
  params.set("inputs", request.to_json());
  r.parameters = std::move(params);
  auto task = service.create(r);
  ASSERT_TRUE(task) << task.error().display();
  auto receipt = service.start(
      task->task_id, engines::EnginePaths::from_root(stdfs::path(TZ_BINARY_DIR) / "engines"));
  ASSERT_TRUE(receipt) << receipt.error().display();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!service.execution_settled(receipt->run_id) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const TaskRecord done = *service.get(task->task_id);
  ASSERT_EQ(to_json_string(done.status), "failed");
  ASSERT_TRUE(done.error && done.error->failure_id);
  EXPECT_EQ(done.error->engine, PipelineEngine::Colmap) << done.error->message;
  const auto snapshot = service.diagnostics().snapshot(*done.error->failure_id);
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->log_tail.find("*** Aborted at 1700000000"), std::string::npos)
      << "log tail: " << snapshot->log_tail << "\nerror: " << done.error->message;
}

}  // namespace
}  // namespace tz::tasks
