/*
 * Routes one MCP tool call by name to the code that answers it and sorts the keys of a successful
 * answer. The name is looked up in tool_names() first. The status, generation and export tools
 * then branch off with argument handling of their own, and the remaining names go through
 * check_arguments, which holds the call against a static table of fields. Where a tool needs the
 * task service, its absence is reported only after the argument checks made here, so a malformed
 * call gets INVALID_ARGUMENT even on an endpoint without tasks.
 */
#include "app/mcp/tools.h"

#include <algorithm>
#include <array>
#include <vector>

#include "app/mcp/agent/app_status.h"
#include "app/mcp/agent/task_tools.h"
#include "app/mcp/catalogue.h"
#include "app/mcp/exports/tools.h"
#include "app/mcp/intake/single.h"
#include "pipeline/materials/inputs/material.h"

namespace tz::app::mcp {

namespace {

// Quality admits three fixed words. GpuSelection is checked only for being an object; what the
// object holds is not looked at here.
enum class Kind { Uuid, Text, UInt, Quality, GpuSelection };

// `required` is about the key being present, `null_allowed` about its value being null. In the
// table below a required key does not admit null, and an optional one does.
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
  bool null_allowed;
};

struct Record {
  std::string_view tool;
  std::vector<Field> fields;
};

// Built on the first call and kept for the life of the process; the views in it point at string
// literals. A tool without a row gets no argument check from check_arguments, so a new tool that
// relies on that check needs a row here.
const std::vector<Record>& records() {
  static const std::vector<Record> table = {
      {"list_tasks", {{"cursor", Kind::Text, false, true}, {"limit", Kind::UInt, false, true}}},
      {"get_task_status", {{"task_id", Kind::Uuid, true, false}}},
      {"cancel_task", {{"task_id", Kind::Uuid, true, false}, {"run_id", Kind::Uuid, true, false}}},
      {"resume_task",
       {{"task_id", Kind::Uuid, true, false},
        {"expected_run_id", Kind::Uuid, true, false},
        {"gpu_selection", Kind::GpuSelection, false, true}}},
      {"start_task",
       {{"task_id", Kind::Uuid, true, false},
        {"retry_failed_run_id", Kind::Uuid, false, true},
        {"gpu_selection", Kind::GpuSelection, false, true}}},
      {"inspect_reshoot_input",
       {{"source_project_id", Kind::Uuid, true, false},
        {"input_path", Kind::Text, true, false},
        {"quality", Kind::Quality, true, false}}},
      {"read_task_logs",
       {{"task_id", Kind::Uuid, true, false},
        {"run_id", Kind::Uuid, false, true},
        {"sources", Kind::Text, false, true},
        {"cursor", Kind::Text, false, true},
        {"tail_lines", Kind::UInt, false, true},
        {"max_bytes", Kind::UInt, false, true}}},
  };
  return table;
}

// Checks the 8-4-4-4-12 shape and hex digits of either case, nothing more: the version and variant
// digits are not looked at, so an all-zero id passes.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Null fits no kind, so the caller has to let an allowed null through before asking.
bool fits(const Field& field, const json::Value& v) {
  switch (field.kind) {
    case Kind::Uuid:
      return v.is_string() && is_uuid(v.as_string());
    case Kind::Text:
      // The key, not the kind, marks the one list argument: `sources` is declared Text yet must be
      // an array of strings. An empty array passes, since all_of holds for no elements.
      if (field.key == "sources") {
        // At most 32 sources of any kind, as the tool's input schema says ("maxItems": 32); the
        // log reader's own bound counts only the sources that are not activity journals, and
        // the schema is where an agent's arguments are specified.
        if (!v.is_array() || v.items().size() > 32) return false;
        return std::all_of(v.items().begin(), v.items().end(),
                           [](const json::Value& s) { return s.is_string(); });
      }
      return v.is_string();
    case Kind::UInt:
      // A whole number may be held as signed or unsigned, so both types are taken: 5 passes either
      // way and -1 is refused. The type is tested before as_int reads the value.
      return v.type() == json::Type::UInt || (v.type() == json::Type::Int && v.as_int() >= 0);
    case Kind::Quality:
      return v.is_string() &&
             (v.as_string() == "fast" || v.as_string() == "balanced" || v.as_string() == "high");
    case Kind::GpuSelection:
      return v.is_object();
  }
  // Each case above returns, so this is reached only by a value outside the enum.
  return false;
}

std::unexpected<ServiceError> invalid_argument() {
  return service_fail("INVALID_ARGUMENT", "工具参数无效");
}

std::unexpected<ServiceError> unavailable() {
  return service_fail(kToolUnavailableCode, std::string(kToolUnavailable));
}

bool is_export_tool(std::string_view name) {
  return name == "start_model_export" || name == "get_model_export_status" ||
         name == "confirm_model_export" || name == "cancel_model_export";
}

}  // namespace

