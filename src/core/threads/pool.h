#pragma once
// The blocking pool: one process-wide set of worker threads through which every blocking job
// (file and image I/O, hashing, SQLite, model parsing) runs. Jobs return a Job<T> handle whose
// get() blocks for the result. Code outside presets/ reaches it through spawn_pipeline_blocking,
// which carries the task's configuration into the job.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace tz::pool {

// Runs `fn` on a pool thread. The pool grows up to a fixed limit (at least 64 threads) so that a
// job waiting on another job cannot deadlock it.
void submit(std::function<void()> fn);

template <class F>
auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  submit([task] { (*task)(); });
  return fut;
}

// Whether the calling thread is one of the pool's workers (a job running now). A job that would
// wait for a further job can run that work itself instead: the pool is bounded, and workers that
// all wait for jobs queued behind them would wait for ever.
bool on_worker();

size_t thread_count();  // threads started so far (for tests)
size_t live_threads();  // threads alive now, busy or idle (for tests)

// How long an idle thread waits for work before it exits (10 seconds unless changed; for tests).
void set_idle_timeout(std::chrono::milliseconds timeout);

}  // namespace tz::pool
