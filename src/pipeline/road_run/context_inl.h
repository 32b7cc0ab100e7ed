/*
 * Runs a job through await_blocking under an empty job name and turns a failure's text into a
 * plain message error.
 */
#pragma once
// The template part of context.h.
#include <string>

#include <fmt/format.h>

#include "presets/await_blocking.h"

namespace tz::pipeline {

template <class F>
auto run_blocking(std::string_view job_failure, F&& job) -> std::invoke_result_t<std::decay_t<F>> {
  return presets::await_blocking("", std::forward<F>(job),
                                 [job_failure = std::string(job_failure)](const std::string& why) {
                                   // The template is a run-time value, which fmt accepts only
                                   // through fmt::runtime.
                                   return fail_message(fmt::format(fmt::runtime(job_failure), why));
                                 });
}

}  // namespace tz::pipeline
