#pragma once
// A fixed set of worker threads for the trainer's passes. Work is handed out statically (item i
// goes to worker i mod size), so that which worker adds which partial sum never depends on timing
// and a run with a fixed thread count is repeatable bit for bit.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tz::trainer {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return size_; }
  // Calls fn(worker, item) for every item in [0, count); the caller's thread is worker 0.
  void run(size_t count, const std::function<void(unsigned, size_t)>& fn);
  // Calls fn(item) for every item in [0, count), handed to whichever worker is free: for work of
  // uneven size whose results do not depend on the worker that did it.
  void run_dynamic(size_t count, const std::function<void(size_t)>& fn);
  // Splits [0, n) into contiguous ranges, one per worker: fn(worker, begin, end).
  void ranges(size_t n, const std::function<void(unsigned, size_t, size_t)>& fn);

 private:
  void work(unsigned worker);
  unsigned size_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::function<void(unsigned, size_t)>* job_ = nullptr;
  size_t count_ = 0;
  const std::function<void(size_t)>* dynamic_job_ = nullptr;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool stop_ = false;
};

}  // namespace tz::trainer
