#include "core/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "core/process/sampler.h"
#include "core/process/spawn.h"
#include "core/text/utf8.h"

namespace tz::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTermGrace = std::chrono::seconds(3);
// After the child has exited and its group was killed, the pipes normally reach end of input at
// once. Only a descendant that left the group (setsid) can keep them open; the pumps are then
// abandoned after this long.
constexpr auto kDrainGrace = std::chrono::seconds(5);
// Each stream is read through a buffer of this many bytes.
constexpr size_t kReadChunk = 8192;
constexpr int kPipeSize = 1 << 20;

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every byte below 0x80. Runs over each chunk of output as it is read, so it works a cache line
// at a time with four independent accumulators rather than one word at a time.
bool is_ascii(std::string_view s) {
  using Word = uint64_t __attribute__((vector_size(16)));
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  Word a0{}, a1{}, a2{}, a3{};
  for (; i + 64 <= n; i += 64) {
    Word w0, w1, w2, w3;
    std::memcpy(&w0, p + i, 16);
    std::memcpy(&w1, p + i + 16, 16);
    std::memcpy(&w2, p + i + 32, 16);
    std::memcpy(&w3, p + i + 48, 16);
    a0 |= w0;
    a1 |= w1;
    a2 |= w2;
    a3 |= w3;
  }
  const Word v = a0 | a1 | a2 | a3;
  uint64_t acc = v[0] | v[1];
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

// Trims the ASCII white space of ASCII-only text (the same set that Unicode white space has there).
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || is_ascii(s.substr(i)) || utf8::valid(s.substr(i));
}

// Lossy decoding that keeps the buffer when it already is valid UTF-8.
std::string decode_owned(std::string bytes, bool known_ascii) {
  if (known_ascii || is_ascii(bytes) || utf8::valid(bytes)) return bytes;
  return utf8::lossy(bytes);
}

void send(const UpdateCallback* cb, ProcessUpdate u) {
  if (cb && *cb) (*cb)(u);
}

// The run log, shared by the two pumps; every write is one whole-line unit under the lock.
struct RunLog {
  std::filesystem::path path;
  fs::Fd fd;
  std::mutex mu;

  Status write(std::string_view a, std::string_view b = {}) {
    std::lock_guard lk(mu);
    return write_locked(a, b);
  }
  Status write_locked(std::string_view a, std::string_view b) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      ssize_t n = ::writev(fd.get(), iov + first, 2 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      size_t left = static_cast<size_t>(n);
      while (first < 2 && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        iov[first].iov_len = 0;
        ++first;
      }
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }
  Result<uint64_t> length() const {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }
};

Result<std::shared_ptr<RunLog>> open_log(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail_errno(ec.value());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno(errno);
  auto log = std::make_shared<RunLog>();
  log->path = path;
  log->fd = fs::Fd(fd);
  return log;
}

// What one stream pump read.
struct PumpResult {
  std::string bytes;
  uint64_t total_bytes = 0;  // saturating
  std::optional<Error> error;
  bool finished = false;  // reached end of input (not abandoned)
  bool ascii = true;      // every byte kept is known to be ASCII (checked chunk by chunk, in cache)
};

struct PumpConfig {
  int fd = -1;
  int abort_fd = -1;
  const std::atomic<bool>* aborted = nullptr;  // checked between reads
  ProcessStream stream = ProcessStream::Stdout;
  const UpdateCallback* on_update = nullptr;
  RunLog* log = nullptr;
  std::optional<size_t> tail_limit;
  std::optional<size_t> complete_limit;  // structured stdout: keep the head, forward nothing
};

// Reads one stream to its end through a buffer of kReadChunk bytes; lines are found with memchr
// and handed out as views of that buffer (a line cut by a read is carried over), so the only
// per-line work is the update itself (whose text buffer is reused from line to line).
class Pump {
 public:
  Pump(PumpConfig c, PumpResult& r) : c_(c), r_(r) {
    u_.event = ProcessUpdate::Output{c.stream, {}};
  }

