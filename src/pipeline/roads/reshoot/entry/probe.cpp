/*
 * Measures a new capture for the version-2 recipe and reports its size, frames, projection and
 * estimated run time. Images are analysed each time, whereas a video may reuse an earlier analysis
 * if the capture's identity still matches. Both branches fill the same report, which is judged
 * against the source's projection at the end.
 */
#include "pipeline/roads/reshoot/entry/probe.h"

#include <algorithm>

#include "presets/quality/quality_preset.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

// The first that applies decides: an explicit policy, then the planner, then the plain retention
// ratio of the quality preset. A policy therefore wins even with the planner enabled.
Result<media::FramePlan> reshoot_frame_plan(const media::VideoInfo& video, presets::Quality quality,
                                            const ProbeServices& s) {
  if (s.policy) return s.policy->frame_plan(video, quality);
  if (s.planner_enabled) return s.planner_plan(video, quality);
  return media::ratio_only_plan(video, presets::preset(quality).frame_retention_ratio);
}

Result<ReshootInputInfo> probe_reshoot_input_v2_cached(
    const project::Uuid& source_id, const stdfs::path& input, ReshootInputType type,
    presets::Quality quality, const std::optional<CachedVideoAnalysis>& cached,
    const ProbeServices& s) {
  TZ_TRY(source, s.inspect_source(source_id));
  TZ_TRY(identity, s.input_identity(input));
  const std::vector<RuntimeSample> samples = s.runtime_samples();

  ReshootInputInfo info;
  info.input_type = type;
  // This is the identity of the capture, not of the source project.
  info.source_identity = identity;
  if (type == ReshootInputType::Images) {
    TZ_TRY(facts,
           s.analyze_images(input, source.projection == media::VideoProjection::Equirectangular));
    info.image_sequence = facts.sequence;
    info.projection_detection = facts.projection;
    info.image_count = facts.count;
    info.prepared_width = facts.width;
    info.prepared_height = facts.height;
    info.estimated_frames = facts.count;
    info.has_alpha = facts.has_alpha;
    info.estimate = estimate_runtime_for_images_with_brush_and_resolution(
        source.source_image_count + facts.count, media::FramePlan::empty(), quality, samples,
        std::nullopt, std::nullopt, std::max(facts.width, facts.height));
  } else {
    media::VideoInfo video;
    media::ProjectionDetection projection;
    // A cached analysis made for other content is ignored without an error, and the video is
    // probed again.
    if (cached && cached->projection.source_identity == identity) {
      video = cached->video;
      projection = cached->projection;
    } else {
      TZ_TRY(probed, s.probe_video(input));
      video = probed.video;
      projection = media::detect_metadata(probed.report, video, media::is_mp4_path(input));
      // Stamping the fresh detection with the identity lets it pass the cache test above when it
      // is handed back later.
      projection.source_identity = identity;
    }
    // The plan is computed even on a cache hit, because it depends on the quality and services of
    // this call, not on the video alone.
    TZ_TRY(plan, reshoot_frame_plan(video, quality, s));
    info.video = video;
    info.duration = video.duration;
    info.projection_detection = projection;
    info.prepared_width = video.width;
    info.prepared_height = video.height;
    info.estimated_frames = plan.estimated_frames;
    info.has_alpha = video.has_alpha;
    info.estimate =
        estimate_runtime_for_input(video.total_frames, plan, quality, samples, false,
                                   std::max(video.width, video.height), std::nullopt, std::nullopt);
  }
  // Both branches have set the frame count by now, so one rule serves images and video alike.
  info.mask_count = info.has_alpha ? info.estimated_frames : 0;
  judge_compatibility(info, source.projection);
  return info;
}

}  // namespace tz::pipeline::reshoot_runner
