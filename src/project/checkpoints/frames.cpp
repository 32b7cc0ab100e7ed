/*
 * Converts between the planner's FramePlan and the saved FrameState, and gives the state and the
 * matching strategy their JSON forms. A plan enters through from_plan, is saved with the facts of
 * extraction beside it, and comes back through to_plan without them.
 */
#include "project/checkpoints/frames.h"

#include "core/records/record.h"

namespace tz::project {

std::string_view to_json_string(ImageMatchingStrategy s) {
  return s == ImageMatchingStrategy::Sequential ? "sequential" : "exhaustive";
}

// The index in the list is cast to the enum, so "sequential" must stay at 0 and "exhaustive" at 1.
Result<ImageMatchingStrategy> image_matching_strategy_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"sequential", "exhaustive"}));
  return static_cast<ImageMatchingStrategy>(i);
}

// The extracted count, image format and mask count stay empty until frames exist. The initial
// count starts as the estimate: a plan of 120 frames gives 120 in both fields.
FrameState FrameState::from_plan(const FramePlan& plan) {
  FrameState f;
  f.retention_ratio = plan.retention_ratio;
  f.sampling_fps = plan.sampling_fps;
  f.estimated_frames = plan.estimated_frames;
  f.initial_extracted_frames = plan.estimated_frames;
  f.selected_frames = plan.selected_frames;
  f.candidate_frames = plan.candidate_frames;
  f.bridge_source_frames = plan.bridge_source_frames;
  f.rescue_max_frames = plan.rescue_max_frames;
  f.minimum_frame_override_applied = plan.minimum_frame_override_applied;
  f.colmap_input_version = kColmapInputVersion;
  return f;
}

// Leaves out the extraction results, the initial count and the input version, which have no place
// in the plan. A member added to the plan must be copied here and in from_plan, or it is lost on
// resuming.
FramePlan FrameState::to_plan() const {
  FramePlan plan;
  plan.retention_ratio = retention_ratio;
  plan.sampling_fps = sampling_fps;
  plan.estimated_frames = estimated_frames;
  plan.selected_frames = selected_frames;
  plan.candidate_frames = candidate_frames;
  plan.rescue_max_frames = rescue_max_frames;
  plan.bridge_source_frames = bridge_source_frames;
  plan.minimum_frame_override_applied = minimum_frame_override_applied;
  return plan;
}

namespace {
using F = FrameState;
// Uses json::array_form, which the enclosing pipeline state refuses for itself, so keep the order
// of the fields as well as their keys.
constexpr auto kFrameState = json::record<F>(
    "FrameState", json::array_form, json::field("retentionRatio", &F::retention_ratio),
    json::field("samplingFps", &F::sampling_fps),
    json::field("estimatedFrames", &F::estimated_frames),
    json::field("extractedFrames", &F::extracted_frames, json::nullable),
    json::field("imageFormat", &F::image_format, json::nullable),
    json::field("maskCount", &F::mask_count, json::nullable),
    json::field("hasAlpha", &F::has_alpha, json::defaulted),
    json::field("colmapInputVersion", &F::colmap_input_version, json::omitted),
    json::field("initialExtractedFrames", &F::initial_extracted_frames, json::defaulted),
    json::field("selectedFrames", &F::selected_frames, json::defaulted),
    json::field("candidateFrames", &F::candidate_frames, json::defaulted),
    json::field("bridgeSourceFrames", &F::bridge_source_frames, json::omitted),
    json::field("rescueMaxFrames", &F::rescue_max_frames, json::defaulted),
    json::field("minimumFrameOverrideApplied", &F::minimum_frame_override_applied,
                json::defaulted));
}  // namespace

TZ_JSON_RECORD(FrameState, kFrameState)

}  // namespace tz::project