  void run() {
    for (;;) {
      if (c_.aborted && c_.aborted->load(std::memory_order_relaxed)) return;
      const ssize_t n = ::read(c_.fd, buf_, sizeof buf_);
      if (n > 0) {
        // After a failure the stream is still read to its end, so that the child is never left
        // blocked on a full pipe; nothing more is kept or forwarded.
        if (!r_.error) {
          const std::string_view data(buf_, static_cast<size_t>(n));
          if (auto st = guarded([&] { return chunk(data); }); !st) r_.error = std::move(st).error();
        }
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int which = detail::wait_readable({c_.fd, c_.abort_fd}, std::nullopt);
        if (which == 0) continue;
        if (which < 0 && !r_.error) r_.error = Error::io_errno(errno);
        return;  // abandoned
      }
      if (!r_.error) r_.error = Error::io_errno(errno);
      return;
    }
    r_.finished = true;
    if (r_.error) return;
    if (auto st = guarded([&] { return end(); }); !st) r_.error = std::move(st).error();
  }

 private:
  // A failing stream task (an update callback that throws, say) fails the run with a Message.
  template <class F>
  static Status guarded(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      return fail_message(fmt::format("output stream task failed: {}", e.what()));
    } catch (...) {
      return fail_message("output stream task failed");
    }
  }

  // `c` was read just now.
  Status chunk(std::string_view c) {
    r_.total_bytes =
        c.size() > UINT64_MAX - r_.total_bytes ? UINT64_MAX : r_.total_bytes + c.size();
    if (c_.complete_limit) {
      r_.ascii = false;  // not checked here: the decoding looks at the kept head itself
      size_t limit = *c_.complete_limit;
      if (r_.bytes.size() < limit) r_.bytes.append(c.substr(0, limit - r_.bytes.size()));
      if (c_.log) return c_.log->write(c);
      return {};
    }
    if (c_.tail_limit) {
      // Keep at most about twice the limit; only the chunk's own tail can survive.
      const size_t limit = *c_.tail_limit;
      if (c.size() >= limit) {
        r_.bytes.assign(c.substr(c.size() - limit));
      } else {
        r_.bytes.append(c);
        if (r_.bytes.size() > limit + std::max<size_t>(limit, kReadChunk))
          r_.bytes.erase(0, r_.bytes.size() - limit);
      }
    } else {
      r_.bytes.append(c);
    }
    const bool chunk_ascii = is_ascii(c);
    r_.ascii = r_.ascii && chunk_ascii;
    const bool updates = c_.on_update && *c_.on_update;
    if (!updates && !c_.log) return {};
    const void* last = ::memrchr(c.data(), '\n', c.size());
    if (!last) {
      pending_.append(c);
      return {};
    }
    size_t complete = static_cast<size_t>(static_cast<const char*>(last) - c.data()) + 1;
    if (c_.log) TZ_CHECK(c_.log->write(pending_, c.substr(0, complete)));
    if (updates) {
      const bool ascii = chunk_ascii;
      std::string_view rest = c.substr(0, complete);
      bool first = true;
      while (!rest.empty()) {
        size_t nl = static_cast<size_t>(
            static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size())) - rest.data());
        std::string_view line = rest.substr(0, nl);
        if (first && !pending_.empty()) {
          pending_.append(line);
          emit(pending_, false);
        } else {
          emit(line, ascii);
        }
        first = false;
        rest.remove_prefix(nl + 1);
      }
    }
    pending_.assign(c.substr(complete));
    return {};
  }

  Status end() {
    if (c_.complete_limit) return {};
    if (c_.tail_limit && r_.bytes.size() > *c_.tail_limit)
      r_.bytes.erase(0, r_.bytes.size() - *c_.tail_limit);
    if (pending_.empty()) return {};
    if (c_.log) TZ_CHECK(c_.log->write(pending_));
    if (c_.on_update && *c_.on_update) emit(pending_, false);
    return {};
  }

  void emit(std::string_view line, bool known_ascii) {
    std::string& text = std::get<ProcessUpdate::Output>(u_.event).line;
    if (known_ascii) {
      text.assign(trim_ascii(line));
    } else if (valid_utf8(line)) {
      text.assign(utf8::trim(line));
    } else {
      std::string decoded = utf8::lossy(line);
      text.assign(utf8::trim(decoded));
    }
    (*c_.on_update)(u_);
  }

  PumpConfig c_;
  PumpResult& r_;
  char buf_[kReadChunk];
  std::string pending_;  // an incomplete last line
  ProcessUpdate u_;
};

