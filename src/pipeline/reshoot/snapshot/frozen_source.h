#pragma once
// The frozen source of a re-shoot inside a multi-source run: the source project takes part as
// one source with the id "__source", whose prepared images come from the re-shoot snapshot.
// The frozen source context ("source/context.json" of the snapshot) records how the source
// project's images were grouped and prepared, so that every frozen image is treated as the
// source run treated it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/images/projection.h"
#include "media/panorama/cache.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "presets/config.h"
#include "project/checkpoints/state.h"
#include "sfm/gps/gps.h"
#include "splat/edits/editing.h"

namespace tz::pipeline {

inline constexpr std::string_view kFrozenSourceId = "__source";

// One group of source images prepared the same way.
struct FrozenReshootSourceBatch {
  std::string id;
  std::string identity;
  std::vector<std::string> names;
  media::VideoProjection projection = media::VideoProjection::Auto;
  std::vector<uint32_t> camera_ids;
  std::vector<media::PanoramaFrameRecord> panorama_records;
  bool video = false;
  std::optional<uint32_t> ordinary_image_preparation_version;  // left out when absent

  json::Value to_json() const;
  static Result<FrozenReshootSourceBatch> from_json(const json::Value& v);
  bool operator==(const FrozenReshootSourceBatch&) const = default;
};

struct FrozenReshootSourceContext {
  std::string source_identity;
  std::vector<std::string> names;
  std::vector<media::PanoramaFrameRecord> panorama_records;
  std::vector<FrozenReshootSourceBatch> source_batches;
  bool reshoot_eligible = true;
  std::optional<media::GenerationPolicy> generation_policy;
  std::optional<presets::PipelineOptimizationConfig> configuration;
  std::optional<sfm::gps::Checkpoint> gps;
  splat::GaussianTransform transform;

  json::Value to_json() const;
  static Result<FrozenReshootSourceContext> from_json(const json::Value& v);
  bool operator==(const FrozenReshootSourceContext&) const = default;
};

// The batch that stands for one source checkpoint.
FrozenReshootSourceBatch batch_from_checkpoint(const SourceCheckpoint& source);

// A batch with an ordinary-image preparation version must be a perspective photo set at
// version 1: "Unsupported source image preparation policy".
Status validate_batch_preparation(const FrozenReshootSourceBatch& batch);

// The batches of one source: its own batch, or for the frozen source the batches its bound
// snapshot's context records (checked against the snapshot and the source's names).
Result<std::vector<FrozenReshootSourceBatch>> frozen_source_batches(
    const std::filesystem::path& project, const project::PipelineStateFile& state,
    const SourceCheckpoint& source);

// Prepared image name to the ordinary-image preparation version that applies to it.
Result<std::map<std::string, std::optional<uint32_t>>> source_preparation_policies(
    const std::filesystem::path& project, const project::PipelineStateFile& state);

}  // namespace tz::pipeline
