/*
 * Keeps one process-wide hook that each named job calls before its own work, so that a hook which
 * throws makes that job fail.
 */
#include "core/threads/job.h"

#include <mutex>

namespace tz::pool {

namespace {

struct Fault {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
};

Fault& fault() {
  static Fault f;
  return f;
}

}  // namespace

void set_job_fault(std::function<void(std::string_view name)> fn) {
  std::lock_guard lock(fault().mu);
  fault().fn = std::move(fn);
}

namespace detail {

void job_fault(std::string_view name) {
  std::function<void(std::string_view)> fn;
  {
    // Copied under the lock but called after it, so a hook may itself call set_job_fault.
    std::lock_guard lock(fault().mu);
    fn = fault().fn;
  }
  if (fn) fn(name);
}

}  // namespace detail

}  // namespace tz::pool
