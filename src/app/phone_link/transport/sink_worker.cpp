/*
 * Moves the writes of body sinks onto one thread through a bounded queue of byte blocks. A wrapped
 * sink pushes its bytes into the queue, run() takes blocks off the front and writes them in order,
 * and drain() holds the caller until that sink has none left. One mutex guards the queue and the
 * byte count, and one condition variable signals new work, freed room and finished writes.
 */
#include "app/phone_link/transport/sink_worker.h"

#include <algorithm>
#include <system_error>

namespace tz::app::phone_link {

struct SinkWorker::Target {
  std::unique_ptr<BodySink> sink;
  size_t outstanding = 0;  // its jobs queued or being written
  bool refused = false;    // its sink refused a write; later bytes are dropped
};

class QueuedSink final : public BodySink {
 public:
  QueuedSink(SinkWorker& worker, std::unique_ptr<BodySink> sink) : worker_(worker) {
    target_.sink = std::move(sink);
  }
  // Queued jobs hold a raw pointer to target_, so none may be left when it is destroyed.
  ~QueuedSink() override { worker_.drain(target_); }

  bool write(std::string_view bytes) override { return worker_.push(target_, bytes); }
  HttpResponse finish(bool whole) override {
    // Once drained, the writer is no longer inside the sink, so finish() has it to itself.
    worker_.drain(target_);
    return target_.sink->finish(whole);
  }

 private:
  SinkWorker& worker_;
  SinkWorker::Target target_;
};

SinkWorker::SinkWorker(size_t queue_bytes, size_t block_bytes)
    : queue_bytes_(std::max<size_t>(queue_bytes, 1)),
      block_bytes_(std::max<size_t>(block_bytes, 1)) {}

SinkWorker::~SinkWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<BodySink> SinkWorker::wrap(std::unique_ptr<BodySink> sink) {
  return std::make_unique<QueuedSink>(*this, std::move(sink));
}

bool SinkWorker::push(Target& target, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (inline_) {
    // No writer thread could be started: the bytes are written as they come.
    lock.unlock();
    if (target.refused) return false;
    bool ok = false;
    try {
      ok = target.sink->write(bytes);
    } catch (...) {
    }
    target.refused = !ok;
    return ok;
  }
  while (!bytes.empty()) {
    if (target.refused) return false;
    // Gather into the last job while it is this target's and the writer has not taken it.
    if (queue_.empty() || queue_.back().target != &target ||
        queue_.back().bytes.size() >= block_bytes_) {
      // Room is checked per block, not per byte: with the defaults, 1048575 queued bytes still
      // admit a block of 262144.
      changed_.wait(lock, [&] { return queued_ < queue_bytes_ || target.refused; });
      if (target.refused) return false;
      queue_.push_back({&target, {}});
      queue_.back().bytes.reserve(block_bytes_);
      ++target.outstanding;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // The empty job must go first, or drain() would wait forever for a write that no thread
          // does.
          queue_.pop_back();
          --target.outstanding;
          inline_ = true;
          lock.unlock();
          return push(target, bytes);
        }
      }
      changed_.notify_all();
    }
    std::string& job = queue_.back().bytes;
    const size_t n = std::min(bytes.size(), block_bytes_ - std::min(block_bytes_, job.size()));
    job.append(bytes.data(), n);
    queued_ += n;
    bytes.remove_prefix(n);
  }
  return true;
}

void SinkWorker::drain(Target& target) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return target.outstanding == 0; });
}

void SinkWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    // Stopping ends the loop only once the queue is empty, so bytes already queued are still
    // written.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    Target& target = *job.target;
    bool ok = !target.refused;
    if (ok) {
      // Unlocked during the write, so that the connection thread can queue more meanwhile.
      lock.unlock();
      try {
        ok = target.sink->write(job.bytes);
      } catch (...) {
        ok = false;
      }
      lock.lock();
    }
    if (!ok) target.refused = true;
    // Bytes count until their write ends, so the block being written still takes up room.
    queued_ -= job.bytes.size();
    --target.outstanding;
    changed_.notify_all();
  }
}

}  // namespace tz::app::phone_link
