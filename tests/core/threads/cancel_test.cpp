#include "core/threads/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tz {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, FlowsFromParentToChildrenOnly) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
  EXPECT_TRUE(root.child().cancelled());  // a child of a cancelled token starts cancelled
  EXPECT_TRUE(root == CancellationToken(root));
  EXPECT_FALSE(root == sibling);
}

TEST(Cancellation, CallbacksRunOnceAndRegistrationsRemoveThem) {
  CancellationToken root;
  CancellationToken child = root.child();
  int a = 0, b = 0, c = 0;
  auto ra = child.on_cancel([&] { ++a; });
  {
    auto rb = child.on_cancel([&] { ++b; });
  }  // removed before the cancel
  CancellationToken::Registration moved;
  {
    auto rc = root.on_cancel([&] { ++c; });
    moved = std::move(rc);  // the moved-to registration keeps the callback alive
  }
  root.cancel();
  root.cancel();
  child.cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 1);

  int late = 0;
  auto rl = root.on_cancel([&] { ++late; });  // runs at once on a cancelled token
  EXPECT_EQ(late, 1);

  // Assigning over a registration removes the callback it held.
  CancellationToken t;
  int first = 0, second = 0;
  auto r = t.on_cancel([&] { ++first; });
  r = t.on_cancel([&] { ++second; });
  t.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Cancellation, CallbackMayCancelAndRegisterReentrantly) {
  CancellationToken t;
  CancellationToken other;
  int inner = 0;
  CancellationToken::Registration nested;
  auto r = t.on_cancel([&] {
    t.cancel();  // already cancelling: nothing happens
    other.cancel();
    nested = t.on_cancel([&] { ++inner; });
  });
  t.cancel();
  EXPECT_TRUE(other.cancelled());
  EXPECT_EQ(inner, 1);
}

TEST(Cancellation, WaitForTimesOutOrWakesOnCancel) {
  CancellationToken root;
  CancellationToken child = root.child();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.wait_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  EXPECT_TRUE(child.wait_for(20s));
  child.wait();
  canceller.join();
  EXPECT_TRUE(child.wait_for(0ms));
}

TEST(Cancellation, DroppingARegistrationWaitsForItsRunningCallback) {
  // A callback that is running on the cancelling thread must finish before its registration's
  // destructor returns, or the callback could outlive what it captured.
  for (int round = 0; round < 5; ++round) {
    CancellationToken t;
    std::atomic<bool> started{false}, finished{false};
    auto reg = std::make_unique<CancellationToken::Registration>(t.on_cancel([&] {
      started = true;
      std::this_thread::sleep_for(30ms);
      finished = true;
    }));
    std::thread canceller([&] { t.cancel(); });
    while (!started) std::this_thread::yield();
    reg.reset();
    EXPECT_TRUE(finished);
    canceller.join();
  }
  // Dropping a registration inside its own callback does not wait for itself.
  CancellationToken t;
  std::unique_ptr<CancellationToken::Registration> self;
  self = std::make_unique<CancellationToken::Registration>(t.on_cancel([&] { self.reset(); }));
  t.cancel();
  EXPECT_EQ(self, nullptr);
}

TEST(Cancellation, ManyThreadsCancelAndRegisterConcurrently) {
  for (int round = 0; round < 20; ++round) {
    CancellationToken root;
    std::atomic<int> fired{0};
    std::vector<std::thread> ts;
    std::vector<CancellationToken> kids;
    for (int i = 0; i < 8; ++i) kids.push_back(root.child());
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        auto r = kids[i].on_cancel([&] { ++fired; });
        if (i % 2) root.cancel();
        kids[i].wait();
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(fired.load(), 8);
  }
}

}  // namespace
}  // namespace tz
