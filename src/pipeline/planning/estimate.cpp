#include "pipeline/planning/estimate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "presets/quality/quality_preset.h"

namespace tz::pipeline {

namespace {

using presets::BrushTrainingProfile;
using presets::Quality;

// Nearest integer, halves away from zero, saturating into the unsigned 64-bit range.
uint64_t round_u64(double x) {
  if (!(x > 0)) return 0;
  double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

bool is_legacy(const OptionalPreset& p) {
  return !p || p->profile == BrushTrainingProfile::Legacy;
}

// The trainer part of the baseline, at least one second.
uint64_t trainer_ms(Quality q, uint32_t long_edge, const OptionalPreset& preset) {
  double stage = 0;
  if (is_legacy(preset)) {
    const presets::QualityPreset qp = presets::preset(q);
    const double r = preset ? preset->preset.max_resolution : qp.max_resolution;
    const double s = static_cast<double>(preset ? preset->preset.total_steps : qp.total_steps);
    stage = (std::pow(r / 960.0, 1.35) * 80000.0) * (s / 6000.0);
  } else {
    const double e =
        std::min<double>(std::max<uint32_t>(long_edge, 1), preset->preset.max_resolution);
    switch (preset->profile) {
      case BrushTrainingProfile::Fast:
        stage = 138530 * std::pow(e / 1200, 1.7);
        break;
      case BrushTrainingProfile::Balanced:
        stage = 621603 * std::pow(e / 1600, 1.7);
        break;
      case BrushTrainingProfile::HighLow:
        stage = 1500000 * std::pow(e / 2000, 2.0);
        break;
      case BrushTrainingProfile::HighStandard:
      case BrushTrainingProfile::HighLarge:
        stage = 1212408 * std::pow(e / 1920, 2.638);
        break;
      case BrushTrainingProfile::HighEmergency:
        stage = 1500000 * std::pow(e / 2000, 1.8);
        break;
      case BrushTrainingProfile::Legacy:
        break;
    }
  }
  return std::max<uint64_t>(round_u64(stage), 1000);
}

uint64_t base_estimate_ms_with_brush(uint64_t frames, Quality q, bool image_input,
                                     uint32_t long_edge, const OptionalPreset& preset) {
  const double n = static_cast<double>(std::max<uint64_t>(frames, 1));
  const size_t qi = presets::index_of(q);
  double a = 0;
  if (is_legacy(preset)) {
    a = 8000 + 55 * n + 176 * std::pow(n, 1.5);
  } else if (image_input) {
    static constexpr double kI[] = {437578, 740000, 1143657};
    a = kI[qi] * std::pow(n / 90, 1.25);
  } else {
    static constexpr double kP[] = {122434, 553811, 600916};
    static constexpr double kD[] = {251, 285, 674};
    a = kP[qi] * std::pow(n / kD[qi], 1.35);
  }
  return round_u64(a + static_cast<double>(trainer_ms(q, long_edge, preset)));
}

double median(std::vector<double> v) {
  if (v.empty()) return 1.0;
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Calibration {
  RuntimeEstimate estimate;
  std::string label;
};

Calibration calibrate(const media::FramePlan& plan, Quality quality,
                      const std::vector<RuntimeSample>& samples, bool image_input,
                      uint32_t long_edge, const OptionalPreset& preset,
                      std::optional<uint32_t> policy_version) {
  const uint64_t base =
      base_estimate_ms_with_brush(plan.estimated_frames, quality, image_input, long_edge, preset);
  const auto kind =
      image_input ? project::ProjectInputType::Images : project::ProjectInputType::Video;
  std::vector<const RuntimeSample*> s0, s1, s2, s3;
  for (const auto& s : samples)
    if (s.duration_ms >= 10000 && s.frames != 0 && s.input_type == kind) s0.push_back(&s);
  for (auto* s : s0)
    if (s->quality == quality) s1.push_back(s);
  if (preset)
    for (auto* s : s1)
      if (s->trainer_preset && s->trainer_preset->profile == preset->profile) s2.push_back(s);
  for (auto* s : s2)
    if (s->resolution_policy_version == policy_version) s3.push_back(s);
  bool capped = false;
  std::vector<const RuntimeSample*> tier;
  if (!is_legacy(preset)) {
    tier = !s3.empty() ? s3 : s2;
    capped = s3.empty();
  } else {
    tier = !s2.empty() ? s2 : s1;
  }
  std::vector<const RuntimeSample*> s4;
  const double b = static_cast<double>(std::max<uint64_t>(plan.estimated_frames, 1));
  for (auto* s : tier) {
    const double a = static_cast<double>(std::max<uint64_t>(s->frames, 1));
    if (std::max(a, b) / std::min(a, b) <= 1.25) s4.push_back(s);
  }
  Calibration c;
  const std::vector<const RuntimeSample*>* chosen = &s0;
  c.label = "跨档位";
  if (!s4.empty()) {
    chosen = &s4;
    c.label = "同档位、相近帧数";
  } else if (!tier.empty()) {
    chosen = &tier;
    c.label = "同档位";
  }
  std::vector<double> ratios;
  for (auto* s : *chosen) {
    const uint64_t bs = base_estimate_ms_with_brush(
        s->frames, s->quality, s->input_type == project::ProjectInputType::Images,
        s->working_long_edge.value_or(s->source_long_edge), s->trainer_preset);
    ratios.push_back(std::clamp(
        static_cast<double>(s->duration_ms) / static_cast<double>(std::max<uint64_t>(bs, 1)), 0.15,
        5.0));
  }
  const size_t k = chosen->size();
  RuntimeEstimate& e = c.estimate;
  e.estimatedMs = std::max<uint64_t>(round_u64(static_cast<double>(base) * median(ratios)), 1000);
  double lower = 0.55, upper = 1.75;
  e.confidence = EstimateConfidence::Low;
  if (k >= 6) {
    lower = 0.82, upper = 1.22, e.confidence = EstimateConfidence::High;
  } else if (k >= 3) {
    lower = 0.72, upper = 1.38, e.confidence = EstimateConfidence::Medium;
  } else if (k >= 1) {
    lower = 0.6, upper = 1.6;
  }
  if (capped) e.confidence = EstimateConfidence::Low;
  e.lowerBoundMs = round_u64(static_cast<double>(e.estimatedMs) * lower);
  e.upperBoundMs = round_u64(static_cast<double>(e.estimatedMs) * upper);
  e.sampleCount = k;
  return c;
}

uint64_t calibrated_stage(const media::FramePlan& plan, Quality quality, bool image_input,
                          uint32_t long_edge, const OptionalPreset& preset, uint64_t estimated) {
  long_edge = std::max<uint32_t>(long_edge, 1);
  const uint64_t b =
      base_estimate_ms_with_brush(plan.estimated_frames, quality, image_input, long_edge, preset);
  const uint64_t tr = trainer_ms(quality, long_edge, preset);
  return std::max<uint64_t>(
      round_u64(static_cast<double>(tr) *
                (static_cast<double>(estimated) / static_cast<double>(std::max<uint64_t>(b, 1)))),
      1000);
}

}  // namespace

json::Value RuntimeEstimate::to_json() const {
  static constexpr std::string_view kConfidence[] = {"low", "medium", "high"};
  json::Value v = json::Value::object();
  v.set("estimatedMs", estimatedMs);
  v.set("lowerBoundMs", lowerBoundMs);
  v.set("upperBoundMs", upperBoundMs);
  v.set("confidence", kConfidence[static_cast<size_t>(confidence)]);
  v.set("sampleCount", sampleCount);
  v.set("basis", basis);
  return v;
}

RuntimeEstimate estimate_runtime_for_input(uint64_t total_count, const media::FramePlan& plan,
                                           Quality quality,
                                           const std::vector<RuntimeSample>& samples,
                                           bool image_input, uint32_t long_edge,
                                           const OptionalPreset& preset,
                                           std::optional<uint32_t> resolution_policy_version) {
  Calibration c =
      calibrate(plan, quality, samples, image_input, long_edge, preset, resolution_policy_version);
  c.estimate.basis =
      c.estimate.sampleCount == 0
          ? fmt::format("根据输入 {} 总帧、预计处理 {} 帧和质量档位估算；完成任务后会自动校准",
                        total_count, plan.estimated_frames)
          : fmt::format("根据输入 {} 总帧、预计处理 {} 帧、质量档位和本机 {} 个{}任务校准",
                        total_count, plan.estimated_frames, c.estimate.sampleCount, c.label);
  return c.estimate;
}

RuntimeEstimate estimate_runtime(const media::VideoInfo& video, const media::FramePlan& plan,
                                 Quality quality, const std::vector<RuntimeSample>& samples) {
  return estimate_runtime_for_input(video.total_frames, plan, quality, samples, false,
                                    std::max(video.width, video.height), std::nullopt,
                                    std::nullopt);
}

RuntimeEstimate estimate_runtime_for_images_with_brush_and_resolution(
    uint64_t image_count, const media::FramePlan& plan, Quality quality,
    const std::vector<RuntimeSample>& samples, const OptionalPreset& preset,
    std::optional<uint32_t> resolution_policy_version, uint32_t long_edge) {
  RuntimeEstimate e = estimate_runtime_for_input(image_count, plan, quality, samples, true,
                                                 long_edge, preset, resolution_policy_version);
  e.basis = e.sampleCount == 0
                ? fmt::format("根据 {} 张输入图片和质量档位估算；完成任务后会自动校准", image_count)
                : fmt::format("根据 {} 张输入图片、质量档位和本机 {} 个历史任务校准", image_count,
                              e.sampleCount);
  return e;
}

RuntimeEstimate estimate_runtime_for_images(uint64_t image_count, uint32_t long_edge,
                                            const media::FramePlan& plan, Quality quality,
                                            const std::vector<RuntimeSample>& samples) {
  return estimate_runtime_for_images_with_brush_and_resolution(
      image_count, plan, quality, samples, std::nullopt, std::nullopt, long_edge);
}

uint64_t estimate_calibrated_brush_stage_ms(const media::VideoInfo& video,
                                            const media::FramePlan& plan, Quality quality,
                                            const std::vector<RuntimeSample>& samples,
                                            const OptionalPreset& preset,
                                            std::optional<uint32_t> resolution_policy_version,
                                            uint32_t long_edge) {
  const RuntimeEstimate e = estimate_runtime_for_input(video.total_frames, plan, quality, samples,
                                                       false, std::max<uint32_t>(long_edge, 1),
                                                       preset, resolution_policy_version);
  return calibrated_stage(plan, quality, false, long_edge, preset, e.estimatedMs);
}

uint64_t estimate_calibrated_brush_stage_ms_for_images(
    uint64_t image_count, const media::FramePlan& plan, Quality quality,
    const std::vector<RuntimeSample>& samples, const OptionalPreset& preset,
    std::optional<uint32_t> resolution_policy_version, uint32_t long_edge) {
  const RuntimeEstimate e = estimate_runtime_for_images_with_brush_and_resolution(
      image_count, plan, quality, samples, preset, resolution_policy_version,
      std::max<uint32_t>(long_edge, 1));
  return calibrated_stage(plan, quality, true, long_edge, preset, e.estimatedMs);
}

}  // namespace tz::pipeline
