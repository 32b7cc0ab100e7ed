/*
 * Checks resource sampling from the bottom up: the pure helpers for parsing, tick times and CPU
 * share, then the collector, the GPU tool query and its lookup, and last the background task that
 * joins them and reports through a callback. The GPU tool override, the environment variables and
 * the job fault hook are shared by the whole process, so tests that set them put them back before
 * the next test runs. Callbacks count into atomics or take a mutex, because samples arrive while
 * the test thread is busy elsewhere.
 */
#include "core/process/sampler.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "core/threads/job.h"

namespace tz::process::resources {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Stands in for the GPU tool. FAKE_NVIDIA_SMI_MODE picks its behaviour, so the variable has to be
// set before the query starts the script.
const stdfs::path kFake = stdfs::path(TZ_SOURCE_DIR) / "tests/fixtures/process/fake-nvidia-smi.sh";

TEST(Sampler, ParseGpus) {
  auto one = parse_gpus("GPU-abc, NVIDIA GeForce RTX 4080, 37, 1024, 16376\n");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (GpuResources{"GPU-abc", "NVIDIA GeForce RTX 4080", 37.0f, 1024, 16376}));

  // The first field is the id and the last three are figures; whatever lies between is the name.
  // Here seven fields leave a, b and c, which are trimmed and joined again as "a, b, c". Blank
  // lines and carriage returns around the row are dropped.
  auto seven = parse_gpus("\r\n  GPU-x ,a,b , c,5,10,20\r\n\n");
  ASSERT_TRUE(seven);
  EXPECT_EQ((*seven)[0], (GpuResources{"GPU-x", "a, b, c", 5.0f, 10, 20}));

  auto marks = parse_gpus(
      "GPU-1, T4, [N/A], [Not Supported], +15360\nGPU-2, T4, 150, 18446744073709551616, x");
  // An unusable figure becomes nullopt and its row survives. That covers the bracketed marks, 150
  // as a percentage above 100, 18446744073709551616, which is one more than 64 unsigned bits can
  // hold, and plain text. A leading plus sign is accepted.
  ASSERT_TRUE(marks);
  EXPECT_EQ((*marks)[0], (GpuResources{"GPU-1", "T4", std::nullopt, std::nullopt, 15360}));
  EXPECT_EQ((*marks)[1], (GpuResources{"GPU-2", "T4", std::nullopt, std::nullopt, std::nullopt}));
  // Common float parsers accept "nan", and a NaN slips through range checks written as simple
  // comparisons, so it has its own case.
  auto nan = parse_gpus("GPU-1, T4, nan, 1, 2");
  ASSERT_TRUE(nan);
  EXPECT_EQ((*nan)[0].utilization_percent, std::nullopt);

  // Parsing is all or nothing across rows: the third text has a good first row, yet the stray
  // message after it voids the whole result. An id with a lowercase prefix or a row of four fields
  // does the same.
  for (const char* bad : {"", "\n \n", "GPU-1, T4, 1, 2, 3\nNo devices were found",
                          "gpu-1, T4, 1, 2, 3", "GPU-1, T4, 1, 2"})
    EXPECT_EQ(parse_gpus(bad), std::nullopt) << bad;
}

TEST(Sampler, MissedTicksAreSkipped) {
  // Starts an hour past the clock's epoch. The arguments of next_tick are the tick that was due,
  // the present time and the period.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // On time: the next tick one period later.
  EXPECT_EQ(next_tick(t0, t0, 2s), t0 + 2s);
  // A pass of 5 s after the first tick: the due tick (2 s) fires at 5 s, the next at 6 s.
  EXPECT_EQ(next_tick(t0 + 2s, t0 + 5s, 2s), t0 + 6s);
  // Ticks stay on the grid of the first one: finishing at 6.5 s leads to 8 s, not to 8.5 s, so
  // small delays do not add up.
  EXPECT_EQ(next_tick(t0 + 6s, t0 + 6500ms, 2s), t0 + 8s);
}

TEST(Sampler, CpuShareIsClamped) {
  // The input counts one full CPU as 100, so 200 spread over 4 CPUs is 50 percent of the machine.
  // The next case gives 225 before it is capped at 100.
  EXPECT_FLOAT_EQ(machine_cpu_percent(200.0f, 4), 50.0f);
  EXPECT_FLOAT_EQ(machine_cpu_percent(900.0f, 4), 100.0f);
  EXPECT_FLOAT_EQ(machine_cpu_percent(-1.0f, 4), 0.0f);
  // A CPU count of zero is treated as one, which avoids a division by zero.
  EXPECT_FLOAT_EQ(machine_cpu_percent(50.0f, 0), 50.0f);
}

