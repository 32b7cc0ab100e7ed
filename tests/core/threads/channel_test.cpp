/*
 * Checks a bounded queue that passes values between threads: a full channel holds senders back,
 * and closing it refuses new values but lets queued ones out. Threads are parked in send or recv
 * and then released by a receive or a close, and joining them proves that they woke.
 */
#include "core/threads/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tz {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedSendBlocksUntilRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.size(), 2u);

  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.send(3);
    sent = true;
  });
  // The pause only gives the producer time to block. If it starts late, sent is still false, so a
  // slow machine cannot fail the check.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);  // still blocked: the channel is full
  // Taking 1 frees the slot that the blocked send needs; the queue then holds 2 and 3.
  EXPECT_EQ(ch.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(10ms), std::nullopt);

  Channel<int> zero(0);  // a zero capacity holds one value
  EXPECT_TRUE(zero.try_send(1));
  EXPECT_FALSE(zero.try_send(2));
}

TEST(Channel, CloseDrainsThenEndsAndWakesEveryone) {
  Channel<std::string> ch(1);
  ch.send("last");
  // The sender gets false whether close finds it waiting or it arrives afterwards.
  std::thread blocked_sender([&] { EXPECT_FALSE(ch.send("never")); });
  std::this_thread::sleep_for(20ms);
  ch.close();
  blocked_sender.join();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send("x"));
  EXPECT_FALSE(ch.try_send("x"));
  EXPECT_EQ(ch.recv(), "last");  // what was queued is still delivered
  EXPECT_EQ(ch.recv(), std::nullopt);

  Channel<int> empty(4);
  std::vector<std::thread> receivers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    receivers.emplace_back([&] {
      if (!empty.recv()) ++ended;
    });
  std::this_thread::sleep_for(20ms);
  empty.close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(empty.recv_for(1s), std::nullopt);  // closed: returns at once
}

TEST(Channel, ManyProducersAndConsumersDeliverEachValueOnce) {
  Channel<std::unique_ptr<int>> ch(3);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      while (auto v = ch.recv()) {
        sum += **v;
        ++count;
      }
    });
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_TRUE(ch.send(std::make_unique<int>(p * kPerProducer + i)));
    });
  for (auto& t : producers) t.join();
  // Closing must follow the producers' join, or their sends would fail; without it the consumers
  // would wait in recv forever.
  ch.close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The values are 0 to 7999, each sent once, so the sum is 8000 * 7999 / 2 = 31996000. It catches
  // a lost value masked by a duplicate, which the count alone would miss.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace tz
