#pragma once
// Probe and plan: what a generation of one input will do before it starts, as one record: the
// input's facts and panorama verdict, the frame plan (how many frames are kept) and the runtime
// estimate. Writes nothing but the diagnostic log of a failed video analysis.
#include <filesystem>
#include <optional>
#include <utility>

#include "app/operations/analysis/media_analysis.h"
#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/acceleration.h"
#include "engines/paths.h"
#include "media/video/displayed_size.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "pipeline/planning/estimate.h"
#include "presets/quality/quality.h"

namespace tz::app::operations::analysis {

struct ProbeAndPlan {
  std::optional<media::ProjectionDetection> projectionDetection;
  project::ProjectInputType inputType = project::ProjectInputType::Video;
  std::optional<media::VideoInfo> video;
  std::optional<media::ImageSequenceInfo> imageSequence;
  media::FramePlan plan;
  pipeline::RuntimeEstimate estimate;

  json::Value to_json() const;  // all six keys, absent values as null
};

// The GPU memory an acceleration status reports, when it names a usable device with a size.
std::optional<uint64_t> known_gpu_memory(const engines::ColmapAccelerationStatus& status);

// `diagnostics`: a failed video analysis leaves the diagnostic log and is wrapped with its note.
Result<ProbeAndPlan> plan_input(bool diagnostics, const engines::EnginePaths& engines,
                                const std::filesystem::path& path, presets::Quality quality,
                                const std::optional<VideoAnalysis>& video_analysis,
                                const std::optional<InputAnalysis>& input_analysis,
                                const std::optional<media::GenerationPolicy>& policy);

}  // namespace tz::app::operations::analysis