TEST(Sampler, CollectorFiguresAndMissingProcess) {
  Collector self(static_cast<uint32_t>(::getpid()));
  EXPECT_GE(self.logical_cpus(), 1u);
  auto first = self.sample();
  // CPU use is a difference between two readings, so the first sample has nothing to compare with,
  // while memory is known at once.
  EXPECT_EQ(first.cpu_percent, std::nullopt);
  ASSERT_TRUE(first.memory_bytes);
  EXPECT_GT(*first.memory_bytes, 1u << 20);
  // The collector by itself runs no GPU query and reports this status; the task reports
  // "unsupported" when it finds no tool.
  EXPECT_EQ(first.gpu_status, "unavailable");
  EXPECT_TRUE(first.sampled_at.ends_with("Z"));
  auto second = self.sample();
  EXPECT_TRUE(second.cpu_percent);

  // A pid that does not exist: no figures, and still no CPU figure the time after.
  Collector gone(4194000);
  auto s = gone.sample();
  EXPECT_EQ(s.process_id, 4194000u);
  EXPECT_EQ(s.cpu_percent, std::nullopt);
  EXPECT_EQ(s.memory_bytes, std::nullopt);
  EXPECT_EQ(gone.sample().cpu_percent, std::nullopt);
}

TEST(Sampler, BusyChildShowsCpuUse) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Volatile makes the additions observable, so the loop cannot be optimised away. The child has
    // no exit of its own and runs until it is killed.
    volatile uint64_t spins = 0;
    for (;;) spins = spins + 1;
  }
  Collector c(static_cast<uint32_t>(child));
  // Sets the baseline for the CPU figure; the second sample then covers the 400 ms of spinning in
  // between.
  c.sample();
  std::this_thread::sleep_for(400ms);
  auto s = c.sample();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The checks come after the kill and the wait, so a failed assertion cannot leave the child
  // spinning or unreaped.
  ASSERT_TRUE(s.cpu_percent);
  // With 4 CPUs this is 25, and figures above 2.5 and up to 37.5 pass. On a single CPU the upper
  // bound would be 150, hence the cap at 100.
  const float expected = 100.0f / static_cast<float>(c.logical_cpus());
  // At most one CPU's share; on a loaded machine the child may get much less than one CPU.
  EXPECT_GT(*s.cpu_percent, expected * 0.1f);
  EXPECT_LE(*s.cpu_percent, std::min(100.0f, expected * 1.5f));
}

TEST(Sampler, GpuQueryThroughTheStandIn) {
  struct Case {
    const char* mode;
    bool rows;
  };
  // A failing exit and unreadable output look the same to the caller: both give no value.
  for (const auto& c : {Case{"rows", true}, Case{"fail", false}, Case{"junk", false}}) {
    ::setenv("FAKE_NVIDIA_SMI_MODE", c.mode, 1);
    auto r = query_gpus(kFake);
    EXPECT_EQ(r.has_value(), c.rows) << c.mode;
    if (r) {
      EXPECT_EQ(r->size(), 2u);
    }
  }
  // A hung tool is killed at the limit.
  ::setenv("FAKE_NVIDIA_SMI_MODE", "hang", 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(query_gpus(kFake, 300ms), std::nullopt);
  // The margin over the 300 ms limit leaves time to start and kill the script on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::unsetenv("FAKE_NVIDIA_SMI_MODE");
  EXPECT_EQ(query_gpus("/nonexistent/nvidia-smi"), std::nullopt);
}

TEST(Sampler, ToolLookup) {
  set_gpu_tool_override(kFake);
  EXPECT_EQ(find_gpu_tool(), kFake);
  set_gpu_tool_override(stdfs::path("/nonexistent/nvidia-smi"));
  // A missing override path is not replaced by a PATH search, which lets other tests switch the
  // GPU query off on any machine.
  EXPECT_EQ(find_gpu_tool(), std::nullopt);
  set_gpu_tool_override(std::nullopt);
  // Without an override: the GPU probe's lookup, the first absolute PATH entry holding a regular
  // file (executable or not: starting it tells), and nothing at all when PATH is unset (no
  // default search path).
  char tmpl[] = "/tmp/tz-sampler-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  const stdfs::path dir = ::mkdtemp(tmpl);
  stdfs::create_directories(dir / "a" / "nvidia-smi");  // a folder does not count
  stdfs::create_directories(dir / "b");
  stdfs::copy_file(kFake, dir / "b" / "nvidia-smi");
  stdfs::permissions(dir / "b" / "nvidia-smi", stdfs::perms(0644));
  const char* saved = std::getenv("PATH");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", ("rel::" + (dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  // The relative entry "rel" and the empty entry after it are left out. The folder in "a" is still
  // a candidate, as it is find_gpu_tool that checks for a regular file.
  EXPECT_EQ(nvidia_smi_candidates(),
            (std::vector<stdfs::path>{dir / "a" / "nvidia-smi", dir / "b" / "nvidia-smi"}));
  EXPECT_EQ(find_gpu_tool(), dir / "b" / "nvidia-smi");
  ::unsetenv("PATH");
  EXPECT_TRUE(nvidia_smi_candidates().empty());
  EXPECT_EQ(find_gpu_tool(), std::nullopt);
  if (saved) ::setenv("PATH", old_path.c_str(), 1);
  stdfs::remove_all(dir);
}

TEST(Sampler, TaskSamplesUntilStopped) {
  set_gpu_tool_override(stdfs::path("/nonexistent/nvidia-smi"));
  std::mutex mu;
  std::vector<ProcessResources> got;
  auto task = SamplingTask::spawn(
      static_cast<uint32_t>(::getpid()),
      [&](const ProcessUpdate& u) {
        std::lock_guard lk(mu);
        // std::get throws if the update holds another kind of event, so this also requires that
        // resource updates are what the task sends.
        got.push_back(std::get<ProcessUpdate::Resources>(u.event).sample);
      },
      SamplerOptions{100ms, 100ms});
  std::this_thread::sleep_for(350ms);
  task.stop();
  set_gpu_tool_override(std::nullopt);
  std::lock_guard lk(mu);
  const size_t n = got.size();
  // At 100 ms apart, samples fall near 0, 100, 200 and 300 ms, about four in all; the wide range
  // allows for scheduling delays.
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 6u);
  EXPECT_EQ(got[0].gpu_status, "unsupported");
  EXPECT_TRUE(got[0].gpus.empty());
  EXPECT_EQ(got[0].cpu_percent, std::nullopt);
  EXPECT_TRUE(got[1].cpu_percent);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(got.size(), n);  // nothing after stop()
}

