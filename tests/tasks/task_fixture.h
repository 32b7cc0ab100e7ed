/*
 * Builds task and run records with fixed, repeatable contents, deriving ids and times from one
 * small number so that tests can compare them exactly. Callers add the runs and logs they need.
 */
#pragma once
// A task record as task creation makes it, for the task-layer tests.
#include <chrono>
#include <string>

#include "core/text/time.h"
#include "presets/config_scope.h"
#include "tasks/records.h"

namespace tz::tasks::testing {

inline SystemTime at_second(int64_t s) {
  return SystemTime(std::chrono::seconds(1'767'000'000 + s));
}

inline std::string task_uuid(int n) {
  char buf[40];
  // The result is 36 characters for any n, so it fits with its terminator.
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

inline TaskRecord make_task(int n, TaskStatus status = TaskStatus::Created) {
  TaskRecord r;
  r.task_id = task_uuid(n);
  r.input_path = "/captures/walk.mp4";
  r.quality = presets::Quality::Balanced;
  r.source = "gui";
  r.task_kind = "generation";
  r.planner_enabled = true;
  r.projects_root = "/home/user/Projects";
  r.configuration = *presets::pipeline_optimization_config();
  r.status = status;
  r.created_at = at_second(n);
  r.updated_at = at_second(n);
  r.revision = 1;
  return r;
}

inline TaskRun make_run(int n) {
  TaskRun run;
  // The offset keeps run 1 (00001001) distinct from task 1 (00000001).
  run.run_id = task_uuid(0x1000 + n);
  run.kind = "start";
  run.started_at = at_second(100 + n);
  return run;
}

}  // namespace tz::tasks::testing
