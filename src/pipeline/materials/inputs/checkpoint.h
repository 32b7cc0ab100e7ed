#pragma once
// The input checkpoint: the saved progress of one materials run, kept under "inputs" in
// state.json. It holds the request it serves, one source checkpoint per prepared source (the
// frozen source of a re-shoot has the id "__source"), the flags and records the later stages of
// the multi-source runner leave behind, and the focal records of the temporary PNG focal
// workaround.
//
// JSON: keys in declaration order; optional records are left out when absent, empty recovery
// and adoption lists are left out, "referenceImage" and "initShDegree" are written as null.
// Readers skip unknown keys, refuse a key given twice and accept the positional array form. The
// text writers fail on a path that is not valid UTF-8; the value form holds its keys sorted.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/panorama/cache.h"
#include "media/video/frame_plan.h"
#include "media/video/probe.h"
#include "pipeline/materials/inputs/adoption.h"
#include "pipeline/materials/inputs/request.h"
#include "project/checkpoints/execution_plan.h"
#include "project/checkpoints/frames.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline {

// Records whose owners keep no typed form in this tree yet, carried whole as their JSON values:
// the focal records of the PNG focal workaround, the planner telemetry of a collection and the
// camera assignment of a re-shoot source. Their typed records keep the plain names (FocalRecord,
// CollectionTelemetry, CameraAssignment), so these aliases take others and one unit can include
// both.
using FocalRecordValue = json::Value;
using CollectionTelemetryValue = json::Value;
using CameraAssignmentValue = json::Value;

using Dimensions = std::pair<uint32_t, uint32_t>;  // width, height

struct SourceCheckpoint {
  std::string id;
  std::string identity;
  std::optional<uint32_t> ordinaryImagePreparationVersion;
  std::vector<uint32_t> cameraIds;
  std::optional<CameraAssignmentValue> cameraAssignment;
  media::VideoProjection projection = media::VideoProjection::Auto;
  std::vector<std::string> names;
  std::vector<stdfs::path> originals;
  std::optional<media::VideoInfo> video;
  std::optional<media::ImageSequenceInfo> imageSequence;
  std::vector<Dimensions> dimensions;
  std::optional<Dimensions> workingDimensions;
  std::optional<project::FrameState> frames;
  std::vector<media::PanoramaFrameRecord> panoramaRecords;
  uint64_t adopted = 0;
  std::vector<media::PlannedFrame> bridgeFrames;

  bool operator==(const SourceCheckpoint&) const = default;
  json::Value to_json() const;
  static Result<SourceCheckpoint> from_json(const json::Value& v);
};

struct InputCheckpoint {
  uint32_t version = 1;
  std::optional<uint32_t> cameraGroupingPolicyVersion;
  std::optional<uint32_t> ordinaryImagePreparationVersion;
  GenerationInputs request;
  std::optional<project::ExecutionPlan> executionPlan;
  std::vector<SourceCheckpoint> sources;
  std::vector<SourceCheckpoint> recoverySources;
  bool prepared = false;
  bool bridgeUsed = false;
  std::optional<CollectionTelemetryValue> telemetry;
  bool expandedMatching = false;
  bool importedReconstruction = false;
  bool reshootEligible = false;
  std::vector<std::string> unused;
  std::vector<SourceAdoption> sourceAdoption;
  std::optional<GpsAssistance> gpsAssistance;
  std::optional<std::string> referenceImage;
  std::optional<uint32_t> initShDegree;
  std::optional<std::vector<FocalRecordValue>> temporaryPngFocalRecords;
  std::optional<std::vector<FocalRecordValue>> temporaryPngFocalPendingRecords;
  // The focal records the running process applied; never written, absent after reading.
  std::optional<std::vector<FocalRecordValue>> appliedFocalRecords;

  bool operator==(const InputCheckpoint&) const = default;

  // Version 1, the request, everything else empty, false or absent.
  static InputCheckpoint make(GenerationInputs request);
  // The source of the request's one identified material: same id (never "__source") and same
  // identity; none for a colmap request or any other number of materials.
  const SourceCheckpoint* single_requested_source() const;

  // Every prepared name of every source other than "__source", in order.
  std::vector<std::string> new_capture_names() const;
  // `folder` joined with every name of every source, in order.
  std::vector<stdfs::path> prepared_image_paths(const stdfs::path& folder) const;

  // One (id, names) pair per source, borrowed, in order: the key of cached captures.
  std::vector<std::pair<const std::string*, const std::vector<std::string>*>> source_names() const;

  json::Value to_json() const;
  static Result<InputCheckpoint> from_json(const json::Value& v);
  static Result<InputCheckpoint> from_text(std::string_view text);
  Result<std::string> to_compact() const { return compact_text(to_json()); }
  Result<std::string> to_pretty() const { return pretty_text(to_json()); }
  json::Value to_value() const { return sorted_value(to_json()); }
};

// An optional checkpoint: null for none.
json::Value checkpoint_to_json(const std::optional<InputCheckpoint>& c);
Result<std::optional<InputCheckpoint>> checkpoint_from_json(const json::Value& v);
// The typed checkpoint of a state record, which keeps "inputs" as its JSON value: none when the
// key is absent or null; a checkpoint that does not read refuses the state as a whole.
Result<std::optional<InputCheckpoint>> input_checkpoint_of(const project::PipelineStateFile& state);
// Puts the checkpoint into the state record (none removes it).
void set_input_checkpoint(project::PipelineStateFile& state,
                          const std::optional<InputCheckpoint>& checkpoint);

json::Value sources_to_json(const std::vector<SourceCheckpoint>& sources);
Result<std::vector<SourceCheckpoint>> sources_from_json(const json::Value& v);

}  // namespace tz::pipeline
