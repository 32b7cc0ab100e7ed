#pragma once
// The run's collaborators that live in other parts of the system: the capture cache of stage
// artifacts, the planner-effectiveness tracker and the per-run list of engine logs. The runner
// holds each one optionally, behind the few calls it makes, so that a run works without them and
// their owners attach the real ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/process/process_records.h"
#include "engines/health.h"
#include "pipeline/progress/events/event.h"

namespace tz::pipeline {

// The runner's cached stage manifests and database summary.
class ArtifactCache {
 public:
  virtual ~ArtifactCache() = default;
  // Forgets everything cached (at every resume, and when an unclassified COLMAP step starts).
  virtual void invalidate() = 0;
  // Forgets what a COLMAP step of this scope changes: 0 features and matches, 1 the sparse
  // model, 2 the undistorted training images.
  virtual void invalidate_colmap(uint8_t scope) = 0;
};

// The planner-effectiveness tracker, as far as the runner feeds it itself.
class EffectivenessRecorder {
 public:
  virtual ~EffectivenessRecorder() = default;
  // The trainer process started.
  virtual void brush_started() = 0;
};

// What a failed program printed, read from its engine log when it ended, for a failure report:
// at most the last 64 KiB and 200 lines of its own output, and whether more came before.
struct FrozenExecutionLog {
  std::string text;
  bool truncated = false;
  bool operator==(const FrozenExecutionLog&) const = default;
};

// The run's engine logs (one per launched program), for failure reports.
class ExecutionLogRegistry {
 public:
  virtual ~ExecutionLogRegistry() = default;
  virtual void opened(const std::string& run_id, const PipelineOperation& operation,
                      PipelineEngine engine, uint32_t process_id,
                      const std::filesystem::path& logs_folder, const std::filesystem::path& log,
                      uint64_t position) = 0;
  virtual void closed(const std::string& run_id, const PipelineOperation& operation,
                      PipelineEngine engine, uint32_t process_id,
                      const process::ProcessUpdate::LogClosed& exit) = 0;
  // The newest log of this run, operation and engine, frozen; none when there is none, or when
  // `termination` is given and the log's recorded termination differs from it in any member
  // (absent equals absent). A registry that keeps no logs answers none.
  virtual std::optional<FrozenExecutionLog> freeze_for_failure(
      const std::string& run_id, const PipelineOperation& operation, engines::EngineKind engine,
      const std::optional<process::ProcessTermination>& termination) {
    (void)run_id, (void)operation, (void)engine, (void)termination;
    return std::nullopt;
  }
};

}  // namespace tz::pipeline
