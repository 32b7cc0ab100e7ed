/*
 * Runs the program on the calling thread while a timer thread waits for its end or the deadline,
 * whichever comes first.
 */
#include "core/process/time_limit.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tz::process {

LimitedRun run_with_limit(const ProcessManager& manager, ProcessSpec spec, const Environment& env,
                          std::chrono::milliseconds limit, const std::function<void()>& stop) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::jthread timer([&] {
    std::unique_lock lock(m);
    if (cv.wait_until(lock, deadline, [&] { return done; })) return;
    timed_out = true;
    // Released before the callback, so the main thread can record the end while stop still runs.
    lock.unlock();
    stop();
  });
  Result<ProcessOutput> output = manager.run_with_environment(std::move(spec), env);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // The join makes timed_out final before it is read.
  timer.join();
  return LimitedRun{std::move(output), timed_out};
}

}  // namespace tz::process
