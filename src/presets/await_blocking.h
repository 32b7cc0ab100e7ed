#pragma once
// The one way a step's blocking work is run and awaited: the job runs on the blocking pool with
// the caller's configuration in force (spawn_pipeline_blocking), and a job that ends without a
// result (it threw) answers through the caller's own words for that failure, so a step never
// sees an exception and its failure text has one site. Tests make a named job fail with
// pool::set_job_fault.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors/error.h"
#include "core/threads/job.h"
#include "presets/config_scope.h"

namespace tz::presets {

// `failed` takes the failure's text and gives the answer (an error of the job's result type).
template <class F, class Failed>
auto await_blocking(std::string_view name, F&& job, Failed&& failed)
    -> std::invoke_result_t<std::decay_t<F>> {
  return pool::detail::await_spawned(
      [](auto&& closure) {
        return spawn_pipeline_blocking(std::forward<decltype(closure)>(closure));
      },
      name, std::forward<F>(job), std::forward<Failed>(failed));
}

// A failed job as the plain message holding the failure's text.
inline auto failure_message() {
  return [](const std::string& why) { return fail_message(why); };
}

// A failed job as the plain message holding the failure's text after `prefix`.
inline auto failure_message(std::string prefix) {
  return
      [prefix = std::move(prefix)](const std::string& why) { return fail_message(prefix + why); };
}

template <class F>
auto await_blocking(F&& job) -> std::invoke_result_t<std::decay_t<F>> {
  return await_blocking("", std::forward<F>(job), failure_message());
}

}  // namespace tz::presets