// The child of one run. Until it is reaped, its pid (and so its process group id) cannot be
// reused, so the group is always signalled before the reap, never after.
struct ChildGuard {
  pid_t pid;
  bool reaped = false;
  explicit ChildGuard(pid_t p) : pid(p) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void kill_group(int sig) const {
    if (!reaped) (void)signal_process_group(pid, sig);
  }
  std::optional<int> reap() {
    auto st = detail::reap(pid);
    reaped = true;
    return st;
  }
  ~ChildGuard() {
    if (reaped) return;
    kill_group(SIGKILL);
    ::kill(pid, SIGKILL);
    detail::reap(pid);
  }
};

// The threads of one run: the two pumps, and with an update callback the ticker and the
// sampler. The destructor abandons whatever still runs and joins every thread.
class RunThreads {
 public:
  RunThreads() : abort_(detail::make_event()) {}
  ~RunThreads() { abort_all(); }

  void start_pump(PumpConfig c, PumpResult& r) {
    c.abort_fd = abort_.get();
    c.aborted = &aborted_;
    pumps_.emplace_back([this, c, &r] {
      try {
        Pump(c, r).run();
      } catch (const std::exception& e) {
        r.error = Error::message(fmt::format("output stream task failed: {}", e.what()));
      } catch (...) {
        r.error = Error::message("output stream task failed");
      }
      std::lock_guard lk(mu_);
      ++pumps_done_;
      cv_.notify_all();
    });
  }

  // Every second, until told to stop, the time since `start`. Its sleep is a wait that the stop
  // ends: told to stop, it wakes and ends without another tick.
  void start_ticker(const UpdateCallback* cb, Clock::time_point start) {
    ticker_ = std::jthread([this, cb, start](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      for (;;) {
        cv.wait_for(lk, st, std::chrono::seconds(1), [] { return false; });
        if (st.stop_requested() || ticker_done_.load()) return;
        send(cb, ProcessUpdate{ProcessUpdate::Elapsed{elapsed_ms(start)}});
      }
    });
  }

  void start_sampler(pid_t pid, const UpdateCallback& cb) {
    sampler_ = resources::SamplingTask::spawn(static_cast<uint32_t>(pid), cb);
  }

  // After the child's exit: the sampler is stopped, and the ticker is woken and waited for; it
  // sends no tick after the exit.
  void finish_side_tasks() {
    sampler_.stop();
    ticker_done_.store(true);
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
  }

  // Waits for both pumps to reach end of input; abandons them after `grace`.
  void drain(std::chrono::milliseconds grace) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, grace, [&] { return pumps_done_ >= pumps_.size(); });
    }
    abort_all();
  }

  // Cancellation, a failure or an abandoned run: every thread is told to end and joined.
  void abort_all() {
    aborted_.store(true);
    detail::notify(abort_.get());
    sampler_.stop();
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
    for (auto& t : pumps_)
      if (t.joinable()) t.join();
  }

 private:
  fs::Fd abort_;
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t pumps_done_ = 0;
  std::vector<std::jthread> pumps_;
  std::atomic<bool> ticker_done_{false};
  std::jthread ticker_;
  resources::SamplingTask sampler_;
};

struct ActiveGuard {
  std::atomic<size_t>& n;
  explicit ActiveGuard(std::atomic<size_t>& c) : n(c) { ++n; }
  ~ActiveGuard() { --n; }
};

ProcessTermination termination_from(int raw) {
  ProcessTermination t;
  if (WIFEXITED(raw)) t.exit_code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) {
    t.signal = WTERMSIG(raw);
    t.core_dumped = WCOREDUMP(raw) != 0;
  }
  return t;
}

void append_cancellation_note(const std::filesystem::path& path, uint64_t ms) {
  auto log = open_log(path);
  Status st = log ? (*log)->write(fmt::format("cancelled after {} ms\n\n", ms))
                  : Status(std::unexpected(log.error()));
  if (!st) spdlog::warn("Could not append the cancellation note; error={}", st.error().display());
}

Error deadline_error() {
  return Error::io(IoError::custom("deadline has elapsed", ETIMEDOUT));
}

}  // namespace

struct ProcessManager::Shared {
  CancellationToken root;
  std::atomic<size_t> active{0};
};

ProcessManager::ProcessManager() : shared_(std::make_shared<Shared>()) {}

ProcessManager ProcessManager::with_lifecycle(UpdateCallback cb) const {
  ProcessManager m = *this;
  m.lifecycle_ = std::make_shared<UpdateCallback>(std::move(cb));
  return m;
}
ProcessManager ProcessManager::with_output_tail_limit(std::optional<size_t> bytes) const {
  ProcessManager m = *this;
  m.output_tail_limit_ = bytes;
  return m;
}
ProcessManager ProcessManager::with_structured_stdout_limit(std::optional<size_t> bytes) const {
  ProcessManager m = *this;
  m.structured_stdout_limit_ = bytes;
  return m;
}

