#pragma once
// Resource sampler: while a run with an update callback goes on, measures the child's CPU and
// resident memory (from /proc) and the machine's NVIDIA GPUs (through nvidia-smi) every 2 seconds
// and sends each sample as a Resources update. Sampling never fails a run: what goes wrong only
// leaves fields absent or sets the GPU status.
//
// The nvidia-smi used is found by find_nvidia_smi() (also the GPU probe's lookup), chosen once
// per run; set_gpu_tool_override() replaces the lookup with one given path (tests point it at a
// stand-in script).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process/process_records.h"

namespace tz::process {

namespace resources {

inline constexpr std::chrono::milliseconds kSamplePeriod{2000};
inline constexpr std::chrono::milliseconds kGpuQueryLimit{2000};

// Measuring state for one child: the previous refresh, so CPU use can be computed between two.
class Collector {
 public:
  explicit Collector(uint32_t pid);
  // Takes one sample ("gpus" empty, "gpuStatus" "unavailable"; the caller fills the GPU part).
  ProcessResources sample();
  uint32_t pid() const { return pid_; }
  uint32_t logical_cpus() const { return logical_cpus_; }

 private:
  uint32_t pid_;
  uint32_t logical_cpus_;
  bool seen_before_ = false;
  uint64_t prev_ticks_ = 0;
  std::chrono::steady_clock::time_point prev_time_;
};

// One refresh of a process from /proc: CPU time in clock ticks and resident bytes; none when the
// process does not exist or has ended (a zombie counts as ended).
struct ProcStat {
  uint64_t cpu_ticks = 0;
  uint64_t rss_bytes = 0;
};
std::optional<ProcStat> read_proc_stat(uint32_t pid);
// CPU share of the whole machine from a per-process figure (100 = one logical CPU), 0..100.
float machine_cpu_percent(float process_percent, uint32_t logical_cpus);

// nvidia-smi's CSV rows ("--format=csv,noheader,nounits"); none when the output is unusable.
std::optional<std::vector<GpuResources>> parse_gpus(std::string_view text);
// Runs the GPU query with a time limit; none on any failure. `stop_fd`, when not -1, is a
// descriptor that becomes readable to abandon the query at once.
std::optional<std::vector<GpuResources>> query_gpus(
    const std::filesystem::path& tool, std::chrono::milliseconds limit = kGpuQueryLimit,
    int stop_fd = -1);

// "<dir>/nvidia-smi" for every absolute PATH entry, in order; an unset PATH gives none (there
// is no fixed fallback). Empty and relative entries are skipped: they name the working folder,
// which must never supply a program we run.
std::vector<std::filesystem::path> nvidia_smi_candidates();
// The first candidate that is an existing regular file (a link to one counts). Whether it may be
// executed is not tested: starting it fails later and says why.
std::optional<std::filesystem::path> find_nvidia_smi();

void set_gpu_tool_override(std::optional<std::filesystem::path> p);
// The nvidia-smi to use for a run (the override, else find_nvidia_smi()), or none
// ("unsupported").
std::optional<std::filesystem::path> find_gpu_tool();

// The next tick of a fixed-period timer whose missed ticks are skipped: `deadline` is the tick
// that has just fired at `now` (now >= deadline).
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period);

struct SamplerOptions {
  std::chrono::milliseconds period = kSamplePeriod;
  std::chrono::milliseconds gpu_limit = kGpuQueryLimit;
};

// The names of the sampler's blocking jobs (for tests: pool::set_job_fault).
inline constexpr std::string_view kCollectorJob = "resource sampler: build the collector";
inline constexpr std::string_view kSampleJob = "resource sampler: take a sample";

// The sampler of one run: a task of its own (a thread) that builds its collector and takes each
// sample as jobs on the blocking pool, and runs the GPU query itself. A job that fails ends the
// sampler without a word. stop() (also run by the destructor) sets the stop flag, abandons a
// blocking job or a GPU query in progress and waits for the task; no update is sent after stop()
// returns.
class SamplingTask {
 public:
  static SamplingTask spawn(uint32_t pid, UpdateCallback on_update, SamplerOptions options = {});
  SamplingTask() = default;
  SamplingTask(SamplingTask&&) noexcept = default;
  SamplingTask& operator=(SamplingTask&&) noexcept;
  ~SamplingTask();
  void stop();
  // Whether the task has ended (stopped, or ended by itself after a failed job).
  bool ended() const;

  // Shared by the task, its blocking jobs and stop().
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace resources
}  // namespace tz::process
