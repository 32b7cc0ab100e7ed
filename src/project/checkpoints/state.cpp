/*
 * Turns the whole pipeline checkpoint into state.json and back, with the re-shoot progress as a
 * nested record. Parsing goes from text through PipelineStateFile::from_json, which hands each
 * nested checkpoint to its own reader. The remaining functions work on a loaded state: one makes
 * the starting record, one tells whether an automatic retry took place, and one reduces the state
 * to a short text for comparison.
 */
#include "project/checkpoints/state.h"

#include "core/records/record.h"

namespace tz::project {

namespace {

// The five completion flags carry no option and so are required, while the counts, added facts and
// snapshot readiness have fallbacks for records that lack them.
constexpr auto kReshootState = json::record<ReshootState>(
    "ReshootState", json::skip_unknown,
    json::field("connectionProof", &ReshootState::connection_proof, json::omitted),
    json::field("recipe", &ReshootState::recipe, json::omitted),
    json::field("sourceSnapshotComplete", &ReshootState::source_snapshot_complete),
    json::field("supplementalFramesComplete", &ReshootState::supplemental_frames_complete),
    json::field("supplementalFeaturesComplete", &ReshootState::supplemental_features_complete),
    json::field("incrementalMatchingComplete", &ReshootState::incremental_matching_complete),
    json::field("incrementalReconstructionComplete",
                &ReshootState::incremental_reconstruction_complete),
    json::field("sourceImageCount", &ReshootState::source_image_count, json::defaulted),
    json::field("reshootFrameCount", &ReshootState::reshoot_frame_count, json::defaulted),
    json::field("maskCount", &ReshootState::mask_count, json::defaulted),
    json::field("hasAlpha", &ReshootState::has_alpha, json::defaulted),
    json::field("colmapInputVersion", &ReshootState::colmap_input_version, json::omitted),
    json::field("registeredReshootCount", &ReshootState::registered_reshoot_count, json::defaulted),
    json::field("snapshotV3Identity", &ReshootState::snapshot_v3_identity, json::omitted),
    json::field("snapshotV3Ready", &ReshootState::snapshot_v3_ready, json::defaulted));

using S = PipelineStateFile;
// One JSON object only: the array form is refused, and unknown keys are skipped.
constexpr auto kPipelineStateFile = json::record<S>(
    "PipelineStateFile", json::skip_unknown,
    json::field("gpuSelection", &S::gpu_selection, json::omitted),
    json::field("resolvedHardware", &S::resolved_hardware, json::omitted),
    json::field("ordinaryImagePreparationVersion", &S::ordinary_image_preparation_version,
                json::omitted),
    json::field("cameraGroupingPolicyVersion", &S::camera_grouping_policy_version, json::omitted),
    json::field("baPolicyVersion", &S::ba_policy_version, json::omitted),
    json::field("creation", &S::creation, json::omitted),
    json::field("validatedOutput", &S::validated_output, json::omitted),
    json::field("artifactManifests", &S::artifact_manifests, json::defaulted),
    json::field("inputs", &S::inputs, json::omitted),
    json::field("generationPolicy", &S::generation_policy, json::omitted),
    json::field("retryCachePending", &S::retry_cache_pending, json::defaulted_left_out),
    json::field("databaseRecoveryPending", &S::database_recovery_pending, json::omitted),
    json::field("actualTransparency", &S::actual_transparency, json::omitted),
    json::field("gps", &S::gps, json::omitted),
    json::field("imageMatchingStrategy", &S::image_matching_strategy, json::defaulted,
                json::text_codec(&to_json_string, &image_matching_strategy_from_json)),
    json::field("temporaryPngFocal", &S::temporary_png_focal, json::omitted),
    json::field("videoProjection", &S::video_projection, json::defaulted,
                json::text_codec(&to_json_string, &video_projection_from_json)),
    json::field("panorama", &S::panorama, json::omitted),
    json::field("configuration", &S::configuration, json::nullable),
    json::field("stage", &S::stage, json::required,
                json::text_codec(&to_json_string, &pipeline_stage_from_json)),
    json::field("preset", &S::preset, json::required,
                json::text_codec(&to_json_string, &quality_from_json)),
    json::field("video", &S::video, json::nullable),
    json::field("inputType", &S::input_type, json::defaulted,
                json::text_codec(&to_json_string, &project_input_type_from_json)),
    json::field("imageSequence", &S::image_sequence, json::nullable),
    json::field("frames", &S::frames, json::nullable),
    json::field("plannerEnabled", &S::planner_enabled, json::defaulted),
    json::field("resolutionPolicyVersion", &S::resolution_policy_version, json::omitted),
    json::field("resolutionPlan", &S::resolution_plan, json::omitted),
    json::field("bridgeBackfill", &S::bridge_backfill, json::defaulted),
    json::field("brushTraining", &S::brush_training, json::defaulted),
    json::field("featuresComplete", &S::features_complete),
    json::field("matchingComplete", &S::matching_complete),
    json::field("reconstructionComplete", &S::reconstruction_complete),
    json::field("brushComplete", &S::brush_complete),
    json::field("reshoot", &S::reshoot, json::nullable));

}  // namespace

// ---- ReshootState ----------------------------------------------------------------------------

TZ_JSON_RECORD(ReshootState, kReshootState)

// ---- PipelineStateFile -----------------------------------------------------------------------

PipelineStateFile PipelineStateFile::created_for(Quality quality, ProjectInputType input_type) {
  // Every member not set here keeps its default, so the optional checkpoints are empty and the
  // completion flags false.
  PipelineStateFile s;
  s.stage = PipelineStage::Created;
  s.preset = quality;
  s.input_type = input_type;
  // Differs from the member default of false, so a new project has the planner on while a saved
  // state without "plannerEnabled" reads as off.
  s.planner_enabled = true;
  // This and the projection repeat the member defaults, which keeps a new project's choices fixed
  // even if those defaults change.
  s.image_matching_strategy = ImageMatchingStrategy::Exhaustive;
  s.video_projection = VideoProjection::Perspective;
  return s;
}

// Looks for traces left by a retry: a started out-of-memory retry, or a fallback counter that is
// not zero in the re-shoot recipe. For example, a recipe with 0 reconstruction and 1 training
// fallbacks gives true.
bool PipelineStateFile::automatically_retried() const {
  // Without a generation policy the answer is false, whatever the counters and flags below hold.
  if (!generation_policy) return false;
  // Tests that the retry was started; oom_retry_used alone does not count here.
  if (brush_training.oom_retry_started) return true;
  // Both optionals must be checked before the counters are read, since a re-shoot may be saved
  // without a recipe.
  if (!reshoot || !reshoot->recipe) return false;
  return reshoot->recipe->reconstruction_fallbacks != 0 || reshoot->recipe->training_fallbacks != 0;
}

TZ_JSON_RECORD(PipelineStateFile, kPipelineStateFile)

Result<PipelineStateFile> PipelineStateFile::parse(std::string_view text) {
  // Malformed text and a record that does not fit both come back as the error of the Result.
  return json::from_text<PipelineStateFile>(text);
}

// The array has five slots whatever the state holds, so an absent re-shoot or GPS record shows as
// null and does not shift the others. Fields outside these five, such as frames or
// features_complete, do not affect the result: two states that differ only there compare equal.
std::string reshoot_comparison_form(const PipelineStateFile& state) {
  json::Value a = json::Value::array();
  a.push_back(state.reshoot ? state.reshoot->to_json() : json::Value());
  a.push_back(state.brush_complete);
  // Written through the same record as state.json, so a change to the training record's keys or
  // their order also changes this text.
  a.push_back(state.brush_training.to_json());
  a.push_back(state.gps ? state.gps->to_json() : json::Value());
  a.push_back(to_json_string(state.stage));
  return a.dump();
}

}  // namespace tz::project
