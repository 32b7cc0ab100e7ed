#pragma once
// The temporary-PNG focal preflight of a multi-source run: each ordinary image source's prepared
// images are grouped by camera, the PNG focal workaround is asked for every group, and one
// FocalRecord is kept per group that needs a focal override. A changed list of records starts a
// focal update of the state, which invalidates every stage after preparation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "engines/colmap/temporary_png_focal_workaround.h"
#include "pipeline/artifacts/input_checkpoint.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::process {
class ProcessManager;
}

namespace tz::pipeline {

namespace focal = engines::temporary_png_focal_workaround;

// Kept in the input checkpoint as "temporaryPngFocalRecords" (committed) and
// "temporaryPngFocalPendingRecords" (started, not yet committed). All six keys are required;
// the positional array form is accepted.
struct FocalRecord {
  std::string sourceId;
  uint64_t groupIndex = 0;
  focal::Checkpoint checkpoint;
  std::string rawFocalLength;
  std::string rawXResolution;
  uint32_t unit = 0;

  static FocalRecord detected(std::string source_id, uint64_t group_index,
                              const focal::FocalOverride& found);
  // "f,cx,cy,k" of the override.
  std::string camera_params() const;
  // The log line of an override in force.
  std::string log_summary() const;

  json::Value to_json() const;
  static Result<FocalRecord> from_json(const json::Value& v);
  bool operator==(const FocalRecord&) const = default;
};

// An absent key or null gives no list; an array gives the records.
Result<std::optional<std::vector<FocalRecord>>> focal_records(const json::Value& inputs,
                                                              std::string_view key);

struct FeatureGroups {
  std::vector<std::vector<std::string>> groups;
  bool reuses_source_camera = false;
  uint32_t source_camera_id = 0;
};

// True for a source that is not "__source", has no video, is perspective, and whose material
// in the checkpoint's materials request is not a video.
bool ordinary_image_source(const InputCheckpointView& inputs, const SourceView& source);

// The camera groups of one source's prepared images.
Result<FeatureGroups> collection_feature_groups(const project::ProjectPaths& paths,
                                                const InputCheckpointView& inputs,
                                                const SourceView& source);

// The records of every group that needs an override; none when no group does. Blocking.
Result<std::optional<std::vector<FocalRecord>>> inspect_collection_focal(
    const std::filesystem::path& colmap, const process::ProcessManager& manager,
    const project::ProjectPaths& paths, const project::PipelineStateFile& state,
    const CancellationToken& cancel);

// Starts a focal update when `records` differ from the committed ones and none is pending:
// the records become pending and every stage after preparation is invalidated.
bool begin_collection_focal_update(project::PipelineStateFile& state,
                                   const std::vector<FocalRecord>& records);

}  // namespace tz::pipeline
