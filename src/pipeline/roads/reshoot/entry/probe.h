#pragma once
// The input probe of a re-shoot: what a new video or image folder is, whether its projection
// fits the source project, how many frames the re-shoot will use and how long it will take, as a
// `ReshootInputInfo`. A video analysis that the interface already holds for the same file (same
// identity) is reused, so an unchanged video is not probed again.
//
// The source inspection, FFprobe, the image analysis and the frame planners belong to other
// parts of the pipeline and are reached through `ProbeServices`; the estimates are the planning
// module's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "media/video/probe.h"
#include "pipeline/planning/estimate.h"
#include "pipeline/reshoot/source/inspection.h"
#include "pipeline/roads/reshoot/entry/reports.h"
#include "presets/quality/quality.h"
#include "project/records/identity.h"

namespace tz::pipeline::reshoot_runner {

// What the interface's video analysis said about a file earlier.
struct CachedVideoAnalysis {
  media::VideoInfo video;
  media::ProjectionDetection projection;  // its sourceIdentity names the file's identity then
};

// The image analysis of a new folder.
struct ImageFolderFacts {
  media::ImageSequenceInfo sequence;
  media::ProjectionDetection projection;
  uint64_t count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
};

// FFprobe's facts of a video and its whole report (for the projection verdict).
struct ProbedVideo {
  media::VideoInfo video;
  json::Value report;
};

struct ProbeServices {
  std::function<Result<reshoot_source::ReshootSourceInfo>(const project::Uuid&)> inspect_source;
  std::function<Result<std::string>(const std::filesystem::path&)> input_identity;
  std::function<std::vector<RuntimeSample>()> runtime_samples;
  // `panorama`: the source is equirectangular (full panorama analysis), else the re-shoot one.
  std::function<Result<ImageFolderFacts>(const std::filesystem::path&, bool panorama)>
      analyze_images;
  std::function<Result<ProbedVideo>(const std::filesystem::path&)> probe_video;
  // The run object's planning settings; `planner_plan` is the planner's frame selection.
  std::optional<media::GenerationPolicy> policy;
  bool planner_enabled = false;
  std::function<Result<media::FramePlan>(const media::VideoInfo&, presets::Quality)> planner_plan;
};

// The frame plan of a video from the run's settings: the policy's, else the planner's, else the
// quality's frame retention ratio applied to the video's rate and frame count.
Result<media::FramePlan> reshoot_frame_plan(const media::VideoInfo& video, presets::Quality quality,
                                            const ProbeServices& services);

Result<ReshootInputInfo> probe_reshoot_input_v2_cached(
    const project::Uuid& source_id, const std::filesystem::path& input, ReshootInputType type,
    presets::Quality quality, const std::optional<CachedVideoAnalysis>& cached,
    const ProbeServices& services);

}  // namespace tz::pipeline::reshoot_runner
