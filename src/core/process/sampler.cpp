/*
 * Measures one child process from /proc and the machine's GPUs through an external tool, and hands
 * the samples to a callback on a thread of its own. That thread builds a Collector once, then
 * loops: wait for the tick, pass the Collector through a pool job that takes a sample, add the GPU
 * figures, call back. CPU use is a difference between two reads, so the Collector carries the
 * previous one along. The thread, its pool jobs and stop() share one State, and a stop raises both
 * its condition variable and its event descriptor because the thread may be blocked on either.
 */
#include "core/process/sampler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/files/fs.h"
#include "core/process/spawn.h"
#include "core/text/time.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "core/threads/pool.h"

namespace tz::process::resources {

namespace {

// Guards g_override, which sampler threads read through find_gpu_tool() while another thread may
// set it.
std::mutex g_override_mu;
std::optional<std::filesystem::path> g_override;

uint32_t count_logical_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; counting at least one CPU keeps the later division meaningful.
  return n < 1 ? 1u : static_cast<uint32_t>(n);
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An unsigned decimal: optional "+", then digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no leading plus sign, so it is removed here; a second one fails the digit
  // check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value past 64 bits, such as 18446744073709551616, is reported through ec and gives none
  // rather than a wrapped number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<float> parse_percent(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // from_chars also accepts "nan" and "inf", hence the finite test. Both 0 and 100 are valid.
  if (!std::isfinite(v) || v < 0.0f || v > 100.0f) return std::nullopt;
  return v;
}

}  // namespace

// ---- Process figures -------------------------------------------------------------------------

std::optional<ProcStat> read_proc_stat(uint32_t pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!text) return std::nullopt;
  // The command name is in parentheses and may itself hold spaces and ")"; the fields after the
  // last ")" are: state, ppid, ... utime (12th), stime (13th), ... rss in pages (22nd).
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Splitting starts after the command name, so f[0] is the state, f[11] and f[12] the CPU times
  // and f[21] the resident pages; at least 22 fields are needed.
  std::vector<std::string_view> f;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  size_t i = 0;
  while (i < rest.size() && f.size() < 24) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) f.push_back(rest.substr(start, i - start));
    if (i < rest.size() && rest[i] == '\n') break;
  }
  if (f.size() < 22) return std::nullopt;
  if (f[0] == "Z" || f[0] == "X" || f[0] == "x") return std::nullopt;
  auto utime = parse_u64(f[11]), stime = parse_u64(f[12]), rss = parse_u64(f[21]);
  if (!utime || !stime || !rss) return std::nullopt;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return ProcStat{*utime + *stime, *rss * page};
}

// For example, 250 percent of one CPU on a machine with 8 gives 31.25.
float machine_cpu_percent(float process_percent, uint32_t logical_cpus) {
  float v = process_percent / static_cast<float>(std::max<uint32_t>(logical_cpus, 1));
  if (!(v >= 0.0f)) return 0.0f;  // also NaN
  return std::min(v, 100.0f);
}

Collector::Collector(uint32_t pid) : pid_(pid), logical_cpus_(count_logical_cpus()) {}

// CPU percent is the ticks used since the previous sample over the time between them. With 100
// ticks per second, 150 new ticks in 2 seconds are 1.5 busy seconds, so 75 percent of one CPU, or
// 18.75 on a machine with 4. The first sample has no predecessor and leaves the field absent.
ProcessResources Collector::sample() {
  auto stat = read_proc_stat(pid_);
  auto now = std::chrono::steady_clock::now();
  ProcessResources r;
  r.sampled_at = timefmt::now_rfc3339();
  r.process_id = pid_;
  if (stat && seen_before_) {
    static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double seconds = std::chrono::duration<double>(now - prev_time_).count();
    // The subtraction is unsigned: capping the old count at the new one turns a backward step into
    // 0 instead of a huge number.
    double busy = static_cast<double>(stat->cpu_ticks - std::min(stat->cpu_ticks, prev_ticks_)) /
                  ticks_per_second;
    float process_percent = seconds > 0 ? static_cast<float>(busy / seconds * 100.0) : 0.0f;
    r.cpu_percent = machine_cpu_percent(process_percent, logical_cpus_);
  }
  // A failed read also drops the baseline, so the next successful read reports memory but no CPU
  // figure.
  seen_before_ = stat.has_value();
  if (stat) {
    prev_ticks_ = stat->cpu_ticks;
    prev_time_ = now;
    r.memory_bytes = stat->rss_bytes;
  }
  r.gpu_status = "unavailable";
  return r;
}

// ---- GPUs -------------------------------------------------------------------------------------

