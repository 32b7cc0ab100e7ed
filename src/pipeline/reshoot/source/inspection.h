#pragma once
// Whether a run may read a re-shoot source (`authorize_reshoot_source`: every location of the
// source outside its project folder against the run's invocation access) and what the source
// looks like (`inspect_reshoot_source_v2`: verified assets, cameras, projection, warm-start
// availability and identity, as a `ReshootSourceInfo`). Both read the source and never write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/images/projection.h"
#include "pipeline/reshoot/source/assets.h"
#include "presets/quality/quality.h"
#include "project/records/identity.h"

namespace tz::pipeline::reshoot_source {

// The source report; every key is always written.
struct ReshootSourceInfo {
  std::string source_identity;
  media::VideoProjection projection = media::VideoProjection::Perspective;
  bool warm_available = false;
  std::string project_id;
  std::string project_name;
  presets::Quality quality = presets::Quality::Balanced;
  bool planner_enabled = false;
  uint32_t camera_id = 0;
  std::string camera_model;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t source_image_count = 0;
  bool eligible = true;
  std::optional<std::string> reason;
  bool imported = false;

  json::Value to_json() const;
  bool operator==(const ReshootSourceInfo&) const = default;
};

// The checks of the invocation access that a run started for a local agent carries; each
// refusal is a plain message "CODE: message".
struct SourceAccess {
  std::function<Status(const std::filesystem::path&)> authorize_external_path;
  std::function<Status(const std::filesystem::path&)> authorize_model;
  std::function<Status(const std::filesystem::path&)> authorize_external_images;
};

struct InspectionServices {
  std::optional<SourceAccess> access;  // none for runs of the desktop interface
  AssetServices assets;
};

Status authorize_reshoot_source(const project::Uuid& id, const InspectionServices& services);

Result<ReshootSourceInfo> inspect_reshoot_source_v2(const project::Uuid& id,
                                                    const InspectionServices& services);

}  // namespace tz::pipeline::reshoot_source