TEST(Sampler, StopAbandonsAHungGpuQuery) {
  set_gpu_tool_override(kFake);
  ::setenv("FAKE_NVIDIA_SMI_MODE", "hang", 1);
  std::atomic<int> sent{0};
  auto task =
      SamplingTask::spawn(static_cast<uint32_t>(::getpid()), [&](const ProcessUpdate&) { ++sent; });
  // Gives the task time to get into the hung query, so that stop() has something to abandon.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  task.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // An update is sent after the GPU query has ended, so a query cut short leaves nothing to
  // report.
  EXPECT_EQ(sent.load(), 0);
  ::unsetenv("FAKE_NVIDIA_SMI_MODE");
  set_gpu_tool_override(std::nullopt);
}

// Polls until the condition holds or the limit passes. The last call after the loop catches a
// condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(Sampler, AFailedBlockingJobEndsTheSamplerSilently) {
  set_gpu_tool_override(stdfs::path("/nonexistent/nvidia-smi"));
  for (std::string_view failing : {kCollectorJob, kSampleJob}) {
    SCOPED_TRACE(failing);
    // The hook sees the name of a job and can throw in its place. The loop fails first the job
    // that makes the collector, then the one that takes a sample.
    pool::set_job_fault([failing](std::string_view name) {
      if (name == failing) throw std::runtime_error("job failed");
    });
    std::atomic<int> sent{0};
    // Declared after the counter, so the task is destroyed first and its callback does not outlive
    // what it refers to.
    auto task = SamplingTask::spawn(
        static_cast<uint32_t>(::getpid()), [&](const ProcessUpdate&) { ++sent; },
        SamplerOptions{20ms});
    EXPECT_TRUE(wait_until([&] { return task.ended(); }));
    EXPECT_EQ(sent.load(), 0);
  }
  pool::set_job_fault(nullptr);
  set_gpu_tool_override(std::nullopt);
}

// Stopping never waits for a sample job still to be done (a full pool whose workers hold the very
// runs being sampled would never get to it): the job is left to finish on its own.
TEST(Sampler, StopDoesNotWaitForAPendingSampleJob) {
  set_gpu_tool_override(stdfs::path("/nonexistent/nvidia-smi"));
  // held says the job has reached the hook, stopped that stop() has returned, release lets the job
  // go on, and left that the hook is done with these locals.
  std::atomic<bool> held{false}, stopped{false}, release{false}, left{false};
  pool::set_job_fault([&](std::string_view name) {
    if (name != kSampleJob) return;
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
    left = true;
  });
  std::atomic<int> sent{0};
  auto task =
      SamplingTask::spawn(static_cast<uint32_t>(::getpid()), [&](const ProcessUpdate&) { ++sent; });
  // Lets the job go once stop() has returned, or after 3 s should stop() wait for it.
  std::jthread releaser([&] {
    wait_until([&] { return stopped.load(); }, 3s);
    release = true;
  });
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  const auto t0 = std::chrono::steady_clock::now();
  task.stop();
  stopped = true;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(task.ended());
  // The hook refers to locals of this test, so it must have finished with them before they go out
  // of scope.
  EXPECT_TRUE(wait_until([&] { return left.load(); }));
  pool::set_job_fault(nullptr);
  EXPECT_EQ(sent.load(), 0);
  set_gpu_tool_override(std::nullopt);
}

}  // namespace
}  // namespace tz::process::resources
