#pragma once
// ServiceError: the error value of the task, log and tool operations that front ends show. It
// carries a stable upper-snake code that programs match on, the user-facing message, the task
// and run it concerns and optional structured details. It lives in core because the input
// authorisation check (input_access.h) refuses paths with it, below the task layer.
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz {

struct ServiceError {
  std::string code;
  std::optional<InputAdmissionReason> reason;  // only from an unsupported-input library error
  std::string message;
  std::optional<std::string> task_id;  // hyphenated lower-case UUIDs
  std::optional<std::string> run_id;
  std::optional<json::Value> details;

  ServiceError() = default;
  ServiceError(std::string_view code, std::string message)
      : code(code), message(std::move(message)) {}

  // "TASK_BUSY" "已有任务正在运行" for the task holding the generation slot and its current run.
  static ServiceError task_busy(std::string task_id, std::optional<std::string> run_id);

  // The library error: "UNSUPPORTED_INPUT" with its reason, a plain message beginning
  // "INPUT_CHANGED" or "CONFIRMATION_REQUIRED" under that code with the text unchanged, and
  // "TASK_ERROR" with the display text for every other case.
  static ServiceError from_error(Error e);
  // "IO_ERROR" with the I/O error's text.
  static ServiceError from_io(const IoError& e);
  // "INVALID_DATA" with the JSON reader's or writer's text (which names line and column). A
  // library error of another kind converts as from_error does.
  static ServiceError from_json_error(Error e);

  // "{code}: {message}".
  std::string display() const;
  // {"code", "details"?, "message", "reason"?, "run_id", "task_id"}: absent ids as null, absent
  // reason and details left out, the keys of every object sorted (the details' own too).
  json::Value to_json() const;
  // The payload of a failed desktop command: the JSON form.
  json::Value to_ipc() const { return to_json(); }
  // "ServiceError { code: ..., reason: ..., message: ..., task_id: ..., run_id: ..., details: ...
  // }"
  std::string debug() const;

  bool operator==(const ServiceError&) const = default;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

inline std::unexpected<ServiceError> service_fail(std::string_view code, std::string message) {
  return std::unexpected(ServiceError(code, std::move(message)));
}

}  // namespace tz
