#pragma once
// A read-only view of the parts of a multi-source input checkpoint ("inputs" of state.json) that
// the stage captures and identities read. The project records still carry the checkpoint whole
// as a JSON value; this view checks the types of the keys it reads and refuses a checkpoint
// whose keys have the wrong types, so a hostile state.json cannot steer a capture.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::pipeline {

struct SourceView {
  std::string id;
  std::string identity;
  std::vector<std::string> names;
  std::optional<uint32_t> ordinary_image_preparation_version;
  bool has_video = false;  // "video" present and not null
  int64_t video_rotation = 0;
  std::string projection = "perspective";
  std::vector<std::string> originals;  // the source files behind the prepared images
  bool has_camera_assignment = false;
};

struct InputCheckpointView {
  std::vector<SourceView> sources;
  bool prepared = false;
  bool imported_reconstruction = false;
  std::optional<std::string> reference_image;
  std::optional<uint32_t> camera_grouping_policy_version;
  std::optional<uint32_t> ordinary_image_preparation_version;
  std::optional<uint32_t> init_sh_degree;
  json::Value request;         // the generation request as stored, null when absent
  json::Value execution_plan;  // null when absent
  bool has_focal_pending_records = false;
};

// Refuses a key of the wrong type with the JSON case naming the key.
Result<InputCheckpointView> read_input_checkpoint(const json::Value& inputs);

}  // namespace tz::pipeline
