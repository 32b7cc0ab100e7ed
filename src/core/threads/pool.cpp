#include "core/threads/pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace tz::pool {

namespace {

// Enough threads that jobs waiting on other jobs do not run out of them, and a ceiling so that a
// burst of work cannot exhaust the process.
constexpr size_t kMaxThreads = 512;

struct Pool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  size_t live = 0;     // threads alive
  size_t idle = 0;     // threads waiting for a job
  size_t started = 0;  // threads ever started
  std::chrono::milliseconds idle_timeout{10'000};
};

// Never destroyed: detached workers may still wait on it while the process exits.
std::atomic<Pool*> current{nullptr};

thread_local bool is_worker = false;

// A forked child has none of its parent's workers (and may have copied the pool's lock held):
// it starts with a pool of its own, so that a child that goes on running our code can still
// hand it blocking jobs.
void fresh_pool_in_child() {
  current.store(new Pool, std::memory_order_relaxed);
}

Pool& pool() {
  static const bool installed = [] {
    current.store(new Pool);
    ::pthread_atfork(nullptr, nullptr, fresh_pool_in_child);
    return true;
  }();
  (void)installed;
  return *current.load();
}

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blocking pool: a job threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "blocking pool: a job threw an unknown exception\n");
  }
}

void worker() {
  is_worker = true;
  Pool& p = pool();
  std::unique_lock lk(p.mu);
  for (;;) {
    if (p.jobs.empty()) {
      ++p.idle;
      // Each wake-up restarts the wait with the current timeout, so a changed timeout applies
      // to threads that are already idle.
      bool timed_out = false;
      while (p.jobs.empty() && !timed_out)
        timed_out = p.work.wait_for(lk, p.idle_timeout) == std::cv_status::timeout;
      --p.idle;
      if (p.jobs.empty()) {
        --p.live;
        return;
      }
    }
    std::function<void()> job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lk.unlock();
    run_job(job);
    job = nullptr;  // release captured state before waiting again
    lk.lock();
  }
}

}  // namespace

void submit(std::function<void()> fn) {
  Pool& p = pool();
  std::unique_lock lk(p.mu);
  p.jobs.push_back(std::move(fn));
  // Each idle thread takes one queued job; start a thread when the queue outnumbers them.
  if (p.jobs.size() <= p.idle || p.live >= kMaxThreads) {
    p.work.notify_one();
    return;
  }
  try {
    std::thread(worker).detach();
    ++p.live;
    ++p.started;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
    if (p.live == 0) {
      // Nobody would ever take the job: run it here rather than lose it.
      std::function<void()> job = std::move(p.jobs.back());
      p.jobs.pop_back();
      lk.unlock();
      run_job(job);
      return;
    }
    p.work.notify_one();
  }
}

bool on_worker() {
  return is_worker;
}

size_t thread_count() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  return p.started;
}

size_t live_threads() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  return p.live;
}

void set_idle_timeout(std::chrono::milliseconds timeout) {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  p.idle_timeout = timeout;
  p.work.notify_all();
}

}  // namespace tz::pool