std::optional<std::vector<GpuResources>> parse_gpus(std::string_view text) {
  std::vector<GpuResources> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (;;) {
      size_t comma = line.find(',');
      fields.push_back(utf8::trim(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    // One malformed row rejects the whole output, not just that row.
    if (fields.size() < 5 || !fields[0].starts_with("GPU-")) return std::nullopt;
    GpuResources g;
    g.uuid = std::string(fields[0]);
    // Figures are taken from the end because the name may itself contain commas. In "GPU-1, A, B,
    // 5, 100, 200" n is 6: the total is 200, used 100, utilization 5, and fields 1 and 2 rejoin as
    // "A, B". A figure that does not parse is left absent and the row is kept.
    size_t n = fields.size();
    g.memory_total_mib = parse_u64(fields[n - 1]);
    g.memory_used_mib = parse_u64(fields[n - 2]);
    g.utilization_percent = parse_percent(fields[n - 3]);
    for (size_t i = 1; i + 3 < n; ++i) {
      if (i > 1) g.name += ", ";
      g.name += fields[i];
    }
    out.push_back(std::move(g));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<GpuResources>> query_gpus(const std::filesystem::path& tool,
                                                    std::chrono::milliseconds limit, int stop_fd) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = Clock::now() + limit;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  fs::Fd rd(p[0]), wr(p[1]);
  detail::SpawnRequest req;
  req.program = tool;
  req.args = {"--query-gpu=uuid,name,utilization.gpu,memory.used,memory.total",
              "--format=csv,noheader,nounits"};
  req.stdin_null = true;
  req.stdout_fd = wr.get();
  req.stderr_fd = -1;  // never read
  auto spawned = detail::spawn(req);
  // The parent's copy of the write end must go, or the read below would never reach end of file.
  wr = fs::Fd();
  if (spawned.pid < 0) return std::nullopt;
  const pid_t pid = spawned.pid;
  detail::ExitWatch watch(pid);
  ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);

  // The kill comes first so that the blocking reap, and the join in ExitWatch's destructor, end
  // promptly.
  auto abandon = [&]() -> std::optional<std::vector<GpuResources>> {
    ::kill(pid, SIGKILL);
    detail::reap(pid);
    return std::nullopt;
  };
  constexpr size_t kMaxOutput = 1 << 20;
  std::string out;
  char buf[8192];
  bool eof = false;
  while (!eof) {
    std::vector<int> fds = {rd.get()};
    if (stop_fd >= 0) fds.push_back(stop_fd);
    int which = detail::wait_readable(fds, deadline);
    // Index 0 is the pipe; the stop descriptor, when given, is index 1.
    if (which != 0) return abandon();  // time-out, stop or poll failure
    // Drains what is there until EAGAIN; the non-blocking pipe then leads back to the wait, where
    // the deadline and the stop apply.
    for (;;) {
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n > 0) {
        if (out.size() + static_cast<size_t>(n) > kMaxOutput) return abandon();
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return abandon();
      break;
    }
  }
  // End of file does not prove an exit: a child can close its output and keep running, and reaping
  // it straight away could block past the deadline.
  std::vector<int> fds = {watch.fd()};
  if (stop_fd >= 0) fds.push_back(stop_fd);
  if (detail::wait_readable(fds, deadline) != 0) return abandon();
  auto status = detail::reap(pid);
  // A raw status of 0 means a normal exit with code 0; a death by signal is non-zero too.
  if (!status || *status != 0) return std::nullopt;
  return parse_gpus(utf8::lossy(out));
}

void set_gpu_tool_override(std::optional<std::filesystem::path> p) {
  std::lock_guard lk(g_override_mu);
  g_override = std::move(p);
}

std::vector<std::filesystem::path> nvidia_smi_candidates() {
  // Only absolute entries count: a relative one names the working folder, where anyone who can
  // write there could place an "nvidia-smi" for every run to start.
  const char* path = std::getenv("PATH");
  if (!path) return {};
  return fs::path_candidates(path, "nvidia-smi");
}

std::optional<std::filesystem::path> find_nvidia_smi() {
  for (auto& c : nvidia_smi_candidates())
    if (regular_file_at(c)) return std::move(c);
  return std::nullopt;
}

std::optional<std::filesystem::path> find_gpu_tool() {
  {
    std::lock_guard lk(g_override_mu);
    if (g_override) {
      // An override that is not a regular file yields none; PATH is not searched instead.
      if (regular_file_at(*g_override)) return *g_override;
      return std::nullopt;
    }
  }
  return find_nvidia_smi();
}

// ---- Sampler thread --------------------------------------------------------------------------

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period) {
  // Skipped ticks keep the original grid. With a deadline of 10000, now 15000 and a period of
  // 2000, late is 5000, the remainder 1000 and the result 16000. The period must not be zero, and
  // raising an early now to the deadline keeps late from going negative.
  if (now < deadline) now = deadline;
  auto late = now - deadline;
  return now + period - (late % period);
}

// Held by shared_ptr because a pool job left behind by a stop may still lock mu and notify after
// the SamplingTask is gone.
struct SamplingTask::State {
  fs::Fd stop_event = detail::make_event();  // readable once stopped: abandons a GPU query
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable cv;  // a blocking job is done, or the sampler is stopped
};

namespace {

// Runs `work` as a job named `name` on the blocking pool and waits for its result or for the
// stop, whichever comes first. None when the job failed or the sampler was stopped; a job left
// behind by a stop finishes on its own and its result is dropped, so stopping never waits for a
// pool worker (a full pool whose jobs are the runs being sampled cannot hold the stop up).
template <class T, class F>
std::optional<T> on_pool(const std::shared_ptr<SamplingTask::State>& state, std::string_view name,
                         F work) {
  // Shared with the job, which may fill it after the waiter has left. A failed job sets done with
  // no value, so the waiter still wakes.
  struct Slot {
    bool done = false;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  pool::submit([state, slot, name = std::string(name), work = std::move(work)]() mutable {
    std::optional<T> value;
    try {
      pool::detail::job_fault(name);
      value.emplace(work());
    } catch (...) {
      // The job failed: the sampler ends.
    }
    // Taken only after the work has finished, so a slow job never blocks stop() on the mutex.
    std::lock_guard lk(state->mu);
    slot->value = std::move(value);
    slot->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lk(state->mu);
  state->cv.wait(lk, [&] { return slot->done || state->stop.load(); });
  if (!slot->done) return std::nullopt;
  return std::move(slot->value);
}

}  // namespace

SamplingTask SamplingTask::spawn(uint32_t pid, UpdateCallback on_update, SamplerOptions options) {
  SamplingTask t;
  t.state_ = std::make_shared<State>();
  t.thread_ = std::jthread([state = t.state_, pid, cb = std::move(on_update), options] {
    // Its destructor sets the flag on every way out of the thread, early returns and exceptions
    // included.
    struct Ended {
      State& s;
      ~Ended() { s.ended.store(true); }
    } ended{*state};
    using Clock = std::chrono::steady_clock;
    const int stop_fd = state->stop_event.get();
    try {
      // The collector moves into each job and comes back with the sample, so one job at a time
      // uses it.
      std::optional<Collector> collector =
          on_pool<Collector>(state, kCollectorJob, [pid] { return Collector(pid); });
      if (!collector) return;
      const auto tool = find_gpu_tool();
      // The first deadline is already due, so the first sample is taken at once.
      auto deadline = Clock::now();
      for (;;) {
        if (state->stop.load()) return;
        // Index 0 means the stop event fired; a time-out returns -1 and is the normal tick.
        if (detail::wait_readable({stop_fd}, deadline) == 0) return;
        // Computed before the work, so the time spent sampling counts towards the period instead
        // of being added to it.
        deadline = next_tick(deadline, Clock::now(), options.period);
        using Taken = std::pair<Collector, ProcessResources>;
        std::optional<Taken> taken =
            on_pool<Taken>(state, kSampleJob, [c = std::move(*collector)]() mutable {
              ProcessResources sample = c.sample();
              return Taken(std::move(c), std::move(sample));
            });
        if (!taken) return;
        collector.emplace(std::move(taken->first));
        ProcessResources sample = std::move(taken->second);
        // Without a tool the status is "unsupported"; a failed query keeps the collector's
        // "unavailable" and is tried again at the next tick.
        if (!tool) {
          sample.gpu_status = "unsupported";
        } else if (auto gpus = query_gpus(*tool, options.gpu_limit, stop_fd)) {
          sample.gpus = std::move(*gpus);
          sample.gpu_status = "available";
        }
        if (state->stop.load()) return;
        // Runs on the sampler thread, so the callback must not stop this same task: stop() joins
        // that thread. An exception from it ends the sampling.
        if (cb) cb(ProcessUpdate{ProcessUpdate::Resources{std::move(sample)}});
      }
    } catch (...) {
      // Sampling never fails a run: the sampler just ends.
    }
  });
  return t;
}

// A default-constructed or moved-from task has no state and counts as ended.
bool SamplingTask::ended() const {
  return !state_ || state_->ended.load();
}

// The running sampler must be stopped while its state is still held: the jthread's own move
// assignment would join without raising the State's stop flag.
SamplingTask& SamplingTask::operator=(SamplingTask&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

SamplingTask::~SamplingTask() {
  stop();
}

void SamplingTask::stop() {
  if (state_) {
    {
      // Setting the flag under the mutex keeps on_pool's waiter from testing it, missing the
      // notification and then sleeping on.
      std::lock_guard lk(state_->mu);
      state_->stop.store(true);
    }
    state_->cv.notify_all();
    // Nothing reads the event back, so it stays readable and also ends waits that begin after the
    // stop.
    detail::notify(state_->stop_event.get());
  }
  // Once joined the thread is no longer joinable, so a repeated stop() passes through.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tz::process::resources
