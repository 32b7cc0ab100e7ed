// The connection's body writer: bytes reach the sink whole and in order on the writer's thread,
// the queue holds at most its bound while the sink is slow, a refusal on the writer refuses the
// later writes, and a sink dropped without finishing still gets every queued byte first.
#include "app/phone_link/transport/sink_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tz::app::phone_link {
namespace {

using namespace std::chrono_literals;

// Records what it is given; refuses from byte `refuse_at` on; its first write waits for `open`.
struct Recording {
  std::mutex mutex;
  std::condition_variable cv;
  bool gate_open = true;
  std::string bytes;
  size_t largest_write = 0;
  size_t writes = 0;
  std::thread::id writer;
  bool finished = false;
  bool destroyed = false;
  size_t bytes_at_finish = 0;
};

class RecordingSink final : public BodySink {
 public:
  RecordingSink(Recording& r, size_t refuse_at = SIZE_MAX) : r_(r), refuse_at_(refuse_at) {}
  ~RecordingSink() override {
    std::lock_guard lock(r_.mutex);
    r_.destroyed = true;
  }
  bool write(std::string_view b) override {
    std::unique_lock lock(r_.mutex);
    r_.cv.wait(lock, [&] { return r_.gate_open; });
    r_.writer = std::this_thread::get_id();
    ++r_.writes;
    r_.largest_write = std::max(r_.largest_write, b.size());
    if (r_.bytes.size() + b.size() > refuse_at_) return false;
    r_.bytes.append(b);
    return true;
  }
  HttpResponse finish(bool whole) override {
    std::lock_guard lock(r_.mutex);
    r_.finished = true;
    r_.bytes_at_finish = r_.bytes.size();
    return HttpResponse::text(whole ? 200 : 400, std::to_string(r_.bytes.size()));
  }

 private:
  Recording& r_;
  size_t refuse_at_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 255);
  return s;
}

TEST(PhoneLinkSinkWorker, BytesArriveWholeInOrderOnTheWriterBeforeFinish) {
  const std::string data = pattern(3 * 1000 * 1000 + 17);
  // Pieces smaller than a block, larger than the queue, and of odd sizes.
  for (size_t piece : {size_t{1000}, size_t{16384}, size_t{300 * 1000}, size_t{2 << 20}}) {
    Recording r;
    SinkWorker worker(256 * 1024, 64 * 1024);
    auto sink = worker.wrap(std::make_unique<RecordingSink>(r));
    for (size_t at = 0; at < data.size(); at += piece)
      ASSERT_TRUE(sink->write(std::string_view(data).substr(at, piece))) << piece;
    const HttpResponse answer = sink->finish(true);
    EXPECT_EQ(answer.status, 200);
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.bytes_at_finish, data.size()) << piece;
    EXPECT_TRUE(r.bytes == data) << piece;
    EXPECT_LE(r.largest_write, 64u * 1024) << piece;
    EXPECT_NE(r.writer, std::this_thread::get_id());
  }
}

TEST(PhoneLinkSinkWorker, TheQueueHoldsAtMostItsBoundWhileTheSinkIsSlow) {
  Recording r;
  r.gate_open = false;
  constexpr size_t kQueue = 128 * 1024, kBlock = 32 * 1024, kPiece = 4096;
  SinkWorker worker(kQueue, kBlock);
  auto sink = worker.wrap(std::make_unique<RecordingSink>(r));
  const std::string data = pattern(4 << 20);
  std::atomic<size_t> accepted{0};
  std::thread producer([&] {
    for (size_t at = 0; at < data.size(); at += kPiece)
      if (sink->write(std::string_view(data).substr(at, kPiece))) accepted += kPiece;
  });
  // The producer fills the queue and then waits; however long it is given, it gets no further
  // than the bound, a block gathering and one piece.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (accepted < kQueue && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(accepted.load(), kQueue);
  EXPECT_LE(accepted.load(), kQueue + kBlock + kPiece);
  {
    std::lock_guard lock(r.mutex);
    r.gate_open = true;
  }
  r.cv.notify_all();
  producer.join();
  EXPECT_EQ(accepted.load(), data.size());
  (void)sink->finish(true);
  EXPECT_TRUE(r.bytes == data);
}

TEST(PhoneLinkSinkWorker, ARefusalOnTheWriterRefusesTheLaterWrites) {
  Recording r;
  SinkWorker worker(64 * 1024, 16 * 1024);
  auto sink = worker.wrap(std::make_unique<RecordingSink>(r, 100 * 1024));
  const std::string data = pattern(1 << 20);
  size_t refused_at = SIZE_MAX;
  for (size_t at = 0; at < data.size(); at += 4096)
    if (!sink->write(std::string_view(data).substr(at, 4096))) {
      refused_at = at;
      break;
    }
  // The writer runs behind the reader by at most the queue and a block.
  ASSERT_NE(refused_at, SIZE_MAX);
  EXPECT_LE(refused_at, 100u * 1024 + 64 * 1024 + 16 * 1024 + 4096);
  EXPECT_FALSE(sink->write("more"));
  // The answer is still the sink's own.
  const HttpResponse answer = sink->finish(true);
  EXPECT_EQ(answer.status, 200);
  std::lock_guard lock(r.mutex);
  EXPECT_LE(r.bytes.size(), 100u * 1024);
  EXPECT_TRUE(data.starts_with(r.bytes));
}

TEST(PhoneLinkSinkWorker, ASinkDroppedWithoutFinishingGetsItsQueuedBytesFirst) {
  Recording a, b;
  SinkWorker worker(256 * 1024, 64 * 1024);
  auto first = worker.wrap(std::make_unique<RecordingSink>(a));
  auto second = worker.wrap(std::make_unique<RecordingSink>(b));
  const std::string data = pattern(1 << 20);
  // Two sinks interleaved on one writer (two HTTP/2 streams), then the first one dropped.
  for (size_t at = 0; at < data.size(); at += 10000) {
    ASSERT_TRUE(first->write(std::string_view(data).substr(at, 10000)));
    ASSERT_TRUE(second->write(std::string_view(data).substr(at, 10000)));
  }
  first.reset();
  {
    std::lock_guard lock(a.mutex);
    EXPECT_TRUE(a.destroyed);
    EXPECT_FALSE(a.finished);
    EXPECT_TRUE(a.bytes == data);
  }
  EXPECT_EQ(second->finish(false).status, 400);
  std::lock_guard lock(b.mutex);
  EXPECT_TRUE(b.bytes == data);
}

}  // namespace
}  // namespace tz::app::phone_link
