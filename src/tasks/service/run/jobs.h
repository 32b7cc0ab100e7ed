#pragma once
// Helpers shared by the task operations: running an operation as a job of its own that the
// caller waits for, and the error conversions they use.
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/text/time.h"
#include "core/threads/job.h"

namespace tz::tasks {

// Runs `fn` on the blocking pool and waits for it, so that a caller that goes away never cuts the
// operation short. A job that ends by throwing gives `failure_code` with the exception's text.
template <class F>
auto run_as_job(std::string_view failure_code, F&& fn) -> decltype(fn()) {
  return pool::await_job("", std::forward<F>(fn),
                         [code = std::string(failure_code)](const std::string& why) {
                           return std::unexpected(ServiceError(code, why));
                         });
}

// The library error as a service error: the I/O case as "IO_ERROR", the rest as from_error does.
ServiceError service_error_of(Error e);

inline timefmt::SystemTime now_utc() {
  return std::chrono::system_clock::now();
}

}  // namespace tz::tasks
