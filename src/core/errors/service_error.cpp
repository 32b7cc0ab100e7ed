/*
 * Builds service errors from other error types and writes them as JSON or debug text. The from_
 * functions choose a stable code and keep the original text as message; from_json_error() handles
 * JSON errors itself and passes the rest to from_error(). to_json() orders nested details with
 * sorted() before adding them.
 */
#include "core/errors/service_error.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/errors/debug_form.h"

namespace tz {

namespace {

bool begins_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

json::Value id_or_null(const std::optional<std::string>& id) {
  return id ? json::Value(*id) : json::Value();
}

// The payload is a document tree: every object in it, the details' own included, lists its
// members in byte order of their keys.
json::Value sorted(json::Value v) {
  if (v.is_object()) {
    for (json::Member& m : v.members()) m.value = sorted(std::move(m.value));
    // Children are already sorted at this point. Array elements are sorted inside but keep their
    // positions, since their order carries meaning.
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  } else if (v.is_array()) {
    for (json::Value& item : v.items()) item = sorted(std::move(item));
  }
  return v;
}

}  // namespace

ServiceError ServiceError::task_busy(std::string task_id, std::optional<std::string> run_id) {
  ServiceError e("TASK_BUSY", "已有任务正在运行");
  e.task_id = std::move(task_id);
  e.run_id = std::move(run_id);
  return e;
}

// An admission reason is looked for first; then a message's prefix can choose the code.
// "INPUT_CHANGED: a.mp4" gets that code and keeps its whole text, while other errors become
// TASK_ERROR.
ServiceError ServiceError::from_error(Error e) {
  if (const InputAdmissionReason* r = e.admission_reason()) {
    ServiceError out("UNSUPPORTED_INPUT", e.display());
    out.reason = *r;
    return out;
  }
  if (e.is(Error::Kind::Message)) {
    const std::string& text = *e.text();
    if (begins_with(text, "INPUT_CHANGED")) return ServiceError("INPUT_CHANGED", text);
    if (begins_with(text, "CONFIRMATION_REQUIRED"))
      return ServiceError("CONFIRMATION_REQUIRED", text);
  }
  return ServiceError("TASK_ERROR", e.display());
}

ServiceError ServiceError::from_io(const IoError& e) {
  return ServiceError("IO_ERROR", e.display());
}

ServiceError ServiceError::from_json_error(Error e) {
  if (e.is(Error::Kind::Json)) return ServiceError("INVALID_DATA", *e.text());
  return from_error(std::move(e));
}

std::string ServiceError::display() const {
  return code + ": " + message;
}

// Missing details or reason are left out, but missing ids are written as null. The set() calls are
// themselves in key order, so a new member belongs at its sorted place.
json::Value ServiceError::to_json() const {
  json::Value v = json::Value::object();
  v.set("code", code);
  if (details) v.set("details", sorted(*details));
  v.set("message", message);
  if (reason) v.set("reason", to_json_string(*reason));
  v.set("run_id", id_or_null(run_id));
  v.set("task_id", id_or_null(task_id));
  return v;
}

std::string ServiceError::debug() const {
  const std::string r = reason ? fmt::format("Some({})", debug_name(*reason)) : "None";
  const std::string d = details ? fmt::format("Some({})", details->dump()) : "None";
  return fmt::format(
      "ServiceError {{ code: {}, reason: {}, message: {}, task_id: {}, run_id: {}, details: {} }}",
      debug_form::str(code), r, debug_form::str(message), debug_form::value(task_id),
      debug_form::value(run_id), d);
}

}  // namespace tz
