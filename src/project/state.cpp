/*
 * Converts a project's pipeline state to and from JSON, and answers two questions about it:
 * whether an automatic retry has taken place, and whether the parts related to a reshoot have
 * changed. Reading decodes each entry into a local first, then checks the required keys, and only
 * then fills the record, so a failure returns an error and no half-filled state. Some entries are
 * carried as raw JSON without being interpreted, which keeps their content through a load and
 * save. A new entry has to be added to the reader's key list, the decoding, the assignments and
 * the writer together.
 */
#include "project/state.h"

namespace tz::project {

namespace {

// Optional entries carried whole: absent or null reads as none; anything else is kept.
Result<std::optional<json::Value>> opaque(const json::RecordReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (!v || v->is_null()) return std::optional<json::Value>{};
  return std::optional<json::Value>(*v);
}

// Only an absent key gives the default. A key that is present, even as null, goes to decode, so a
// bad value is reported instead of being replaced by the default.
template <class T, class F>
Result<T> enum_or(const json::RecordReader& r, std::string_view key, T def, F&& decode) {
  const json::Value* v = r.get(key);
  if (!v) return def;
  return decode(*v);
}

// For keys that are written even when there is no value. opaque reads the null back as none, so
// the round trip holds.
json::Value nullable(const std::optional<json::Value>& v) {
  return v ? *v : json::Value();
}

// Typed optional entries: left out when absent, or written as null, by the entry's own writer.
template <class T>
void set_record(json::Value& v, std::string_view key, const std::optional<T>& record) {
  if (record) v.set(key, record->to_json());
}
// Unlike set_record, this keeps the key in the output and writes null for an empty record.
template <class T>
json::Value record_or_null(const std::optional<T>& record) {
  return record ? record->to_json() : json::Value();
}

}  // namespace

// ---- ReshootState ----------------------------------------------------------------------------

json::Value ReshootState::to_json() const {
  // set_opt is used for the entries that may be empty; the flags and counts are written each time.
  // The five completion flags must be, because from_json requires them.
  json::Value v = json::Value::object();
  v.set_opt("connectionProof", connection_proof);
  v.set_opt("recipe", recipe);
  v.set("sourceSnapshotComplete", source_snapshot_complete);
  v.set("supplementalFramesComplete", supplemental_frames_complete);
  v.set("supplementalFeaturesComplete", supplemental_features_complete);
  v.set("incrementalMatchingComplete", incremental_matching_complete);
  v.set("incrementalReconstructionComplete", incremental_reconstruction_complete);
  v.set("sourceImageCount", source_image_count);
  v.set("reshootFrameCount", reshoot_frame_count);
  v.set("maskCount", mask_count);
  v.set("hasAlpha", has_alpha);
  v.set_opt("colmapInputVersion", colmap_input_version);
  v.set("registeredReshootCount", registered_reshoot_count);
  v.set_opt("snapshotV3Identity", snapshot_v3_identity);
  v.set("snapshotV3Ready", snapshot_v3_ready);
  return v;
}

Result<ReshootState> ReshootState::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "ReshootState",
      {"connectionProof", "recipe", "sourceSnapshotComplete", "supplementalFramesComplete",
       "supplementalFeaturesComplete", "incrementalMatchingComplete",
       "incrementalReconstructionComplete", "sourceImageCount", "reshootFrameCount", "maskCount",
       "hasAlpha", "colmapInputVersion", "registeredReshootCount", "snapshotV3Identity",
       "snapshotV3Ready"},
      true);
  // Stops before any key is looked up when the value does not have the shape of this record.
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  ReshootState s;
  TZ_TRY(proof, opaque(r, "connectionProof"));
  TZ_TRY(recipe, opaque(r, "recipe"));
  // Counts and hasAlpha may be absent and then read as 0 or false, so a record without them still
  // loads.
  TZ_TRY(sic, r.or_default<uint64_t>("sourceImageCount", 0, false));
  TZ_TRY(rfc, r.or_default<uint64_t>("reshootFrameCount", 0, false));
  TZ_TRY(masks, r.or_default<uint64_t>("maskCount", 0, false));
  TZ_TRY(alpha, r.or_default<bool>("hasAlpha", false, false));
  TZ_TRY(civ, r.opt<uint32_t>("colmapInputVersion"));
  TZ_TRY(rrc, r.or_default<uint64_t>("registeredReshootCount", 0, false));
  TZ_TRY(ident, r.opt<std::string>("snapshotV3Identity"));
  TZ_TRY(ready, r.or_default<bool>("snapshotV3Ready", false, false));
  // The required flags are read after the optional entries, so a malformed optional entry is
  // reported before a missing flag. All five are plain booleans: a swapped letter in the
  // assignments below would compile and go unnoticed.
  TZ_TRY(a, r.req<bool>("sourceSnapshotComplete"));
  TZ_TRY(b, r.req<bool>("supplementalFramesComplete"));
  TZ_TRY(c, r.req<bool>("supplementalFeaturesComplete"));
  TZ_TRY(d, r.req<bool>("incrementalMatchingComplete"));
  TZ_TRY(e, r.req<bool>("incrementalReconstructionComplete"));
  s.connection_proof = std::move(proof);
  s.recipe = std::move(recipe);
  s.source_snapshot_complete = a;
  s.supplemental_frames_complete = b;
  s.supplemental_features_complete = c;
  s.incremental_matching_complete = d;
  s.incremental_reconstruction_complete = e;
  s.source_image_count = sic;
  s.reshoot_frame_count = rfc;
  s.mask_count = masks;
  s.has_alpha = alpha;
  s.colmap_input_version = civ;
  s.registered_reshoot_count = rrc;
  s.snapshot_v3_identity = std::move(ident);
  s.snapshot_v3_ready = ready;
  return s;
}

