/*
 * Gives the caller two JSON shapes: an object when the error carries an admission reason,
 * otherwise a bare string.
 */
#include "core/errors/error_ipc.h"

namespace tz {

json::Value error_to_ipc(const Error& e) {
  if (const InputAdmissionReason* r = e.admission_reason()) {
    json::Value v = json::Value::object();
    v.set("code", "UNSUPPORTED_INPUT");
    v.set("reason", to_json_string(*r));
    v.set("message", display_text(*r));
    return v;
  }
  return json::Value(e.display());
}

}  // namespace tz
