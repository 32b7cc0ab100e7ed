/*
 * Builds the reduced JSON view of a task record. public_task first makes the run views from the
 * typed record, then clears the bulky members, serialises the rest, converts its names to
 * snake_case and edits that tree in place; the run views are attached near the end, already under
 * their final names. Stored inputs and the re-shoot recipe are rebuilt from lists of permitted
 * keys, so a newly stored member there stays hidden until its key is added. The lookups use
 * snake_case names and therefore have to follow the conversion.
 */
#include "app/mcp/agent/task_view.h"

#include <algorithm>

#include "app/mcp/agent_safe.h"
#include "core/text/redact.h"
#include "pipeline/materials/inputs/material.h"

namespace tz::app::mcp {

namespace {

using json::Value;

// The output schema in catalogue.cpp caps brush_executions at 8 items, so raising this number
// alone would produce answers that break the schema.
constexpr size_t kShownExecutions = 8;
constexpr size_t kShownCameraIds = 64;

// A missing key, or a source that is no object, gives null. Views built with this helper therefore
// keep the same set of members whatever the record holds.
Value copy(const Value& from, std::string_view key) {
  const Value* v = from.is_object() ? from.find(key) : nullptr;
  return v ? *v : Value();
}

std::string redacted(std::string_view text) {
  return redact::sanitize(text, {});
}

// Run views bypass snake(), so the names set here are final and must be written in snake_case by
// hand.
Value run_view(const tasks::TaskRun& run) {
  Value v = Value::object();
  v.set("run_id", run.run_id);
  v.set("kind", run.kind);
  v.set("continued_from_status", run.continued_from_status
                                     ? Value(tasks::to_json_string(*run.continued_from_status))
                                     : Value());
  // The times are taken from the run's own JSON so that they keep its text form.
  const Value written = run.to_json();
  v.set("started_at", copy(written, "started_at"));
  v.set("ended_at", copy(written, "ended_at"));
  Value sources = Value::array();
  for (const auto& [name, log] : run.logs) sources.push_back(Value(name));
  v.set("log_sources", std::move(sources));
  if (run.error) {
    // Redaction works on a copy, as the run is const; the other error members go out unchanged.
    tasks::TaskError error = *run.error;
    error.message = redacted(error.message);
    v.set("error", error.to_json());
  } else {
    v.set("error", Value());
  }
  if (run.resolved_hardware) {
    // The plan's JSON still has camelCase keys here, hence "colmapBackend" is read and
    // "colmap_backend" written.
    const Value plan = run.resolved_hardware->to_json();
    Value h = Value::object();
    h.set("device_name", run.resolved_hardware->deviceName);
    h.set("device_vendor", run.resolved_hardware->deviceVendor);
    h.set("brush_device", run.resolved_hardware->brushDevice);
    h.set("colmap_backend", copy(plan, "colmapBackend"));
    h.set("colmap_gpu_index", run.resolved_hardware->colmapGpuIndex
                                  ? Value(uint64_t{*run.resolved_hardware->colmapGpuIndex})
                                  : Value());
    h.set("ba_backend", copy(plan, "baBackend"));
    h.set("selection_confidence",
          Value(engines::to_json_string(run.resolved_hardware->selection.selectionConfidence)));
    v.set("hardware_plan", std::move(h));
  } else {
    v.set("hardware_plan", Value());
  }
  const size_t n = run.brush_executions.size();
  v.set("brush_executions_truncated", n > kShownExecutions);
  Value executions = Value::array();
  // Keeps the newest entries in their order: with 11 executions the loop runs from index 3 to 10.
  // Testing n first keeps the unsigned subtraction from wrapping when there are fewer than eight.
  for (size_t i = n > kShownExecutions ? n - kShownExecutions : 0; i < n; ++i)
    executions.push_back(run.brush_executions[i].public_view());
  v.set("brush_executions", std::move(executions));
  return v;
}

// An empty list counts as 0, while a value that is no list gives null, so "none" and "not
// recorded" stay distinct.
Value count_of(const Value& list) {
  return list.is_array() ? Value(uint64_t{list.items().size()}) : Value();
}

}  // namespace

std::optional<Value> bounded_source_frame_plan(const Value& source) {
  const Value* video = source.is_object() ? source.find("video") : nullptr;
  if (!video || video->is_null()) return std::nullopt;
  const Value* frames = source.find("frames");
  if (!frames || !frames->is_object()) return std::nullopt;
  Value plan = Value::object();
  // A permitted key that the frames object lacks is shown as null, and a key outside this list is
  // dropped.
  for (std::string_view key : {"sampling_fps", "retention_ratio", "estimated_frames",
                               "initial_extracted_frames", "extracted_frames", "rescue_max_frames",
                               "bridge_source_frames", "minimum_frame_override_applied"})
    plan.set(key, copy(*frames, key));
  return plan;
}

Value public_input_source(const Value& source) {
  Value v = Value::object();
  v.set("id", copy(source, "id"));
  v.set("identity", copy(source, "identity"));
  v.set("projection", copy(source, "projection"));
  v.set("adopted", copy(source, "adopted"));
  v.set("prepared_count", count_of(copy(source, "names")));
  v.set("bridge_count", copy(source, "bridge_frame_count"));
  const Value ids = copy(source, "camera_ids");
  if (ids.is_array()) {
    Value first = Value::array();
    // camera_ids may be cut but camera_count is taken from the full list: 100 ids give 64 shown
    // and a count of 100.
    for (size_t i = 0; i < ids.items().size() && i < kShownCameraIds; ++i)
      first.push_back(ids.items()[i]);
    v.set("camera_ids", std::move(first));
  } else {
    v.set("camera_ids", Value());
  }
  v.set("camera_count", count_of(ids));
  v.set("camera_assignment", copy(source, "camera_assignment"));
  v.set("video", copy(source, "video"));
  v.set("dimensions", copy(source, "dimensions"));
  if (auto plan = bounded_source_frame_plan(source)) v.set("frame_plan", std::move(*plan));
  return v;
}

ServiceResult<Value> public_task(tasks::TaskRecord record) {
  // The run views must be made before record.runs is cleared below.
  Value runs = Value::array();
  for (const auto& run : record.runs) runs.push_back(run_view(run));
  // Clearing these members before to_json keeps them out of the serialised text, and so out of the
  // UTF-8 check as well. The keys that to_json may still write for them are erased further down.
  record.recent_events.clear();
  record.client_request_id.reset();
  record.request_parameters.reset();
  record.runs.clear();
  Value written = record.to_json();
  // A text that is not UTF-8 cannot be sent; the writer's check names it.
  if (auto text = pipeline::compact_text(written); !text)
    return std::unexpected(ServiceError::from_json_error(std::move(text).error()));
  Value view = snake(written);

  if (Value* actual = view.find("actual_configuration"); actual && actual->is_object()) {
    if (Value* inputs = actual->find("inputs")) {
      std::optional<Value> plan;
      if (inputs->is_object()) {
        // The old value is copied because *inputs is overwritten at the end of this block while
        // its parts are still being read.
        const Value old = *inputs;
        Value rebuilt = Value::object();
        for (std::string_view key :
             {"version", "imported_reconstruction", "reshoot_eligible", "bridge_used",
              "expanded_matching", "unused", "reference_image"})
          rebuilt.set(key, copy(old, key));
        Value sources = Value::array();
        const Value listed = copy(old, "sources");
        if (listed.is_array())
          for (const Value& s : listed.items()) sources.push_back(public_input_source(s));
        rebuilt.set("sources", std::move(sources));
        const Value imported = copy(old, "imported_reconstruction");
        // A task-level frame plan is given when exactly one source is listed and the
        // reconstruction was not imported. With two sources it is null, and each plan is found in
        // its own source summary.
        if (!(imported.is_bool() && imported.as_bool()) && listed.is_array() &&
            listed.items().size() == 1)
          plan = bounded_source_frame_plan(listed.items()[0]);
        *inputs = std::move(rebuilt);
      }
      // Inputs that are present but no object still get a null frame_plan; without an "inputs"
      // member the key is not added.
      actual->set("frame_plan", plan ? std::move(*plan) : Value());
    }
    if (Value* recipe = actual->find("reshoot_recipe"); recipe && recipe->is_object()) {
      const Value old = *recipe;
      Value rebuilt = Value::object();
      // Unlike the inputs above, a recipe key that is absent stays absent here instead of becoming
      // null.
      for (std::string_view key :
           {"version", "normal_parameters_version", "initial", "actual", "camera_assignment",
            "reconstruction_fallbacks", "training_fallbacks", "expanded_matching"})
        if (const Value* m = old.find(key)) rebuilt.set(key, *m);
      // The three options are written even when the recipe has none; copy then yields null for
      // each.
      const Value options = copy(old, "options");
      Value o = Value::object();
      o.set("condition", copy(options, "condition"));
      o.set("camera_relation", copy(options, "camera_relation"));
      o.set("allow_fallback", copy(options, "allow_fallback"));
      rebuilt.set("options", std::move(o));
      *recipe = std::move(rebuilt);
    }
  }
  view.erase("recent_events");
  view.erase("client_request_id");
  view.erase("request_parameters");
  view.set("runs", std::move(runs));
  // This is the task's own error; the errors of the runs were already redacted in run_view.
  if (Value* error = view.find("error"); error && error->is_object())
    if (Value* message = error->find("message"); message && message->is_string())
      *message = Value(redacted(message->as_string()));
  return pipeline::sorted_value(std::move(view));
}

ServiceResult<Value> public_tasks(std::vector<tasks::TaskRecord> records) {
  Value list = Value::array();
  for (auto& record : records) {
    auto view = public_task(std::move(record));
    if (!view) return std::unexpected(view.error());
    list.push_back(std::move(*view));
  }
  return list;
}

}  // namespace tz::app::mcp
