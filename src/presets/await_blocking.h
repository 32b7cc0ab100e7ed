#pragma once
// One blocking job of a pipeline step, awaited: the job runs on the blocking pool with the
// task's configuration, and a job that throws comes back as the plain-message error holding the
// failure's text, so a step never sees an exception.
#include <exception>
#include <string>
#include <type_traits>

#include "core/errors/error.h"
#include "presets/config_scope.h"

namespace tz::presets {

template <class F>
auto await_blocking(F&& job) -> std::invoke_result_t<std::decay_t<F>> {
  try {
    return spawn_pipeline_blocking(std::forward<F>(job)).get();
  } catch (const std::exception& e) {
    return fail_message(e.what());
  } catch (...) {
    return fail_message("blocking job failed");
  }
}

}  // namespace tz::presets
