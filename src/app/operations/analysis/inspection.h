#pragma once
// The checks the page makes on dropped paths and chosen materials before any task exists: the
// kind of one dropped path, whether an image folder or a material carries GPS in its photos, and
// the inspection and runtime estimate of a multi-source request. They look at files and probe
// videos; they write nothing.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/paths.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/planning/estimate.h"
#include "presets/quality/quality.h"
#include "project/records/metadata.h"

namespace tz::app::operations::analysis {

inline constexpr size_t kMaterialGpsCacheCapacity = 64;

// "video" for an MP4 or MOV file, "images" for any folder (its contents are not looked at).
Result<project::ProjectInputType> classify_dropped_input_path(const std::filesystem::path& path);

// Canonicalised, admitted and turned into materials, each with a fresh id.
Result<std::vector<pipeline::MaterialInput>> classify_material_paths(
    const std::vector<std::filesystem::path>& paths);

// Whether one of the folder's sampled images has a GPS fix; the folder's identity must equal
// `source_identity` before and after the reading, else "素材文件已发生变化，请重新分析后再生成".
Result<bool> detect_image_gps(const std::filesystem::path& folder,
                              const std::string& source_identity);

// The same for one material, remembered for the process by the identity computed now (after it
// was found equal to `identity`), so a material changed since the page's analysis never gets
// the earlier answer: it fails with "INPUT_CHANGED".
Result<bool> detect_material_gps(const pipeline::MaterialInput& item, const std::string& identity);
uint64_t material_gps_detections();  // detections run so far, for tests

struct InputsInspection {
  std::vector<pipeline::inputs::MaterialAnalysis> materials;
  std::map<std::string, std::string> errors;  // material id -> display text, sorted by bytes
  json::Value to_json() const;                // {"materials", "colmap": null, "errors"}
};

Result<InputsInspection> inspect_material_inputs(const pipeline::GenerationInputs& inputs,
                                                 presets::Quality quality,
                                                 const media::GenerationPolicy& policy,
                                                 const engines::EnginePaths& engines);

Result<std::optional<pipeline::RuntimeEstimate>> estimate_material_inputs(
    const pipeline::GenerationInputs& inputs, presets::Quality quality,
    const media::GenerationPolicy& policy, const engines::EnginePaths& engines);

}  // namespace tz::app::operations::analysis
