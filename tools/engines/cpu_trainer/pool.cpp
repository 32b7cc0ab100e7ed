/*
 * Runs a loop body over a number of items on a fixed set of threads, the caller included, and
 * returns once all items are done. A run publishes its job under the mutex and raises a generation
 * number; each worker compares that with the last one it served, takes its share and counts itself
 * off to wake the caller. There is a single job slot, so two runs must not overlap.
 */
#include "cpu_trainer/pool.h"

#include <algorithm>

namespace tz::trainer {

ThreadPool::ThreadPool(unsigned threads) : size_(std::max(1u, threads)) {
  for (unsigned w = 1; w < size_; ++w) threads_.emplace_back([this, w] { work(w); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::work(unsigned worker) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned, size_t)>* job;
    const std::function<void(size_t)>* dynamic;
    size_t count;
    {
      std::unique_lock lock(mu_);
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
      dynamic = dynamic_job_;
      count = count_;
    }
    if (dynamic)
      for (size_t i = next_++; i < count; i = next_++) (*dynamic)(i);
    else
      for (size_t i = worker; i < count; i += size_) (*job)(worker, i);
    {
      std::lock_guard lock(mu_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

void ThreadPool::run(size_t count, const std::function<void(unsigned, size_t)>& fn) {
  if (size_ == 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) fn(0, i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = &fn;
    dynamic_job_ = nullptr;
    count_ = count;
    // Workers that get no items count themselves off too, so none of them can miss a generation.
    pending_ = size_ - 1;
    ++generation_;
  }
  start_.notify_all();
  for (size_t i = 0; i < count; i += size_) fn(0, i);
  std::unique_lock lock(mu_);
  // The job is kept as a bare pointer to fn, so returning before the workers finish would leave
  // them calling an object that may be gone.
  done_.wait(lock, [&] { return pending_ == 0; });
}

void ThreadPool::run_dynamic(size_t count, const std::function<void(size_t)>& fn) {
  if (size_ == 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = nullptr;
    dynamic_job_ = &fn;
    count_ = count;
    next_ = 0;
    pending_ = size_ - 1;
    ++generation_;
  }
  start_.notify_all();
  for (size_t i = next_++; i < count; i = next_++) fn(i);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return pending_ == 0; });
}

void ThreadPool::ranges(size_t n, const std::function<void(unsigned, size_t, size_t)>& fn) {
  const size_t parts = std::min<size_t>(size_, std::max<size_t>(1, n));
  // Ten items in four parts give 0-2, 2-5, 5-7 and 7-10, ends exclusive. With n = 0, fn is still
  // called once with an empty range.
  run(parts, [&](unsigned w, size_t p) { fn(w, n * p / parts, n * (p + 1) / parts); });
}

}  // namespace tz::trainer