CancellationToken ProcessManager::child_token() const {
  return shared_->root.child();
}
const CancellationToken& ProcessManager::root_token() const {
  return shared_->root;
}
void ProcessManager::cancel() const {
  shared_->root.cancel();
}
bool ProcessManager::has_active_processes() const {
  return shared_->active.load() != 0;
}

void ProcessManager::set_gpu_tool_override(std::optional<std::filesystem::path> p) {
  resources::set_gpu_tool_override(std::move(p));
}

Result<ProcessOutput> ProcessManager::run(ProcessSpec spec) const {
  return run_with_environment(std::move(spec), {});
}

Result<ProcessOutput> ProcessManager::run_with_environment(ProcessSpec spec,
                                                           const Environment& env) const {
  const CancellationToken& root = shared_->root;
  auto cancelled = [&] { return root.cancelled() || (spec.cancel && spec.cancel->cancelled()); };
  if (cancelled()) return fail(Error::cancelled());
  ActiveGuard active(shared_->active);
  if (!regular_file_at(spec.program)) return fail(Error::engine_not_found(spec.program.string()));
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (spec.timeout && *spec.timeout < std::chrono::hours(24 * 365 * 100))
    deadline = start + std::max(*spec.timeout, std::chrono::milliseconds(0));
  const UpdateCallback* on_update = spec.on_update ? &spec.on_update : nullptr;
  const UpdateCallback* lifecycle = lifecycle_ && *lifecycle_ ? lifecycle_.get() : nullptr;

  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return fail_errno(errno);
  fs::Fd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return fail_errno(errno);
  fs::Fd err_r(err_p[0]), err_w(err_p[1]);
  for (int fd : {out_r.get(), err_r.get()}) {
    ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // best effort: fewer wake-ups for chatty children
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }

  std::vector<std::string> environment;
  detail::SpawnRequest req;
  req.program = spec.program;
  req.args = spec.args;
  req.working_dir = spec.working_dir;
  if (!env.empty()) {
    environment = detail::environment_with(env);
    req.environment = &environment;
  }
  req.stdout_fd = out_w.get();
  req.stderr_fd = err_w.get();
  req.new_process_group = true;
  req.inherited_fds = spec.inherited_fds;
  req.stdin_null = spec.stdin_null;
  const detail::SpawnResult spawned = detail::spawn(req);
  out_w = fs::Fd();
  err_w = fs::Fd();
  if (spawned.pid < 0)
    return fail(Error::engine_start_failed(spec.program.string(),
                                           IoError::from_errno(spawned.error).message));
  const pid_t pid = spawned.pid;
  detail::ExitWatch exit_watch(pid);  // declared before the guard: outlives the kill and reap
  ChildGuard child(pid);
  send(on_update, ProcessUpdate{ProcessUpdate::Started{static_cast<uint32_t>(pid)}});

  std::shared_ptr<RunLog> log;
  if (spec.log_path) {
    TZ_TRY(opened, open_log(*spec.log_path));
    log = std::move(opened);
    TZ_TRY(offset, log->length());
    ProcessUpdate opened_update{ProcessUpdate::LogOpened{*spec.log_path, offset}};
    send(lifecycle, opened_update);
    send(on_update, std::move(opened_update));
    std::string args;
    for (size_t i = 0; i < spec.args.size(); ++i) {
      if (i) args += "\n  ";
      args += utf8::lossy(spec.args[i]);
    }
    TZ_CHECK(
        log->write(fmt::format("executable: {}\narguments:\n  {}\n", spec.program.string(), args)));
  }

  PumpResult out_res, err_res;
  RunThreads threads;
  {
    PumpConfig oc;
    oc.fd = out_r.get();
    oc.stream = ProcessStream::Stdout;
    oc.log = log.get();
    if (structured_stdout_limit_) {
      oc.complete_limit = structured_stdout_limit_;
    } else {
      oc.on_update = on_update;
      oc.tail_limit = output_tail_limit_;
    }
    threads.start_pump(oc, out_res);
    PumpConfig ec;
    ec.fd = err_r.get();
    ec.stream = ProcessStream::Stderr;
    ec.log = log.get();
    ec.on_update = on_update;
    ec.tail_limit = output_tail_limit_;
    threads.start_pump(ec, err_res);
  }
  if (on_update) {
    threads.start_sampler(pid, *on_update);
    threads.start_ticker(on_update, start);
  }

  // Wake-up on cancellation: the token callbacks may run on another thread, even after the
  // registrations are gone, so they hold their own reference to the event descriptor.
  auto cancel_event = std::make_shared<fs::Fd>(detail::make_event());
  auto wake = [cancel_event] { detail::notify(cancel_event->get()); };
  CancellationToken::Registration root_reg = root.on_cancel(wake);
  CancellationToken::Registration spec_reg;
  if (spec.cancel) spec_reg = spec.cancel->on_cancel(wake);

  const int which = detail::wait_readable({exit_watch.fd(), cancel_event->get()}, deadline);
  if (which == 1) {
    // Cancelled while the child runs: SIGTERM to the group, up to 3 s, then SIGKILL.
    child.kill_group(SIGTERM);
    const bool exited = detail::wait_readable({exit_watch.fd()}, Clock::now() + kTermGrace) == 0;
    child.kill_group(SIGKILL);
    if (!exited) detail::wait_readable({exit_watch.fd()}, std::nullopt);
    child.reap();
    threads.abort_all();
    if (spec.log_path) append_cancellation_note(*spec.log_path, elapsed_ms(start));
    return fail(Error::cancelled());
  }
  if (which != 0) {
    const int err = errno;
    if (deadline && Clock::now() >= *deadline) return fail(deadline_error());
    return fail_errno(err ? err : EIO);
  }

  // The child has exited; it stays a zombie until reaped, so its group id is still ours to
  // signal. End the rest of the group first, then reap.
  child.kill_group(SIGKILL);
  const std::optional<int> raw = child.reap();
  if (!raw) return fail_errno(errno);
  threads.finish_side_tasks();
  threads.drain(kDrainGrace);
  if (cancelled()) return fail(Error::cancelled());
  for (PumpResult* r : {&out_res, &err_res})
    if (r->error) return fail(std::move(*r->error));
  // Output cut short is never passed off as the whole of it.
  for (PumpResult* r : {&out_res, &err_res})
    if (!r->finished)
      return fail_message(fmt::format(
          "Output capture incomplete: {} was still open {} s after the process exited (a process "
          "outside its group holds it); {}",
          r == &out_res ? "stdout" : "stderr",
          std::chrono::duration_cast<std::chrono::seconds>(kDrainGrace).count(),
          termination_from(*raw).display()));

  ProcessOutput output;
  output.termination = termination_from(*raw);
  output.success = *raw == 0;
  const uint64_t stdout_total =
      structured_stdout_limit_ ? out_res.total_bytes : out_res.bytes.size();
  output.stdout_text = decode_owned(std::move(out_res.bytes), out_res.ascii);
  output.stderr_text = decode_owned(std::move(err_res.bytes), err_res.ascii);

  ProcessUpdate exited{ProcessUpdate::Exited{output.termination.exit_code, spec.program}};
  send(lifecycle, exited);
  if (log) {
    {
      std::lock_guard lk(log->mu);
      TZ_CHECK(log->write_locked(
          fmt::format("{}\nelapsed_ms: {}\n\n", output.termination.display(), elapsed_ms(start)),
          {}));
    }
    if (auto end = log->length(); end && on_update)
      send(on_update, ProcessUpdate{ProcessUpdate::LogClosed{output.success, *end,
                                                             output.termination, log->path}});
  }
  send(on_update, std::move(exited));

  if (structured_stdout_limit_ && output.success && stdout_total > *structured_stdout_limit_)
    return fail_message(
        fmt::format("Structured stdout capture limit exceeded: stdout_bytes={}; limit_bytes={}; "
                    "stdout_truncated=true; {}",
                    stdout_total, *structured_stdout_limit_, output.termination.display()));
  return output;
}

Status signal_process_group(int pgid, int sig) {
  // 0 and 1 would mean our own group and every process; never signal those.
  if (pgid <= 1) return fail_errno(EINVAL);
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return {};
  return fail_errno(errno);
}

bool is_deadline_exceeded(const Error& e) {
  const IoError* io = e.io_error();
  return io && io->code == ETIMEDOUT && io->message == "deadline has elapsed";
}

}  // namespace tz::process