// ---- PipelineStateFile -----------------------------------------------------------------------

PipelineStateFile PipelineStateFile::created_for(Quality quality, ProjectInputType input_type) {
  // Sets the values a new project starts from; the members not named here keep the defaults of
  // their declarations. The planner starts switched on, whereas from_json reads an absent
  // plannerEnabled as false.
  PipelineStateFile s;
  s.stage = PipelineStage::Created;
  s.preset = quality;
  s.input_type = input_type;
  s.planner_enabled = true;
  s.image_matching_strategy = ImageMatchingStrategy::Exhaustive;
  s.video_projection = VideoProjection::Perspective;
  return s;
}

// Combines two sources: the out-of-memory flag of the brush training and the fallback counters in
// the reshoot recipe. Without a generation policy the answer is false, whatever those hold.
bool PipelineStateFile::automatically_retried() const {
  if (!generation_policy) return false;
  if (brush_training.oom_retry_started) return true;
  if (!reshoot || !reshoot->recipe) return false;
  // The recipe is raw JSON, so the type is tested before the value is read. {"trainingFallbacks":
  // 1} counts as a retry; 0, a string or a missing key does not.
  auto nonzero = [&](std::string_view key) {
    const json::Value* v = reshoot->recipe->find(key);
    return v && v->is_number() && v->as_double() != 0;
  };
  return nonzero("reconstructionFallbacks") || nonzero("trainingFallbacks");
}

json::Value PipelineStateFile::to_json() const {
  // Empty entries follow two conventions: some keys are left out, others are written as null. Keep
  // each key's convention when changing this, since the written text differs even where the reader
  // accepts both.
  json::Value v = json::Value::object();
  set_record(v, "gpuSelection", gpu_selection);
  set_record(v, "resolvedHardware", resolved_hardware);
  v.set_opt("ordinaryImagePreparationVersion", ordinary_image_preparation_version);
  v.set_opt("cameraGroupingPolicyVersion", camera_grouping_policy_version);
  v.set_opt("baPolicyVersion", ba_policy_version);
  if (creation) v.set("creation", creation->to_json());
  if (validated_output) v.set("validatedOutput", validated_output->to_json());
  v.set("artifactManifests", artifact_manifests);
  v.set_opt("inputs", inputs);
  if (generation_policy) v.set("generationPolicy", generation_policy->to_json());
  // An empty list is left out and comes back as an empty list through the reader's default.
  if (!retry_cache_pending.empty()) {
    json::Value a = json::Value::array();
    for (const auto& name : retry_cache_pending) a.push_back(name);
    v.set("retryCachePending", std::move(a));
  }
  v.set_opt("databaseRecoveryPending", database_recovery_pending);
  v.set_opt("actualTransparency", actual_transparency);
  v.set_opt("gps", gps);
  v.set("imageMatchingStrategy", to_json_string(image_matching_strategy));
  set_record(v, "temporaryPngFocal", temporary_png_focal);
  v.set("videoProjection", media::to_json(video_projection));
  set_record(v, "panorama", panorama);
  // From here on, configuration, video, imageSequence, frames and reshoot stay in the output as
  // null when they are empty.
  v.set("configuration", record_or_null(configuration));
  v.set("stage", to_json_string(stage));
  v.set("preset", to_json_string(preset));
  v.set("video", record_or_null(video));
  v.set("inputType", to_json_string(input_type));
  v.set("imageSequence", nullable(image_sequence));
  v.set("frames", frames ? frames->to_json() : json::Value());
  v.set("plannerEnabled", planner_enabled);
  v.set_opt("resolutionPolicyVersion", resolution_policy_version);
  set_record(v, "resolutionPlan", resolution_plan);
  v.set("bridgeBackfill", bridge_backfill);
  v.set("brushTraining", brush_training.to_json());
  v.set("featuresComplete", features_complete);
  v.set("matchingComplete", matching_complete);
  v.set("reconstructionComplete", reconstruction_complete);
  v.set("brushComplete", brush_complete);
  v.set("reshoot", reshoot ? reshoot->to_json() : json::Value());
  return v;
}