// Two passes are needed. The first walks the call's members and refuses unknown keys and unfit
// values; the second walks the record and finds what the call left out. A cancel_task call with
// just a valid `task_id` passes the first and fails the second for want of `run_id`.
ServiceResult<void> check_arguments(std::string_view tool, const json::Value& arguments) {
  const auto& table = records();
  auto record =
      std::find_if(table.begin(), table.end(), [&](const Record& r) { return r.tool == tool; });
  // No row means no check, even when the arguments are not an object.
  if (record == table.end()) return {};
  if (!arguments.is_object()) return invalid_argument();
  for (const auto& member : arguments.members()) {
    auto field = std::find_if(record->fields.begin(), record->fields.end(),
                              [&](const Field& f) { return f.key == member.key; });
    if (field == record->fields.end()) return invalid_argument();
    // An allowed null counts as a value that needs no type test. For a field that does not admit
    // it, as `task_id`, null falls through to fits() and is refused.
    if (member.value.is_null() && field->null_allowed) continue;
    if (!fits(*field, member.value)) return invalid_argument();
  }
  for (const auto& field : record->fields)
    if (field.required && arguments.find(field.key) == nullptr) return invalid_argument();
  return {};
}

namespace {

// Every object of an answer with its members in byte order of their keys.
ServiceResult<json::Value> ordered(ServiceResult<json::Value> answer) {
  // An error goes back untouched. Sorting in this one place lets the arms build their answers in
  // any key order.
  if (!answer) return answer;
  return pipeline::sorted_value(std::move(*answer));
}

}  // namespace

ServiceResult<json::Value> McpTools::dispatch(std::string_view name,
                                              const json::Value& arguments) const {
  return ordered(dispatch_unordered(name, arguments));
}

ServiceResult<json::Value> McpTools::dispatch_unordered(std::string_view name,
                                                        const json::Value& arguments) const {
  const auto& names = tool_names();
  // Unknown names have to stop here: check_arguments passes a tool it has no row for, and the last
  // line of this function would hand the name to task_tool.
  if (std::find(names.begin(), names.end(), name) == names.end())
    return service_fail("UNKNOWN_TOOL", "未知工具");
  if (name == "get_app_status") {
    if (!arguments.is_object() || !arguments.members().empty())
      return service_fail("INVALID_ARGUMENT", "该工具不接受参数");
    if (!tasks) return unavailable();
    return app_status(*this);
  }
  if (name == "inspect_generation_input" || name == "create_generation_task") {
    // The several-inputs road is chosen by the member's presence alone; its list is bounded.
    if (const json::Value* inputs = arguments.find("inputs")) {
      // An `inputs` of another shape is not refused at this point; the bounds are skipped and the
      // arguments go on to the tool as they came.
      const json::Value* items = inputs->is_object() ? inputs->find("items") : nullptr;
      if (items && items->is_array()) {
        // A list of exactly kMaxMaterials passes; one more is refused before any item is looked
        // at.
        if (items->items().size() > kMaxMaterials) return invalid_argument();
        // So is each image list, whether or not the client checked the schema.
        for (const json::Value& item : items->items()) {
          const json::Value* source = item.is_object() ? item.find("source") : nullptr;
          const json::Value* paths =
              source && source->is_object() ? source->find("paths") : nullptr;
          // Both bounds themselves are allowed. An item without a `source` object or a `paths`
          // array is passed over, not refused.
          if (paths && paths->is_array() &&
              (paths->items().size() < kMinListedImages ||
               paths->items().size() > kMaxListedImages))
            return invalid_argument();
        }
      }
    }
    if (!tasks) return unavailable();
    return name == "inspect_generation_input" ? intake::inspect_tool(*this, arguments)
                                              : intake::create_tool(*this, arguments);
  }
  // Taken before check_arguments because these names have no row in its table, and before the task
  // service test because they work on `jobs`, which may be null.
  if (is_export_tool(name)) return export_tool(jobs, name, arguments);
  if (auto checked = check_arguments(name, arguments); !checked)
    return std::unexpected(checked.error());
  if (!tasks) return unavailable();
  if (name == "inspect_reshoot_input") return intake::inspect_reshoot_tool(*this, arguments);
  // Whatever catalogued name was not claimed above ends here.
  return task_tool(*this, name, arguments);
}

}  // namespace tz::app::mcp
