#pragma once
// A blocking job whose own failure is an answer. `await_job` runs a job on the blocking pool and
// waits for it; a job that ends without a result (it threw) answers through `failed`, given the
// failure's text, so that the caller's own words name what stopped instead of a generic failure
// of the command around it. Tests make a named job fail with `set_job_fault`.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/threads/pool.h"

namespace tz::pool {

// For tests: called on the worker at the start of every named job; it may throw to make that
// job fail. An empty function (the default) lets every job run.
void set_job_fault(std::function<void(std::string_view name)> fault);

namespace detail {
void job_fault(std::string_view name);

// Runs `fn` as a job named `name` through `spawn_job` (a spawner of the blocking pool: `spawn`,
// or one that carries more into the job) and waits for it; a job that throws answers through
// `failed`, given the failure's text.
template <class Spawn, class F, class Failed>
auto await_spawned(Spawn&& spawn_job, std::string_view name, F&& fn, Failed&& failed)
    -> std::invoke_result_t<std::decay_t<F>> {
  auto job = spawn_job([name = std::string(name), fn = std::forward<F>(fn)]() mutable {
    job_fault(name);
    return fn();
  });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return failed(std::string(e.what()));
  } catch (...) {
    return failed(std::string("unknown exception"));
  }
}
}  // namespace detail

// A job straight on the pool, for work that carries no pipeline configuration. Everything else
// goes through presets::await_blocking.
template <class F, class Failed>
auto await_job(std::string_view name, F&& fn, Failed&& failed)
    -> std::invoke_result_t<std::decay_t<F>> {
  return detail::await_spawned([](auto&& job) { return spawn(std::forward<decltype(job)>(job)); },
                               name, std::forward<F>(fn), std::forward<Failed>(failed));
}

}  // namespace tz::pool
