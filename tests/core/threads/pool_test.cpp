#include "core/threads/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tz::pool {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; the pool's idle exit has no event to wait on.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingPool, ReturnsResultsAndExceptions) {
  EXPECT_EQ(spawn([] { return 6 * 7; }).get(), 42);
  auto f = spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  // A throwing plain job does not take its thread down.
  submit([] { throw 1; });
  EXPECT_EQ(spawn([] { return std::string("still here"); }).get(), "still here");
}

TEST(BlockingPool, GrowsSoJobsWaitingOnJobsDoNotDeadlock) {
  // 80 jobs that each block until all 80 run at once: needs 80 threads side by side.
  constexpr int kJobs = 80;
  std::latch all_running(kJobs);
  std::vector<std::future<void>> fs;
  for (int i = 0; i < kJobs; ++i) fs.push_back(spawn([&] { all_running.arrive_and_wait(); }));
  for (auto& f : fs) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_GE(live_threads(), static_cast<size_t>(kJobs));
  // A nested job completes while its parent waits for it.
  EXPECT_EQ(spawn([] { return spawn([] { return 5; }).get() + 1; }).get(), 6);
}

TEST(BlockingPool, ReusesIdleThreadsAndLetsThemExit) {
  set_idle_timeout(30s);
  spawn([] {}).get();
  size_t before = thread_count();
  // One job at a time: idle threads take them. A job may be queued in the moment between a
  // worker handing over its result and waiting again, which starts a thread; on a loaded machine
  // that moment is hit often, so allow many, but far fewer than one thread per job.
  for (int i = 0; i < 200; ++i) spawn([] {}).get();
  EXPECT_LT(thread_count() - before, 100u);

  set_idle_timeout(50ms);  // applies to threads already waiting too
  EXPECT_TRUE(eventually([] { return live_threads() == 0; }));
  EXPECT_EQ(spawn([] { return 1; }).get(), 1);  // a new thread starts for new work
  set_idle_timeout(10s);
}

// A forked child has none of the parent's idle workers; its own jobs still run.
TEST(BlockingPool, AForkedChildRunsItsOwnJobs) {
  ASSERT_EQ(tz::pool::spawn([] { return 1; }).get(), 1);  // leaves an idle worker in the parent
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto job = tz::pool::spawn([] { return 7; });
    _exit(job.wait_for(std::chrono::seconds(10)) == std::future_status::ready && job.get() == 7
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BlockingPool, ManyProducersEveryJobRunsOnce) {
  std::atomic<int> sum{0};
  std::vector<std::thread> producers;
  std::vector<std::future<void>> fs[4];
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 1; i <= 250; ++i) fs[p].push_back(spawn([&sum, i] { sum += i; }));
    });
  for (auto& t : producers) t.join();
  for (auto& v : fs)
    for (auto& f : v) f.get();
  EXPECT_EQ(sum.load(), 4 * 250 * 251 / 2);
}

}  // namespace
}  // namespace tz::pool
