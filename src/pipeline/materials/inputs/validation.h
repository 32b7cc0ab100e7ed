#pragma once
// The checks a materials request passes before it becomes a task, before that task starts and
// before a preflight answer is given: frame sampling settings that fit the request, member files
// that are still the ones the request names, one image size per image set under the
// camera-grouping policy, a decidable projection per material, and the user's confirmation of
// very small and very large image sets.
//
// Camera-grouping policy versions: absent means no image-size rule; 1 means one exact size per
// image set; 2 means one size up to orientation; any other version is refused.
#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "engines/paths.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/materials/inputs/request.h"
#include "presets/quality/quality.h"

namespace tz::pipeline::inputs {

using CameraPolicyVersion = std::optional<uint32_t>;

// Image sets below this size need confirmedSmallImages; above kLargeImageSet, confirmedImageOrder.
inline constexpr uint64_t kSmallImageSet = 30;
inline constexpr uint64_t kLargeImageSet = 100;

Status validate_camera_policy_version(CameraPolicyVersion version);
// One analysed material against the image-size rule; when the analysis lists two sizes the
// member files are read again so that the refusal names the first one that differs.
Status validate_camera_grouping_analysis(const MaterialInput& material,
                                         const MaterialAnalysis& analysis,
                                         CameraPolicyVersion version);
// The whole request under `version`, material by material in request order.
Status validate_for_camera_policy(const GenerationInputs& request,
                                  const media::GenerationPolicy& policy, presets::Quality quality,
                                  const engines::EnginePaths& engines, CameraPolicyVersion version);
// validate_for_camera_policy under version 2.
Status validate(const GenerationInputs& request, const media::GenerationPolicy& policy,
                presets::Quality quality, const engines::EnginePaths& engines);
// Only the image-size rule of every image set (version 2 once a known version is given).
Status validate_camera_grouping_inputs(const media::GenerationPolicy& policy,
                                       CameraPolicyVersion version, const GenerationInputs& request,
                                       presets::Quality quality);
// inspect_material, then the image-size rule under version 2.
Result<MaterialAnalysis> inspect_new_material(const MaterialInput& material,
                                              const media::GenerationPolicy& policy,
                                              presets::Quality quality,
                                              const engines::EnginePaths& engines);

}  // namespace tz::pipeline::inputs
