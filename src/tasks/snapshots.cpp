/*
 * Builds JSON summaries of the settings a run actually used and keeps the request parameters in
 * step with a saved project. actual_snapshot works from a state's JSON and checkpoint_snapshot
 * from the typed state; both end in extend_actual_summary, which adds the shared parts and sorts
 * the keys. apply_actual_configuration stores such a snapshot in a record and takes the policy
 * from it. TaskRun::observe_brush stands apart: it turns pipeline events into a list of Brush
 * processes.
 */
#include "tasks/snapshots.h"

#include <cmath>
#include <set>

#include "core/records/record.h"

namespace tz::tasks {

namespace {

using json::Value;

// The value at a "/a/b" pointer of plain object keys, or null.
Value at(const Value& root, std::initializer_list<std::string_view> keys) {
  // The result is a copy, so callers may change it without touching root. A missing key, a
  // non-object on the way and a stored null all come back as null and cannot be told apart.
  const Value* v = &root;
  for (std::string_view k : keys) {
    if (!v->is_object()) return Value();
    v = v->find(k);
    if (!v) return Value();
  }
  return *v;
}

// An integer above 0: a JSON integer, signed or unsigned (1.5 and -1 do not count).
bool positive_integer(const Value& v) {
  if (v.type() == json::Type::UInt) return v.as_uint() > 0;
  if (v.type() == json::Type::Int) return v.as_int() > 0;
  return false;
}

// Sorted keys, as the snapshot's map writes them.
void sort_keys(Value& v) {
  // Only the top level is sorted; nested objects keep the order they were built in.
  std::stable_sort(v.members().begin(), v.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

Value object_of(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value out = Value::object();
  for (const auto& [k, v] : members) out.set(k, v);
  return out;
}

// With a sources list, the adopted sources decide and must agree: two with perspective give
// perspective, one of each kind gives null. A source with adopted 0 is ignored. A list without a
// clear answer gives null and does not fall through to panorama or videoProjection, which count
// only when there is no such list.
Value input_projection(const Value& state) {
  const Value sources = at(state, {"inputs", "sources"});
  if (sources.is_array()) {
    std::set<std::string> seen;
    for (const Value& s : sources.items()) {
      if (!s.is_object() || !positive_integer(at(s, {"adopted"}))) continue;
      const Value p = at(s, {"projection"});
      if (p.is_string()) seen.insert(p.as_string());
    }
    if (seen.size() == 1 && (*seen.begin() == "equirectangular" || *seen.begin() == "perspective"))
      return Value(*seen.begin());
    return Value();
  }
  if (at(state, {"panorama"}).is_object()) return Value("equirectangular");
  const Value video = at(state, {"videoProjection"});
  if (video.is_string() &&
      (video.as_string() == "perspective" || video.as_string() == "equirectangular"))
    return video;
  return Value();
}

// Creates an empty object when there are no parameters and fails on any other type. The returned
// null only means success; callers look at the error alone.
ServiceResult<Value> saved_object(std::optional<Value>& parameters) {
  if (!parameters) parameters = Value::object();
  if (!parameters->is_object())
    return service_fail("INVALID_DATA", "Invalid saved generation parameters");
  return Value();
}

// Makes the key mirror version: 2 sets it to 2, and nullopt erases it, so a value from the request
// does not outlive the saved one. With neither parameters nor a version, the parameters stay
// absent instead of becoming an empty object.
ServiceResult<void> sync_version(std::optional<Value>& parameters, std::string_view key,
                                 std::optional<uint32_t> version) {
  if (!parameters && !version) return {};
  if (auto r = saved_object(parameters); !r) return std::unexpected(std::move(r).error());
  if (version)
    parameters->set(key, Value(*version));
  else
    parameters->erase(key);
  return {};
}

}  // namespace

void extend_actual_summary(Value& snapshot, const Value& state) {
  // A copy is trimmed here, so state keeps its lists. Anything but an object is stored as found,
  // which is null for a missing key.
  Value inputs = at(state, {"inputs"});
  if (inputs.is_object()) {
    for (const char* k :
         {"recoverySources", "temporaryPngFocalRecords", "temporaryPngFocalPendingRecords"})
      inputs.erase(k);
    if (Value* sources = inputs.find("sources"); sources && sources->is_array()) {
      for (Value& s : sources->items()) {
        if (!s.is_object()) continue;
        // The count must be taken before bridgeFrames is erased below. A missing or non-array list
        // gives a null count, an empty one gives 0.
        const Value* bridge = s.find("bridgeFrames");
        s.set("bridgeFrameCount", bridge && bridge->is_array()
                                      ? Value(static_cast<uint64_t>(bridge->items().size()))
                                      : Value());
        for (const char* k : {"originals", "panoramaRecords", "bridgeFrames"}) s.erase(k);
        if (Value* frames = s.find("frames"); frames && frames->is_object()) {
          frames->erase("selectedFrames");
          frames->erase("candidateFrames");
        }
      }
    }
  }
  snapshot.set("inputs", std::move(inputs));
  snapshot.set("input_projection", input_projection(state));

  const Value input_type = at(state, {"inputType"});
  // find tells a missing key from a stored null, which at cannot: a stored null is passed on,
  // while a missing key becomes exhaustive. Video input is sequential whatever the state says.
  const Value* strategy = state.is_object() ? state.find("imageMatchingStrategy") : nullptr;
  snapshot.set("image_matching_strategy",
               input_type.is_string() && input_type.as_string() == "video" ? Value("sequential")
               : strategy                                                  ? *strategy
                                                                           : Value("exhaustive"));
  snapshot.set("gps", object_of({{"status", at(state, {"gps", "status"})},
                                 {"reference_valid", at(state, {"gps", "referenceValid"})}}));
  snapshot.set("backfill",
               object_of({{"status", at(state, {"bridgeBackfill", "status"})},
                          {"initial_frames", at(state, {"frames", "initialExtractedFrames"})},
                          {"actual_frames", at(state, {"frames", "extractedFrames"})},
                          {"total_frame_budget", at(state, {"frames", "rescueMaxFrames"})}}));
  // Has to come last, because the keys set above are not added in sorted order.
  sort_keys(snapshot);
}

Value actual_snapshot(const Value& state) {
  // A retry is reported only for a state with a generationPolicy object. Then oomRetryStarted or
  // one positive fallback count is enough: reconstructionFallbacks 1 gives true, but the same 1
  // without a policy gives false.
  const bool retried =
      at(state, {"generationPolicy"}).is_object() &&
      (at(state, {"brushTraining", "oomRetryStarted"}) == Value(true) ||
       positive_integer(at(state, {"reshoot", "recipe", "reconstructionFallbacks"})) ||
       positive_integer(at(state, {"reshoot", "recipe", "trainingFallbacks"})));
  Value out = object_of({
      {"quality", at(state, {"preset"})},
      {"planner_enabled", at(state, {"plannerEnabled"})},
      {"resolution_policy_version", at(state, {"resolutionPolicyVersion"})},
      {"resolution_plan", at(state, {"resolutionPlan"})},
      {"brush_training", at(state, {"brushTraining"})},
      {"reshoot_recipe", at(state, {"reshoot", "recipe"})},
      {"frame_plan", object_of({{"sampling_fps", at(state, {"frames", "samplingFps"})},
                                {"estimated_frames", at(state, {"frames", "estimatedFrames"})},
                                {"extracted_frames", at(state, {"frames", "extractedFrames"})},
                                {"mask_count", at(state, {"frames", "maskCount"})}})},
      {"generation_policy", at(state, {"generationPolicy"})},
      {"automatically_retried", Value(retried)},
  });
  extend_actual_summary(out, state);
  return out;
}

void apply_actual_configuration(TaskRecord& record, Value snapshot) {
  // The policy follows the snapshot: a missing, null or unreadable one leaves the record without a
  // policy. The snapshot is moved last because p points into it.
  record.generation_policy.reset();
  if (const Value* p = snapshot.is_object() ? snapshot.find("generation_policy") : nullptr;
      p && !p->is_null())
    if (auto policy = media::GenerationPolicy::from_json(*p)) record.generation_policy = *policy;
  record.actual_configuration = std::move(snapshot);
}

Value checkpoint_snapshot(const project::PipelineStateFile& state) {
  // The four keys exist as nulls even when the state has no frames, so the shape of frame_plan
  // does not vary. Unlike actual_snapshot, this summary has no generation_policy or
  // automatically_retried.
  Value frame_plan = object_of({{"sampling_fps", Value()},
                                {"estimated_frames", Value()},
                                {"extracted_frames", Value()},
                                {"mask_count", Value()}});
  if (const auto& f = state.frames) {
    // JSON has no NaN or infinity, so a sampling rate that is not finite is written as null.
    frame_plan = object_of(
        {{"sampling_fps", std::isfinite(f->sampling_fps) ? Value(f->sampling_fps) : Value()},
         {"estimated_frames", Value(f->estimated_frames)},
         {"extracted_frames", Value(f->extracted_frames)},
         {"mask_count", Value(f->mask_count)}});
  }
  Value out = object_of({
      {"quality", Value(presets::to_json_string(state.preset))},
      {"planner_enabled", Value(state.planner_enabled)},
      {"resolution_policy_version", Value(state.resolution_policy_version)},
      {"resolution_plan", state.resolution_plan ? state.resolution_plan->to_json() : Value()},
      {"brush_training", state.brush_training.to_json()},
      {"reshoot_recipe",
       state.reshoot && state.reshoot->recipe ? json::encode(*state.reshoot->recipe) : Value()},
      {"frame_plan", std::move(frame_plan)},
  });
  extend_actual_summary(out, state.to_json());
  return out;
}

// Returns a completed copy in which generationPolicy is present and agrees with the reshoot
// options. Without a policy, allowFallback decides: false gives a default policy with
// auto_retry_enabled false, and no flag gives true. A given policy wins instead: with
// auto_retry_enabled true it turns an allowFallback of false into true.
ServiceResult<Value> generation_parameters(const std::optional<Value>& parameters) {
  Value out = parameters ? *parameters : Value::object();
  if (!out.is_object()) return service_fail("INVALID_ARGUMENT", "Invalid generation parameters");
  media::GenerationPolicy policy;
  const Value* given = out.find("generationPolicy");
  if (!given || given->is_null()) {
    const Value allow = at(out, {"reshootOptions", "allowFallback"});
    policy.auto_retry_enabled = allow.is_bool() ? allow.as_bool() : true;
  } else {
    auto read = media::GenerationPolicy::from_json(*given);
    if (!read) return std::unexpected(ServiceError::from_json_error(std::move(read).error()));
    auto valid = read->validate();
    if (!valid) return std::unexpected(ServiceError::from_error(std::move(valid).error()));
    policy = *valid;
  }
  out.set("generationPolicy", policy.to_json());
  if (Value* reshoot = out.find("reshootOptions")) {
    // A null entry is removed, so it reads the same as one that was not given.
    if (reshoot->is_null())
      out.erase("reshootOptions");
    else if (reshoot->is_object())
      reshoot->set("allowFallback", Value(policy.auto_retry_enabled));
  }
  return out;
}

ServiceResult<void> sync_saved_generation_policy(
    std::optional<Value>& parameters, const std::optional<media::GenerationPolicy>& saved) {
  // Follows the same rule as sync_version: absent parameters stay absent unless there is a policy
  // to write.
  if (!parameters && !saved) return {};
  if (auto r = saved_object(parameters); !r) return std::unexpected(std::move(r).error());
  if (saved)
    parameters->set("generationPolicy", saved->to_json());
  else
    parameters->erase("generationPolicy");
  return {};
}

ServiceResult<void> sync_saved_camera_grouping_policy(std::optional<Value>& parameters,
                                                      std::optional<uint32_t> version) {
  return sync_version(parameters, "cameraGroupingPolicyVersion", version);
}

ServiceResult<void> sync_saved_ordinary_image_preparation(std::optional<Value>& parameters,
                                                          std::optional<uint32_t> version) {
  return sync_version(parameters, "ordinaryImagePreparationVersion", version);
}

// Removes the two version keys that the sync functions write, so requests that differ only in
// those versions come out equal. Parameters that are not an object are returned unchanged.
std::optional<Value> camera_grouping_request_intent(const std::optional<Value>& parameters) {
  if (!parameters) return std::nullopt;
  Value out = *parameters;
  if (out.is_object()) {
    out.erase("cameraGroupingPolicyVersion");
    out.erase("ordinaryImagePreparationVersion");
  }
  return out;
}

TaskError artifact_unavailable(const TaskRecord& record, std::optional<std::string> message) {
  TaskError e;
  e.code = "ARTIFACT_UNAVAILABLE";
  e.message = message ? std::move(*message) : std::string(kArtifactUnavailableMessage);
  // The log sources come from the latest run; a task without runs gets none.
  if (!record.runs.empty())
    for (const auto& [source, log] : record.runs.back().logs) e.log_sources.push_back(source);
  return e;
}

namespace {

// Both without an operation, or both with one of the same id.
bool same_operation(const std::optional<PipelineOperation>& a,
                    const std::optional<PipelineOperation>& b) {
  if (!a || !b) return !a && !b;
  return a->id == b->id;
}

}  // namespace

// Keeps a list of Brush executions, matched by process id and operation id. A first snapshot in
// phase starting adds an entry and makes it current, and later ones for the same pair update it.
// Events without a runtime or with process id 0 add nothing.
void TaskRun::observe_brush(
    const PipelineEvent& event,
    const std::optional<presets::ResolvedBrushTrainingPreset>& configuration) {
  // Entering a stage other than training or exporting ends the current execution, while its entry
  // stays in the list. This precedes the engine check because stage events may come from another
  // engine: VideoRoadRun sends its own as System.
  if (event.kind == pipeline::EventKind::Stage && event.stage != PipelineStage::TrainingSplats &&
      event.stage != PipelineStage::Exporting)
    current_brush_execution.reset();
  if (event.engine != PipelineEngine::Brush || !event.runtime || event.runtime->processId == 0)
    return;
  const RuntimeSnapshot& runtime = *event.runtime;
  if (!brush_executions.empty()) {
    // Only the newest entry is compared, so a late snapshot of an earlier process does not update
    // that process's entry.
    BrushExecutionSnapshot& last = brush_executions.back();
    if (last.processId == runtime.processId && same_operation(last.operation, event.operation)) {
      last.update(runtime);
      return;
    }
  }
  // Only a process seen from its start is recorded: its start time is known.
  if (runtime.phase != "starting") return;
  BrushExecutionSnapshot execution;
  execution.processId = runtime.processId;
  execution.startedAt = runtime.updatedAt;
  execution.operation = event.operation;
  execution.update(runtime);
  execution.configuration = configuration;
  brush_executions.push_back(std::move(execution));
  // An index stays valid when the list grows and moves its elements, which a pointer would not.
  current_brush_execution = brush_executions.size() - 1;
}

}  // namespace tz::tasks
