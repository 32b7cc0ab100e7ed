#pragma once
// The form in which an error is handed to the desktop IPC layer when a command fails: an object
// {"code", "reason", "message"} for refused inputs, the display text for every other error.
#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz {

json::Value error_to_ipc(const Error& e);

}  // namespace tz
