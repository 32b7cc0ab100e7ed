/*
 * Keeps what a project knows about its extracted frames and converts it to and from JSON, along
 * with the image matching strategy. from_plan starts the state from a finished frame plan; to_json
 * and from_json then carry it through the saved project. Reading is more lenient than writing, so
 * a saved state that lacks the later keys still loads.
 */
#include "project/frames.h"

namespace tz::project {

std::string_view to_json_string(ImageMatchingStrategy s) {
  return s == ImageMatchingStrategy::Sequential ? "sequential" : "exhaustive";
}

Result<ImageMatchingStrategy> image_matching_strategy_from_json(const json::Value& v) {
  // The position in this list is cast straight to the enum, so the list must follow the
  // declaration order of ImageMatchingStrategy.
  TZ_TRY(i, json::decode_variant(v, {"sequential", "exhaustive"}));
  return static_cast<ImageMatchingStrategy>(i);
}

// Facts known only after extraction (extracted frame count, image format, mask count, alpha) are
// not set here and keep their defaults.
FrameState FrameState::from_plan(const FramePlan& plan) {
  FrameState f;
  f.retention_ratio = plan.retention_ratio;
  f.sampling_fps = plan.sampling_fps;
  f.estimated_frames = plan.estimated_frames;
  // The plan's estimate feeds two fields: an estimate of 120 gives both estimated_frames and
  // initial_extracted_frames the value 120.
  f.initial_extracted_frames = plan.estimated_frames;
  f.selected_frames = plan.selected_frames;
  f.candidate_frames = plan.candidate_frames;
  f.bridge_source_frames = plan.bridge_source_frames;
  f.rescue_max_frames = plan.rescue_max_frames;
  f.minimum_frame_override_applied = plan.minimum_frame_override_applied;
  // New states are stamped with the current version. from_json keeps the stored version, or none,
  // and does not raise it.
  f.colmap_input_version = kColmapInputVersion;
  return f;
}

json::Value FrameState::to_json() const {
  auto frames = [](const std::vector<PlannedFrame>& list) {
    json::Value a = json::Value::array();
    for (const auto& f : list) a.push_back(f.to_json());
    return a;
  };
  json::Value v = json::Value::object();
  v.set("retentionRatio", retention_ratio);
  v.set("samplingFps", sampling_fps);
  v.set("estimatedFrames", estimated_frames);
  v.set("extractedFrames", json::Value(extracted_frames));
  v.set("imageFormat", json::Value(image_format));
  v.set("maskCount", json::Value(mask_count));
  v.set("hasAlpha", has_alpha);
  v.set_opt("colmapInputVersion", colmap_input_version);
  v.set("initialExtractedFrames", initial_extracted_frames);
  v.set("selectedFrames", frames(selected_frames));
  v.set("candidateFrames", frames(candidate_frames));
  v.set_opt("bridgeSourceFrames", bridge_source_frames);
  v.set("rescueMaxFrames", rescue_max_frames);
  v.set("minimumFrameOverrideApplied", minimum_frame_override_applied);
  return v;
}

// Only the ratio, the sampling rate and the estimate are required. The other keys fall back to
// none, false, 0 or an empty list.
Result<FrameState> FrameState::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "FrameState",
      {"retentionRatio", "samplingFps", "estimatedFrames", "extractedFrames", "imageFormat",
       "maskCount", "hasAlpha", "colmapInputVersion", "initialExtractedFrames", "selectedFrames",
       "candidateFrames", "bridgeSourceFrames", "rescueMaxFrames", "minimumFrameOverrideApplied"},
      true);
  FrameState f;
  TZ_TRY(ratio, r.req<double>("retentionRatio"));
  TZ_TRY(fps, r.req<double>("samplingFps"));
  TZ_TRY(estimated, r.req<uint64_t>("estimatedFrames"));
  TZ_TRY(extracted, r.opt<uint64_t>("extractedFrames"));
  TZ_TRY(format, r.opt<std::string>("imageFormat"));
  TZ_TRY(masks, r.opt<uint64_t>("maskCount"));
  TZ_TRY(alpha, r.or_default<bool>("hasAlpha", false, false));
  TZ_TRY(version, r.opt<uint32_t>("colmapInputVersion"));
  // A missing key gives 0 and is not filled from the estimate: a saved state with only
  // "estimatedFrames": 120 loads as 120 and 0.
  TZ_TRY(initial, r.or_default<uint64_t>("initialExtractedFrames", 0, false));
  TZ_TRY(selected, r.or_default<std::vector<PlannedFrame>>("selectedFrames", {}, false));
  TZ_TRY(candidates, r.or_default<std::vector<PlannedFrame>>("candidateFrames", {}, false));
  TZ_TRY(bridge, r.opt<uint64_t>("bridgeSourceFrames"));
  TZ_TRY(rescue, r.or_default<uint64_t>("rescueMaxFrames", 0, false));
  TZ_TRY(override_applied, r.or_default<bool>("minimumFrameOverrideApplied", false, false));
  // Reached only when all the keys were read without error, so a failed read never returns a
  // partly filled state.
  f.retention_ratio = ratio;
  f.sampling_fps = fps;
  f.estimated_frames = estimated;
  f.extracted_frames = extracted;
  f.image_format = std::move(format);
  f.mask_count = masks;
  f.has_alpha = alpha;
  f.colmap_input_version = version;
  f.initial_extracted_frames = initial;
  f.selected_frames = std::move(selected);
  f.candidate_frames = std::move(candidates);
  f.bridge_source_frames = bridge;
  f.rescue_max_frames = rescue;
  f.minimum_frame_override_applied = override_applied;
  return f;
}

}  // namespace tz::project
