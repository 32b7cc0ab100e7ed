#pragma once
// A run with a time limit that ends the program the way a cancellation does: when the run has not
// ended `limit` after its start, `stop` is called (it cancels the run's token or its manager, so
// the process group gets SIGTERM, then SIGKILL 3 s later), and the run is awaited to its end.
#include <chrono>
#include <functional>

#include "core/errors/error.h"
#include "core/process/process.h"

namespace tz::process {

struct LimitedRun {
  Result<ProcessOutput> output;
  bool timed_out = false;  // the limit passed first; the output is then to be discarded
};

LimitedRun run_with_limit(const ProcessManager& manager, ProcessSpec spec, const Environment& env,
                          std::chrono::milliseconds limit, const std::function<void()>& stop);

}  // namespace tz::process
