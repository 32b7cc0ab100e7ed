/*
 * Redacts diagnostic texts and renames JSON members for answers to an agent. Error details are
 * walked in two modes: the outer walk leaves values alone until it meets a display member, and
 * below that point every string is redacted and path-like members are dropped. snake is
 * independent of this: it builds a new tree and redacts nothing.
 */
#include "app/mcp/agent_safe.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/text/redact.h"

namespace tz::app::mcp {

namespace {

// Matching is exact and case-sensitive, so a member such as "pipeline_error" would not count as a
// display field.
bool display_key(std::string_view name) {
  static constexpr std::array<std::string_view, 9> keys = {
      "text",    "title",       "label",       "detail",       "reason",
      "message", "preparation", "description", "pipelineError"};
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

void sanitize_diagnostic(json::Value& v) {
  if (v.is_string()) {
    v = json::Value(redact::sanitize(v.as_string(), {}));
  } else if (v.is_array()) {
    for (auto& item : v.items()) sanitize_diagnostic(item);
  } else if (v.is_object()) {
    // Path-like members go before the descent, whatever their value type. An array item has no
    // name and can only be redacted.
    std::erase_if(v.members(), [](const json::Member& m) { return path_like(m.key); });
    for (auto& m : v.members()) sanitize_diagnostic(m.value);
  }
}

// Outside display members, strings and path-like names stay as they are, so structured details
// remain usable.
void sanitize_display_fields(json::Value& v) {
  if (v.is_array()) {
    for (auto& item : v.items()) sanitize_display_fields(item);
  } else if (v.is_object()) {
    for (auto& m : v.members()) {
      if (display_key(m.key))
        sanitize_diagnostic(m.value);
      else
        sanitize_display_fields(m.value);
    }
  }
}

// Each ASCII capital becomes an underscore and its lower-case letter: "colmapGpuIndex" gives
// "colmap_gpu_index". Names already in snake_case come out unchanged.
std::string snake_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool path_like(std::string_view name) {
  std::string normal;
  for (char c : name) {
    if (c == '_') continue;
    normal += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (normal.size() < 4) return false;
  for (std::string_view end : {"path", "paths", "root", "roots", "directory", "directories"})
    if (normal.ends_with(end)) return true;
  return false;
}

ServiceError sanitize_service_error(ServiceError error) {
  error.message = redact::sanitize(error.message, {});
  if (error.details) sanitize_display_fields(*error.details);
  return error;
}

namespace {
// A stored document's comment block: free text keyed by language tags ("zh-CN"), not names.
constexpr std::string_view kFreeContent = "_comment";
}  // namespace

json::Value snake(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v.items()) out.push_back(snake(item));
    return out;
  }
  if (!v.is_object()) return v;
  // Converted name -> (original name, value); the original that sorts later wins.
  std::map<std::string, std::pair<std::string_view, const json::Value*>> converted;
  for (const auto& m : v.members()) {
    // "taskId" and "task_id" both convert to "task_id". As 'I' sorts before '_', the value of
    // "task_id" is kept, in whichever order the two appear.
    auto [it, inserted] = converted.try_emplace(snake_name(m.key), m.key, &m.value);
    if (!inserted && m.key > it->second.first) it->second = {m.key, &m.value};
  }
  json::Value out = json::Value::object();
  for (const auto& [name, source] : converted)
    out.set(name, name == kFreeContent ? *source.second : snake(*source.second));
  return out;
}

}  // namespace tz::app::mcp
