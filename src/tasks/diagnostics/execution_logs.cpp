#include "tasks/diagnostics/execution_logs.h"

#include <algorithm>

namespace tz::tasks {

namespace {

// The engine a runner's failure names, as its processes are recorded (FFprobe runs as FFmpeg's).
pipeline::PipelineEngine recorded_engine(engines::EngineKind engine) {
  switch (engine) {
    case engines::EngineKind::Ffmpeg:
    case engines::EngineKind::Ffprobe:
      return pipeline::PipelineEngine::Ffmpeg;
    case engines::EngineKind::Colmap:
      return pipeline::PipelineEngine::Colmap;
    case engines::EngineKind::Brush:
      return pipeline::PipelineEngine::Brush;
  }
  return pipeline::PipelineEngine::System;
}

// Paths are the same when their components are (no normalising: the runner names a log the
// same way when it opens and when it closes it).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b;
}

}  // namespace

void ExecutionLogs::opened(const std::string& run_id, const pipeline::PipelineOperation& operation,
                           pipeline::PipelineEngine engine, uint32_t process_id,
                           const std::filesystem::path& logs_folder,
                           const std::filesystem::path& log, uint64_t position) {
  // A log that does not register (outside its folder, not openable) is simply not kept.
  auto registered = logs::register_log(logs_folder, log, position);
  if (!registered) return;
  Entry e;
  e.registered = std::move(*registered);
  e.log = log;
  e.operation = operation;
  e.engine = engine;
  e.process_id = process_id;
  e.run_id = run_id;
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
  while (entries_.size() > kMaxExecutionLogs) entries_.pop_front();
}

void ExecutionLogs::closed(const std::string& run_id, const pipeline::PipelineOperation& operation,
                           pipeline::PipelineEngine engine, uint32_t process_id,
                           const process::ProcessUpdate::LogClosed& exit) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) {
    return !e.closed && e.run_id == run_id && e.operation == operation && e.engine == engine &&
           e.process_id == process_id && same_path(e.log, exit.path);
  });
  if (found == entries_.rend() || exit.end_offset < found->registered.start) return;
  found->closed = true;
  found->end = exit.end_offset;
  found->termination = exit.termination;
  if (exit.success) return;
  // Read now: the file may grow or be replaced before the run's failure is reported. A file gone,
  // replaced or shorter than the end leaves the process without a tail.
  found->tail = logs::diagnostic_tail(found->registered, exit.end_offset, kExecutionTailBytes,
                                      kExecutionTailLines);
}

std::optional<pipeline::FrozenExecutionLog> ExecutionLogs::freeze_for_failure(
    const std::string& run_id, const pipeline::PipelineOperation& operation,
    engines::EngineKind engine, const std::optional<process::ProcessTermination>& termination) {
  const pipeline::PipelineEngine recorded = recorded_engine(engine);
  std::lock_guard lock(mutex_);
  // The newest process of the run, operation and engine is the one that failed; an older one
  // with a tail is not it.
  auto found = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) {
    return e.run_id == run_id && e.operation == operation && e.engine == recorded;
  });
  if (found == entries_.rend() || !found->tail) return std::nullopt;
  if (termination && found->termination != termination) return std::nullopt;
  // Frozen: only what the process printed leaves the registry.
  return pipeline::FrozenExecutionLog{found->tail->text, found->tail->truncated};
}

}  // namespace tz::tasks
