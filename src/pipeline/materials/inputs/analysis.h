#pragma once
// Inspection of one material before anything is prepared: the facts of the video or of the
// image set, the projection verdict, the content identity, the frame plan the generation policy
// gives it and the range of frame removal rates it admits. Also the projection decision, the
// runtime estimate over several analyses, and the frame sampling range.
//
// Analyses are cached per process (at most 64, keyed by content identity, oldest dropped first);
// a cached analysis holds no plan, and its id and detection identity are set on every use. The
// cache lock is held for a whole inspection, so one material inspection runs at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/paths.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "media/video/probe.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/planning/estimate.h"
#include "presets/quality/quality.h"

namespace tz::pipeline::inputs {

// "每个图片集至少需要2张图片。"
inline constexpr std::string_view kTwoImagesMessage = "每个图片集至少需要2张图片。";
// "同一图片集请使用相同的图片类型，普通图片与全景图片请分开添加。"
inline constexpr std::string_view kMixedTypesMessage =
    "同一图片集请使用相同的图片类型，普通图片与全景图片请分开添加。";
// "不支持此图片集的全景格式。请使用同尺寸、已拼接、单目、完整 360°×180° 的 2:1 ERP 图片。"
inline constexpr std::string_view kUnsupportedPanoramaMessage =
    "不支持此图片集的全景格式。请使用同尺寸、已拼接、单目、完整 360°×180° 的 2:1 ERP 图片。";
inline constexpr size_t kAnalysisCacheCapacity = 64;
// The blocking job that analyses the images of a set.
inline constexpr std::string_view kImageAnalysisJob = "material_image_analysis";

struct FrameSamplingRange {
  double minimumTargetFps = 0;
  double maximumTargetFps = 0;
  media::FramePlan minimum;  // at the largest allowed removal rate
  media::FramePlan maximum;  // at the smallest

  bool operator==(const FrameSamplingRange&) const = default;
  json::Value to_json() const;
};

struct MaterialAnalysis {
  std::string id;
  std::string identity;
  std::optional<std::string> legacyIdentity;
  std::optional<media::VideoInfo> video;
  std::optional<media::ImageSequenceInfo> imageSequence;
  std::vector<std::pair<uint32_t, uint32_t>> dimensions;  // distinct, ascending
  media::ProjectionDetection projectionDetection;
  std::optional<media::FramePlan> plan;
  std::optional<FrameSamplingRange> frameSamplingRange;

  bool operator==(const MaterialAnalysis&) const = default;
  // Absent values as null, except frameSamplingRange, which is left out.
  json::Value to_json() const;
};

// Takes no cancellation token: a program that is ending takes the inspection's FFprobe with it
// (its engines die with their parent).
Result<MaterialAnalysis> inspect_material(const MaterialInput& material,
                                          const media::GenerationPolicy& policy,
                                          presets::Quality quality,
                                          const engines::EnginePaths& engines);

// None under a legacy sampling setting, below policy version 5, or for a video without a finite
// positive rate and duration.
Result<std::optional<FrameSamplingRange>> frame_sampling_range(
    const media::GenerationPolicy& policy, const media::VideoInfo& video, presets::Quality quality);

// The projection to process the material with: perspective or equirectangular, never auto.
Result<media::VideoProjection> projection(const MaterialInput& material,
                                          const MaterialAnalysis& analysis);

// None when the analyses hold no frames.
std::optional<RuntimeEstimate> estimate(const std::vector<MaterialAnalysis>& analyses,
                                        presets::Quality quality,
                                        const std::vector<RuntimeSample>& samples);

}  // namespace tz::pipeline::inputs
