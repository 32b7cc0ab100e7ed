// The run error record: built from a failed run (stage, engine and kind from the classifier, the
// project, how the program ended), from a library error, and from a task-service refusal whose
// details may carry the sanitised copy; written without absent members.
#include "tasks/command_error.h"

#include <gtest/gtest.h>

#include "core/errors/failure.h"
#include "core/result_checks.h"
#include "tasks/service/fake_run.h"

namespace tz::tasks {
namespace {

using project::PipelineStage;

// Stands in for a run that has failed, with just the context the record reads. Without a project
// the three project fields stay at their defaults, and the expected JSON then leaves them out.
std::shared_ptr<PipelineRun> run_at(std::optional<PipelineStage> stage, bool with_project) {
  testing::FakeScript script;
  script.context.failed_stage = stage;
  if (with_project) {
    script.context.project_id = "5f0c2a9e-7d1b-4c3e-9a8f-1b2c3d4e5f60";
    script.context.project_path = "/home/u/Projects/walk";
    script.context.logs_directory = "/home/u/Projects/walk/logs";
  }
  return std::make_shared<testing::FakeRun>(script, RunSettings{}, RunObservers{});
}

Error colmap_crash() {
  EngineProcessFailure f;
  f.engine = kEngineColmap;
  f.kind = "colmap_crash";
  // Only the signal is set. The expected record therefore shows `exitCode` as null inside
  // `termination`, unlike top-level members, which are left out when absent.
  f.termination.signal = 11;
  return Error::engine_failed(f);
}

// A cancellation gets its own code and no classification version or failure kind, even when
// wrapped. The engine still appears: reconstructing and matching give colmap, training gives
// brush.
TEST(PipelineCommandError, FromARun) {
  struct Case {
    const char* name;
    Error error;
    std::optional<PipelineStage> stage;
    bool project;
    // The whole text is compared, so a member that should be absent fails the test just as a wrong
    // value does.
    std::string json;  // sorted compact form
  };
  const std::vector<Case> cases = {
      {"cancelled while reconstructing", Error::cancelled(), PipelineStage::Reconstructing, false,
       R"({"classificationIsHeuristic":false,"code":"cancelled","engine":"colmap","failedStage":"reconstructing","message":"任务已取消"})"},
      // A cancellation that a step wrapped on its way out is still the user's cancellation.
      {"wrapped cancellation", Error::context("while matching", Error::cancelled()),
       PipelineStage::Matching, false,
       R"({"classificationIsHeuristic":false,"code":"cancelled","engine":"colmap","failedStage":"matching","message":"任务已取消\nwhile matching"})"},
      {"trainer out of memory", Error::trainer_out_of_memory("CUDA OOM"),
       PipelineStage::TrainingSplats, true,
       R"({"classificationIsHeuristic":false,"classificationVersion":1,"code":"pipeline_failed","engine":"brush","failedStage":"trainingSplats","failureKind":"brush_out_of_memory","logsDirectory":"/home/u/Projects/walk/logs","message":)" +
           json::Value(Error::trainer_out_of_memory("CUDA OOM").display()).dump() +
           R"(,"projectId":"5f0c2a9e-7d1b-4c3e-9a8f-1b2c3d4e5f60","projectPath":"/home/u/Projects/walk"})"},
      {"COLMAP crash", colmap_crash(), PipelineStage::Reconstructing, false,
       R"({"classificationIsHeuristic":false,"classificationVersion":1,"code":"pipeline_failed","engine":"colmap","failedStage":"reconstructing","failureKind":"colmap_crash","message":)" +
           json::Value(colmap_crash().display()).dump() +
           R"(,"termination":{"exitCode":null,"signal":11}})"},
  };
  for (const Case& c : cases) {
    auto e = PipelineCommandError::from_run(c.error, *run_at(c.stage, c.project));
    EXPECT_EQ(e.to_json().dump_sorted(), c.json) << c.name;
  }
  // The copy for the interface never names the folders.
  auto e = PipelineCommandError::from_run(colmap_crash(), *run_at(std::nullopt, true));
  // This run has a project with both folders set, so their absence here shows that they were
  // removed. The project id must survive.
  const json::Value safe = e.sanitized_json();
  EXPECT_FALSE(safe.find("projectPath"));
  EXPECT_FALSE(safe.find("logsDirectory"));
  EXPECT_TRUE(safe.find("projectId"));
}

// Without a run there is no stage or project to report, and a plain library error is put down to
// the engine "system".
TEST(PipelineCommandError, FromALibraryErrorOrAServiceRefusal) {
  auto plain = PipelineCommandError::from_error(Error::message("项目 ID 无效"));
  EXPECT_EQ(
      plain.to_json().dump_sorted(),
      R"({"classificationIsHeuristic":false,"classificationVersion":1,"code":"pipeline_failed","engine":"system","message":"外部进程执行失败：项目 ID 无效"})");

  // Wraps a stored error record in a refusal that has a code and message of its own. Those differ
  // from the stored ones, so each case shows which source was used.
  auto stored = [](json::Value pipeline_error) {
    ServiceError s("TASK_ERROR", "own message");
    json::Value details = json::Value::object();
    details.set("pipelineError", std::move(pipeline_error));
    s.details = std::move(details);
    return s;
  };
  // Dereferences the parse result unchecked, so `text` must be valid JSON.
  auto parsed = [](const char* text) { return *json::parse(text); };
  struct Case {
    const char* name;
    ServiceError error;
    std::string code, message;
  };
  // A refusal keeps its own code for TASK_BUSY, while TASK_NOT_FOUND becomes pipeline_failed. A
  // stored copy replaces the refusal's code and message only if it is usable: one claiming
  // TASK_BUSY, or one without a message, falls back to the refusal's own text.
  const std::vector<Case> cases = {
      {"busy", ServiceError("TASK_BUSY", "已有任务正在运行"), "TASK_BUSY",
       "外部进程执行失败：TASK_BUSY: 已有任务正在运行"},
      {"not found", ServiceError("TASK_NOT_FOUND", "任务不存在"), "pipeline_failed",
       "外部进程执行失败：TASK_NOT_FOUND: 任务不存在"},
      {"stored busy copy is ignored", stored(parsed(R"({"code":"TASK_BUSY","message":"m"})")),
       "pipeline_failed", "外部进程执行失败：TASK_ERROR: own message"},
      {"stored copy without a message is ignored", stored(parsed(R"({"code":"pipeline_failed"})")),
       "pipeline_failed", "外部进程执行失败：TASK_ERROR: own message"},
      {"stored copy", stored(parsed(R"({"code":"cancelled","message":"stored"})")), "cancelled",
       "stored"},
  };
  for (const Case& c : cases) {
    auto e = PipelineCommandError::from_service_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.name;
    // When the refusal's own text is used, its code is placed before the message, as in
    // "TASK_BUSY: ...". A stored message is taken unchanged.
    EXPECT_EQ(e.message, c.message) << c.name;
  }

  // Of a stored copy only what the interface may see survives, and unknown kinds are dropped.
  auto e = PipelineCommandError::from_service_error(stored(parsed(
      R"({"code":"pipeline_failed","message":"m","failureKind":"made_up","projectPath":"/p",)"
      R"("logsDirectory":"/p/logs","failedStage":"matching","projectId":"x"})")));
  // The invented failure kind and both paths are gone, while stage, message and project id remain.
  // The heuristic flag is written as false although the stored copy had none.
  EXPECT_EQ(
      e.to_json().dump_sorted(),
      R"({"classificationIsHeuristic":false,"code":"pipeline_failed","failedStage":"matching","message":"m","projectId":"x"})");
}

}  // namespace
}  // namespace tz::tasks
