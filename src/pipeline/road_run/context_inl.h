#pragma once
// The template part of context.h.
#include <exception>
#include <string>

#include <fmt/format.h>

#include "presets/config_scope.h"

namespace tz::pipeline {

template <class F>
auto run_blocking(std::string_view job_failure, F&& job) -> std::invoke_result_t<std::decay_t<F>> {
  auto future = presets::spawn_pipeline_blocking(std::forward<F>(job));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail_message(fmt::format(fmt::runtime(job_failure), e.what()));
  } catch (...) {
    return fail_message(fmt::format(fmt::runtime(job_failure), "unknown failure"));
  }
}

}  // namespace tz::pipeline
