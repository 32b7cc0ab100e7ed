#pragma once
// The runtime estimate shown before a run: a baseline formula of frames, quality, long edge and
// trainer preset, calibrated by the median ratio of real to predicted duration of comparable past
// runs on this machine. Pure computation on the values passed in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/json.h"
#include "media/video/frame_plan.h"
#include "media/video/probe.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/records/metadata.h"

namespace tz::pipeline {

enum class EstimateConfidence : uint8_t { Low, Medium, High };

struct RuntimeEstimate {
  uint64_t estimatedMs = 0;
  uint64_t lowerBoundMs = 0;
  uint64_t upperBoundMs = 0;
  EstimateConfidence confidence = EstimateConfidence::Low;
  uint64_t sampleCount = 0;
  std::string basis;

  json::Value to_json() const;
  bool operator==(const RuntimeEstimate&) const = default;
};

// One finished past run, as the project catalogue delivers it.
struct RuntimeSample {
  std::optional<presets::ResolvedBrushTrainingPreset> trainer_preset;
  std::optional<uint32_t> working_long_edge;
  std::optional<uint32_t> resolution_policy_version;
  uint64_t frames = 0;
  uint64_t duration_ms = 0;
  uint32_t source_long_edge = 1;
  project::ProjectInputType input_type = project::ProjectInputType::Video;
  presets::Quality quality = presets::Quality::Balanced;
};

using OptionalPreset = std::optional<presets::ResolvedBrushTrainingPreset>;

RuntimeEstimate estimate_runtime(const media::VideoInfo& video, const media::FramePlan& plan,
                                 presets::Quality quality,
                                 const std::vector<RuntimeSample>& samples);
RuntimeEstimate estimate_runtime_for_images(uint64_t image_count, uint32_t long_edge,
                                            const media::FramePlan& plan, presets::Quality quality,
                                            const std::vector<RuntimeSample>& samples);
RuntimeEstimate estimate_runtime_for_images_with_brush_and_resolution(
    uint64_t image_count, const media::FramePlan& plan, presets::Quality quality,
    const std::vector<RuntimeSample>& samples, const OptionalPreset& preset,
    std::optional<uint32_t> resolution_policy_version, uint32_t long_edge);
RuntimeEstimate estimate_runtime_for_input(uint64_t total_count, const media::FramePlan& plan,
                                           presets::Quality quality,
                                           const std::vector<RuntimeSample>& samples,
                                           bool image_input, uint32_t long_edge,
                                           const OptionalPreset& preset,
                                           std::optional<uint32_t> resolution_policy_version);
uint64_t estimate_calibrated_brush_stage_ms(const media::VideoInfo& video,
                                            const media::FramePlan& plan, presets::Quality quality,
                                            const std::vector<RuntimeSample>& samples,
                                            const OptionalPreset& preset,
                                            std::optional<uint32_t> resolution_policy_version,
                                            uint32_t long_edge);
uint64_t estimate_calibrated_brush_stage_ms_for_images(
    uint64_t image_count, const media::FramePlan& plan, presets::Quality quality,
    const std::vector<RuntimeSample>& samples, const OptionalPreset& preset,
    std::optional<uint32_t> resolution_policy_version, uint32_t long_edge);

}  // namespace tz::pipeline