Result<PipelineStateFile> PipelineStateFile::from_json(const json::Value& v) {
  // The names must match those used in to_json letter for letter.
  json::RecordReader r(v, "PipelineStateFile",
                       {"gpuSelection",
                        "resolvedHardware",
                        "ordinaryImagePreparationVersion",
                        "cameraGroupingPolicyVersion",
                        "baPolicyVersion",
                        "creation",
                        "validatedOutput",
                        "artifactManifests",
                        "inputs",
                        "generationPolicy",
                        "retryCachePending",
                        "databaseRecoveryPending",
                        "actualTransparency",
                        "gps",
                        "imageMatchingStrategy",
                        "temporaryPngFocal",
                        "videoProjection",
                        "panorama",
                        "configuration",
                        "stage",
                        "preset",
                        "video",
                        "inputType",
                        "imageSequence",
                        "frames",
                        "plannerEnabled",
                        "resolutionPolicyVersion",
                        "resolutionPlan",
                        "bridgeBackfill",
                        "brushTraining",
                        "featuresComplete",
                        "matchingComplete",
                        "reconstructionComplete",
                        "brushComplete",
                        "reshoot"},
                       true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  PipelineStateFile s;
  TZ_TRY(gpu, r.opt<GpuSelection>("gpuSelection"));
  TZ_TRY(hw, r.opt<ResolvedHardwarePlan>("resolvedHardware"));
  TZ_TRY(oipv, r.opt<uint32_t>("ordinaryImagePreparationVersion"));
  TZ_TRY(cgpv, r.opt<uint32_t>("cameraGroupingPolicyVersion"));
  TZ_TRY(bapv, r.opt<uint32_t>("baPolicyVersion"));
  TZ_TRY(creation, r.opt<ProjectCreationState>("creation"));
  TZ_TRY(validated, r.opt<ProjectOutput>("validatedOutput"));
  // The default set applies only when the key is absent. A present value must pass decode_object,
  // and its result then replaces the default as a whole instead of being merged into it.
  json::Value manifests = default_artifact_manifests();
  if (const json::Value* m = r.get("artifactManifests")) {
    TZ_TRY(obj, decode_object(*m, "ArtifactManifestSet"));
    manifests = std::move(obj);
  }
  TZ_TRY(inputs, opaque(r, "inputs"));
  TZ_TRY(policy, r.opt<GenerationPolicy>("generationPolicy"));
  TZ_TRY(pending, r.or_default<std::vector<std::string>>("retryCachePending", {}, false));
  TZ_TRY(recovery, r.opt<std::string>("databaseRecoveryPending"));
  TZ_TRY(transparency, r.opt<bool>("actualTransparency"));
  TZ_TRY(gps, opaque(r, "gps"));
  TZ_TRY(strategy, enum_or(r, "imageMatchingStrategy", ImageMatchingStrategy::Exhaustive,
                           image_matching_strategy_from_json));
  TZ_TRY(png, r.opt<TemporaryPngFocalCheckpoint>("temporaryPngFocal"));
  TZ_TRY(projection,
         enum_or(r, "videoProjection", VideoProjection::Perspective, video_projection_from_json));
  TZ_TRY(panorama, r.opt<PanoramaCheckpoint>("panorama"));
  TZ_TRY(config, presets::read_optional_snapshot(r.get("configuration")));
  // An absent stage is only noted here and reported after the other entries are decoded; a present
  // but invalid one fails at once. preset is handled the same way.
  const json::Value* stage_v = r.get("stage");
  std::optional<PipelineStage> stage;
  if (stage_v) {
    TZ_TRY(st, pipeline_stage_from_json(*stage_v));
    stage = st;
  }
  const json::Value* preset_v = r.get("preset");
  std::optional<Quality> preset;
  if (preset_v) {
    TZ_TRY(q, quality_from_json(*preset_v));
    preset = q;
  }
  TZ_TRY(video, r.opt<VideoInfo>("video"));
  // A state without inputType is taken as a video project, and one without imageMatchingStrategy
  // or videoProjection as exhaustive and perspective.
  TZ_TRY(input, enum_or(r, "inputType", ProjectInputType::Video, project_input_type_from_json));
  TZ_TRY(sequence, opaque(r, "imageSequence"));
  TZ_TRY(frames, r.opt<FrameState>("frames"));
  TZ_TRY(planner, r.or_default<bool>("plannerEnabled", false, false));
  TZ_TRY(rpv, r.opt<uint32_t>("resolutionPolicyVersion"));
  TZ_TRY(plan, r.opt<PlannerResolutionPlan>("resolutionPlan"));
  // Same rule as for the artifact manifests: the default stands only while the key is absent.
  json::Value backfill = default_bridge_backfill();
  if (const json::Value* b = r.get("bridgeBackfill")) {
    TZ_TRY(obj, decode_object(*b, "BridgeBackfillCheckpoint"));
    backfill = std::move(obj);
  }
  TZ_TRY(brush, r.or_default<BrushTrainingCheckpoint>("brushTraining", {}, false));
  // Optional booleans keep "absent" apart from "false", which the missing-key check further down
  // depends on.
  std::optional<bool> flags[4];
  const std::string_view flag_keys[4] = {"featuresComplete", "matchingComplete",
                                         "reconstructionComplete", "brushComplete"};
  for (int i = 0; i < 4; ++i) {
    TZ_TRY(f, r.opt<bool>(flag_keys[i]));
    // Null must be a type error at its own position, not a missing key. So {"featuresComplete":
    // null} fails here with "invalid type", while leaving the key out reaches the check below and
    // is reported as missing.
    if (const json::Value* fv = r.get(flag_keys[i]); fv && fv->is_null())
      return std::unexpected(json::error_at("invalid type: null, expected a boolean", fv->pos));
    flags[i] = f;
  }
  TZ_TRY(reshoot, r.opt<ReshootState>("reshoot"));

  // Absent required keys are reported in a fixed order: stage, preset, then the four flags as
  // listed in flag_keys. With both stage and brushComplete absent, the error names stage.
  if (!stage) return std::unexpected(r.missing("stage"));
  if (!preset) return std::unexpected(r.missing("preset"));
  for (int i = 0; i < 4; ++i)
    if (!flags[i]) return std::unexpected(r.missing(flag_keys[i]));

  // Nothing below can return an error, so the record is filled in one go from values that were all
  // decoded.
  s.gpu_selection = std::move(gpu);
  s.resolved_hardware = std::move(hw);
  s.ordinary_image_preparation_version = oipv;
  s.camera_grouping_policy_version = cgpv;
  s.ba_policy_version = bapv;
  s.creation = std::move(creation);
  s.validated_output = std::move(validated);
  s.artifact_manifests = std::move(manifests);
  s.inputs = std::move(inputs);
  s.generation_policy = std::move(policy);
  s.retry_cache_pending = std::move(pending);
  s.database_recovery_pending = std::move(recovery);
  s.actual_transparency = transparency;
  s.gps = std::move(gps);
  s.image_matching_strategy = strategy;
  s.temporary_png_focal = std::move(png);
  s.video_projection = projection;
  s.panorama = std::move(panorama);
  s.configuration = std::move(config);
  // Dereferencing stage, preset and the flags relies on the missing-key checks above; keep those
  // checks ahead of these lines.
  s.stage = *stage;
  s.preset = *preset;
  s.video = std::move(video);
  s.input_type = input;
  s.image_sequence = std::move(sequence);
  s.frames = std::move(frames);
  s.planner_enabled = planner;
  s.resolution_policy_version = rpv;
  s.resolution_plan = std::move(plan);
  s.bridge_backfill = std::move(backfill);
  s.brush_training = std::move(brush);
  // The indexes follow the order of flag_keys, so reordering that array means reordering these
  // four lines.
  s.features_complete = *flags[0];
  s.matching_complete = *flags[1];
  s.reconstruction_complete = *flags[2];
  s.brush_complete = *flags[3];
  s.reshoot = std::move(reshoot);
  return s;
}

// Goes through json::from_text, so text and already parsed values end up in the same from_json
// rules.
Result<PipelineStateFile> PipelineStateFile::parse(std::string_view text) {
  return json::from_text<PipelineStateFile>(text);
}

// Builds one string from the five parts that count in the comparison, so two states can be
// compared by comparing text. A changed mask count inside reshoot changes the result; a changed
// video or preset does not.
std::string reshoot_comparison_form(const PipelineStateFile& state) {
  json::Value a = json::Value::array();
  // An absent reshoot still takes its slot as null, so the array has five entries and the later
  // parts keep their positions.
  a.push_back(state.reshoot ? state.reshoot->to_json() : json::Value());
  a.push_back(state.brush_complete);
  a.push_back(state.brush_training.to_json());
  // Absent gps data becomes null here, although to_json leaves that key out.
  a.push_back(nullable(state.gps));
  a.push_back(to_json_string(state.stage));
  return a.dump();
}

}  // namespace tz::project
