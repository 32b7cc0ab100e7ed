#pragma once
// A connection's body writer: the writes of its request-body sinks run on a thread of its own,
// so that reading and decrypting the next bytes overlaps hashing and writing the last ones.
// The bytes wait in a bounded queue (the connection thread waits while it is full), a sink's
// finish waits until its queued bytes are written and then runs on the caller's thread, and a
// sink that refuses bytes on the writer refuses its later writes. The thread starts with the
// first queued bytes; when none can be started, the writes run on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/phone_link/transport/http.h"

namespace tz::app::phone_link {

class SinkWorker {
 public:
  // `queue_bytes`: how many bytes may wait for the writer; `block_bytes`: the size of one write
  // handed to a sink (smaller writes are gathered up to it).
  explicit SinkWorker(size_t queue_bytes = 1 << 20, size_t block_bytes = 256 * 1024);
  ~SinkWorker();
  SinkWorker(const SinkWorker&) = delete;
  SinkWorker& operator=(const SinkWorker&) = delete;

  // The sink whose writes go through this worker; it must not outlive the worker.
  std::unique_ptr<BodySink> wrap(std::unique_ptr<BodySink> sink);

  struct Target;

 private:
  friend class QueuedSink;
  struct Job {
    Target* target;
    std::string bytes;
  };
  // Queues the bytes for the target; false when the target has refused.
  bool push(Target& target, std::string_view bytes);
  // Waits until every queued byte of the target is written.
  void drain(Target& target);
  void run();

  const size_t queue_bytes_;
  const size_t block_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  size_t queued_ = 0;  // bytes in `queue_`
  bool stopping_ = false;
  bool inline_ = false;  // no thread could be started: writes run on the caller's thread
  std::thread thread_;
};

}  // namespace tz::app::phone_link
