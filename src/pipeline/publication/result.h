#pragma once
// PipelineResult: what a successful run hands back. It is always built from a committed
// publication by one operation, so that a result computed after publishing, one rebuilt when an
// interrupted publication is finished on resume and one rebuilt by the task service are identical
// for the same project. Its JSON form (the task record's output and the desktop IPC body) has
// thirteen keys in a fixed order; the source video's duration is held in memory only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "pipeline/publication/transaction.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"

namespace tz::pipeline {

struct PipelineResult {
  std::string projectId;
  std::filesystem::path projectPath;
  std::filesystem::path finalPly;
  uint64_t fileSize = 0;
  uint64_t splatCount = 0;
  uint64_t inputImages = 0;
  uint64_t registeredImages = 0;
  double registeredRatio = 0;
  uint64_t points3d = 0;
  uint64_t durationMs = 0;
  timefmt::SystemTime completedAt{};
  std::optional<std::string> warning;
  std::filesystem::path logsDirectory;
  // In memory only: the probed source video's duration, for the usage telemetry.
  std::optional<double> videoDurationSeconds;

  json::Value to_json() const;
  // Unknown keys are skipped; videoDurationSeconds is always absent after a read.
  static Result<PipelineResult> from_json(const json::Value& v);
  // The compact JSON body of the desktop IPC commands.
  std::string ipc_body() const { return to_json().dump(); }
  bool operator==(const PipelineResult&) const = default;
};

// The result of a committed publication. Its warning is the material-source adoption warning of
// the state's input checkpoint (none for a single-source project), so a result built right after
// publishing and one rebuilt on resume or by the task service agree.
PipelineResult pipeline_result_from_publication(const std::filesystem::path& project,
                                                const project::ProjectMetadata& metadata,
                                                const project::PipelineStateFile& state,
                                                const PublicationOutcome& outcome);

}  // namespace tz::pipeline
