#include "pipeline/materials/inputs/validation.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "image/metadata/inspect.h"

namespace tz::pipeline::inputs {

namespace {

using Size = std::pair<uint32_t, uint32_t>;

Size oriented(Size s) {
  return {std::max(s.first, s.second), std::min(s.first, s.second)};
}

bool same_size(Size a, Size b, uint32_t version) {
  return version == 1 ? a == b : oriented(a) == oriented(b);
}

bool is_image_set(const MaterialInput& m) {
  return m.source.kind != InputSource::Kind::Video;
}

Result<Size> size_of(const stdfs::path& p) {
  TZ_TRY(facts, image::inspect(p));
  return Size{facts.width, facts.height};
}

}  // namespace

Status validate_camera_policy_version(CameraPolicyVersion version) {
  if (!version || *version == 1 || *version == 2) return {};
  return fail_message(fmt::format("Unsupported camera grouping policy version: {}", *version));
}

Status validate_camera_grouping_analysis(const MaterialInput& material,
                                         const MaterialAnalysis& analysis,
                                         CameraPolicyVersion version) {
  TZ_CHECK(validate_camera_policy_version(version));
  if (!version) return {};
  if (!analysis.imageSequence || analysis.dimensions.size() <= 1) return {};
  const auto& dims = analysis.dimensions;
  if (*version == 2 && std::all_of(dims.begin(), dims.end(),
                                   [&](Size s) { return oriented(s) == oriented(dims.front()); }))
    return {};
  TZ_TRY(members, material.source.members());
  if (members.empty()) return fail_message("INPUT_CHANGED");
  TZ_TRY(first, size_of(members.front()));
  for (const auto& m : members) {
    TZ_TRY(size, size_of(m));
    if (!same_size(size, first, *version))
      return fail(Error::invalid_video(fmt::format("图片序列分辨率不一致：{} 为 {}×{}，预期 {}×{}",
                                                   m.string(), size.first, size.second, first.first,
                                                   first.second)));
  }
  return fail_message("INPUT_CHANGED");
}

Status validate_for_camera_policy(const GenerationInputs& request,
                                  const media::GenerationPolicy& policy, presets::Quality quality,
                                  const engines::EnginePaths& engines,
                                  CameraPolicyVersion version) {
  TZ_CHECK(validate_camera_policy_version(version));
  if (policy.frame_sampling_ratio) {
    const bool single_video = request.mode == GenerationInputs::Mode::Materials &&
                              request.items.size() == 1 && !is_image_set(request.items.front());
    if (!single_video)
      return fail_message("Legacy frame ratio is supported only for a single video");
  }
  TZ_CHECK(request.check_identities());
  if (request.mode == GenerationInputs::Mode::Colmap) return {};
  for (const auto& m : request.items) {
    if (m.frameRemovalFps && is_image_set(m))
      return fail_message("Frame removal FPS is supported only for video inputs");
    TZ_TRY(analysis, inspect_material(m, policy, quality, engines));
    TZ_CHECK(validate_camera_grouping_analysis(m, analysis, version));
    TZ_CHECK(projection(m, analysis));
    if (analysis.imageSequence) {
      const uint64_t n = analysis.imageSequence->image_count;
      if ((n < kSmallImageSet && !m.confirmedSmallImages) ||
          (n > kLargeImageSet && !m.confirmedImageOrder))
        return fail_message("CONFIRMATION_REQUIRED");
    }
  }
  return {};
}

Status validate(const GenerationInputs& request, const media::GenerationPolicy& policy,
                presets::Quality quality, const engines::EnginePaths& engines) {
  return validate_for_camera_policy(request, policy, quality, engines, 2);
}

Status validate_camera_grouping_inputs(const media::GenerationPolicy& policy,
                                       CameraPolicyVersion version, const GenerationInputs& request,
                                       presets::Quality quality) {
  if (!version) return {};
  TZ_CHECK(validate_camera_policy_version(version));
  if (*version == 1 || request.mode == GenerationInputs::Mode::Colmap) return {};
  const engines::EnginePaths engines = engines::EnginePaths::discover();
  for (const auto& m : request.items) {
    if (!is_image_set(m)) continue;
    TZ_TRY(analysis, inspect_material(m, policy, quality, engines));
    TZ_CHECK(validate_camera_grouping_analysis(m, analysis, 2));
  }
  return {};
}

Result<MaterialAnalysis> inspect_new_material(const MaterialInput& material,
                                              const media::GenerationPolicy& policy,
                                              presets::Quality quality,
                                              const engines::EnginePaths& engines) {
  TZ_TRY(analysis, inspect_material(material, policy, quality, engines));
  TZ_CHECK(validate_camera_grouping_analysis(material, analysis, 2));
  return analysis;
}

}  // namespace tz::pipeline::inputs
