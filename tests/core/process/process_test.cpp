#include "core/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process/sampler.h"
#include "core/threads/job.h"

namespace tz::process {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const stdfs::path kSh = "/bin/sh";
stdfs::path fixture(const char* name) {
  return stdfs::path(TZ_SOURCE_DIR) / "tests/fixtures/process" / name;
}

struct TempDir {
  stdfs::path path;
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "tz-process-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

std::string read_text(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects every update of a run, from whichever thread sends it.
struct Recorder {
  std::mutex mu;
  std::vector<ProcessUpdate> updates;
  UpdateCallback callback() {
    return [this](const ProcessUpdate& u) {
      std::lock_guard lk(mu);
      updates.push_back(u);
    };
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const auto& u : updates)
      if (auto* p = std::get_if<T>(&u.event)) out.push_back(*p);
    return out;
  }
  std::vector<size_t> kinds() {
    std::lock_guard lk(mu);
    std::vector<size_t> out;
    for (const auto& u : updates) out.push_back(u.event.index());
    return out;
  }
};

// A process that is gone, or a zombie waiting for a reaper that is not us.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Cancels a manager from another thread once its child has printed the line "ready".
struct CancelWhenReady {
  std::atomic<bool> ready{false};
  std::jthread thread;
  explicit CancelWhenReady(const ProcessManager& pm)
      : thread([this, pm] {
          wait_until([&] { return ready.load(); }, 10s);
          pm.cancel();
        }) {}
  void see(const ProcessUpdate& u) {
    if (auto* o = std::get_if<ProcessUpdate::Output>(&u.event); o && o->line == "ready")
      ready = true;
  }
};

ProcessSpec sh(std::string script) {
  ProcessSpec s;
  s.program = kSh;
  s.args = {"-c", std::move(script)};
  return s;
}

TEST(ProcessManager, MissingProgramOrFolderIsEngineNotFound) {
  ProcessManager pm;
  TempDir dir;
  for (const stdfs::path& p : {dir.path / "missing", dir.path}) {
    ProcessSpec s;
    s.program = p;
    auto r = pm.run(std::move(s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::EngineNotFound));
    EXPECT_EQ(r.error().display(), "找不到本地处理引擎：" + p.string());
  }
  EXPECT_FALSE(pm.has_active_processes());
}

TEST(ProcessManager, StartFailureCarriesTheOsError) {
  TempDir dir;
  stdfs::path p = dir.path / "not-executable";
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), 0644);
  ProcessSpec s;
  s.program = p;
  auto r = ProcessManager().run(std::move(s));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(Error::Kind::EngineStartFailed));
  EXPECT_EQ(r.error().start_failed()->os_error, "Permission denied (os error 13)");
}

TEST(ProcessManager, ExitStatusAndSignalsAreReportedNotRaised) {
  ProcessManager pm;
  auto three = pm.run(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_FALSE(three->success);
  EXPECT_EQ(three->termination.exit_code, 3);
  EXPECT_FALSE(three->termination.signal);
  EXPECT_EQ(three->stdout_text, "out\n");
  EXPECT_EQ(three->stderr_text, "err\n");

  auto segv = pm.run(sh("kill -SEGV $$"));
  ASSERT_TRUE(segv);
  EXPECT_FALSE(segv->success);
  EXPECT_EQ(segv->termination.exit_code, std::nullopt);
  EXPECT_EQ(segv->termination.signal, SIGSEGV);
  EXPECT_TRUE(segv->termination.core_dumped.has_value());
  EXPECT_TRUE(segv->termination.abnormal());

  auto ok = pm.run(sh("exit 0"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->termination.display(), "exit_code: Some(0)");
}

TEST(ProcessManager, StreamsTrimmedLinesAndWritesTheRunLog) {
  TempDir dir;
  const stdfs::path log = dir.path / "logs" / "nested" / "run.log";
  std::vector<ProcessUpdate> lifecycle;
  std::mutex lmu;
  ProcessManager pm = ProcessManager().with_lifecycle([&](const ProcessUpdate& u) {
    std::lock_guard lk(lmu);
    lifecycle.push_back(u);
  });

  Recorder rec;
  ProcessSpec s;
  s.program = fixture("lines.sh");
  s.args = {"first arg", ""};
  s.log_path = log;
  s.on_update = rec.callback();
  auto r = pm.run(std::move(s));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "a\r\n\n  b");

  std::vector<std::string> out_lines, err_lines;
  for (const auto& o : rec.all<ProcessUpdate::Output>())
    (o.stream == ProcessStream::Stdout ? out_lines : err_lines).push_back(o.line);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"err"}));

  // Started comes first, the log opens at 0, and Exited is the last update.
  auto kinds = rec.kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), 0u);
  EXPECT_EQ(kinds[1], 1u);
  EXPECT_EQ(kinds.back(), 6u);
  auto opened = rec.all<ProcessUpdate::LogOpened>();
  auto closed = rec.all<ProcessUpdate::LogClosed>();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(opened[0].offset, 0u);
  EXPECT_TRUE(closed[0].success);
  EXPECT_EQ(closed[0].path, log);

  const std::string text = read_text(log);
  EXPECT_EQ(closed[0].end_offset, text.size());
  const std::string header =
      "executable: " + fixture("lines.sh").string() + "\narguments:\n  first arg\n  \n";
  ASSERT_TRUE(text.starts_with(header)) << text;
  std::string body = text.substr(header.size());
  // Both streams' bytes unchanged; the stderr line may fall between two stdout lines, never
  // inside one. Then the closing line.
  size_t err_at = body.find("err\n");
  ASSERT_NE(err_at, std::string::npos) << body;
  std::string out_part = body.substr(0, err_at) + body.substr(err_at + 4);
  EXPECT_TRUE(out_part.starts_with("a\r\n\n  bexit_code: Some(0)\nelapsed_ms: ")) << body;
  EXPECT_TRUE(body.ends_with("\n\n"));

  // A second run appends its own header and closing line; the byte ranges follow each other.
  Recorder rec2;
  ProcessSpec s2 = sh("exit 4");
  s2.log_path = log;
  s2.on_update = rec2.callback();
  ASSERT_TRUE(pm.run(std::move(s2)));
  auto opened2 = rec2.all<ProcessUpdate::LogOpened>();
  auto closed2 = rec2.all<ProcessUpdate::LogClosed>();
  ASSERT_EQ(opened2.size(), 1u);
  ASSERT_EQ(closed2.size(), 1u);
  EXPECT_EQ(opened2[0].offset, closed[0].end_offset);
  EXPECT_FALSE(closed2[0].success);
  const std::string all = read_text(log);
  EXPECT_EQ(closed2[0].end_offset, all.size());
  std::string second = all.substr(opened2[0].offset);
  EXPECT_TRUE(second.starts_with("executable: /bin/sh\narguments:\n  -c\n  exit 4\n")) << second;
  EXPECT_NE(second.find("exit_code: Some(4)\nelapsed_ms: "), std::string::npos);

  // The lifecycle callback sees LogOpened and Exited of both runs.
  std::lock_guard lk(lmu);
  ASSERT_EQ(lifecycle.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ProcessUpdate::LogOpened>(lifecycle[0].event));
  EXPECT_TRUE(std::holds_alternative<ProcessUpdate::Exited>(lifecycle[1].event));
  EXPECT_EQ(std::get<ProcessUpdate::Exited>(lifecycle[3].event).exit_code, 4);
}

TEST(ProcessManager, OutputLimits) {
  // The tail limit keeps the last bytes of each stream.
  auto tail = ProcessManager().with_output_tail_limit(4).run(sh("printf 'abcdef\\n' >&2"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->stderr_text, "def\n");

  // Structured stdout: the head is kept; a successful run over the limit fails.
  ProcessManager structured = ProcessManager().with_structured_stdout_limit(8);
  auto over = structured.run(sh("printf '01234567890123456789'"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "外部进程执行失败：Structured stdout capture limit exceeded: stdout_bytes=20; "
            "limit_bytes=8; stdout_truncated=true; exit_code: Some(0)");
  auto failed = structured.run(sh("printf '01234567890123456789'; exit 1"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->stdout_text, "01234567");
  // Structured stdout is not forwarded line by line.
  Recorder rec;
  ProcessSpec s = sh("echo hello");
  s.on_update = rec.callback();
  auto fine = ProcessManager().with_structured_stdout_limit(64).run(std::move(s));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->stdout_text, "hello\n");
  EXPECT_TRUE(rec.all<ProcessUpdate::Output>().empty());
}

TEST(ProcessManager, LargeOutputKeepsEveryLine) {
  // 40 MB of 11-byte lines: lines straddle the reads of 8192 bytes.
  std::atomic<uint64_t> lines{0}, bad{0};
  ProcessSpec s = sh("yes abcdefghij | head -c 40000000");
  s.on_update = [&](const ProcessUpdate& u) {
    if (auto* o = std::get_if<ProcessUpdate::Output>(&u.event)) {
      ++lines;
      if (o->line != "abcdefghij") ++bad;
    }
  };
  auto r = ProcessManager().run(std::move(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), 40000000u);
  EXPECT_EQ(lines.load(), 40000000u / 11 + 1);  // the last, cut line counts too
  EXPECT_EQ(bad.load(), 1u);
  EXPECT_TRUE(r->stdout_text.starts_with("abcdefghij\nabcdefghij\n"));
}

TEST(ProcessManager, InvalidUtf8IsDecodedLossily) {
  Recorder rec;
  ProcessSpec s = sh("printf 'ok \\377 end\\n'");
  s.on_update = rec.callback();
  auto r = ProcessManager().run(std::move(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "ok \xEF\xBF\xBD end\n");
  auto lines = rec.all<ProcessUpdate::Output>();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "ok \xEF\xBF\xBD end");
}

TEST(ProcessManager, ANonAsciiByteAnywhereIsFound) {
  // The byte at the start, inside or at the end of a 64-byte block, in a short tail, and far
  // into a long capture.
  struct Case {
    size_t before, after;
  };
  for (const Case c : {Case{0, 200}, Case{17, 3}, Case{63, 64}, Case{64, 63}, Case{130, 69},
                       Case{199, 0}, Case{30000003, 5}}) {
    SCOPED_TRACE(c.before);
    Recorder rec;
    ProcessSpec s = sh(fmt::format(
        "head -c {} /dev/zero | tr '\\0' a; printf '\\377'; head -c {} /dev/zero | tr '\\0' b",
        c.before, c.after));
    s.on_update = rec.callback();
    auto r = ProcessManager().run(std::move(s));
    ASSERT_TRUE(r) << r.error().display();
    const std::string want =
        std::string(c.before, 'a') + "\xEF\xBF\xBD" + std::string(c.after, 'b');
    EXPECT_TRUE(r->stdout_text == want) << r->stdout_text.size();
    auto lines = rec.all<ProcessUpdate::Output>();
    ASSERT_EQ(lines.size(), 1u);  // one line without a newline, read in many pieces
    EXPECT_TRUE(lines[0].line == want);
  }
}

TEST(ProcessManager, EnvironmentAndWorkingFolder) {
  TempDir dir;
  ::setenv("TZ_PROCESS_TEST_INHERITED", "kept", 1);
  ProcessSpec s = sh("echo \"$TZ_A|$TZ_PROCESS_TEST_INHERITED|$(pwd)\"");
  s.working_dir = dir.path;
  auto r = ProcessManager().run_with_environment(
      std::move(s), {{"TZ_A", "one"}, {"TZ_PROCESS_TEST_INHERITED", "replaced"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "one|replaced|" + stdfs::canonical(dir.path).string() + "\n");
  auto plain = ProcessManager().run(sh("echo \"$TZ_PROCESS_TEST_INHERITED\""));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stdout_text, "kept\n");
  ::unsetenv("TZ_PROCESS_TEST_INHERITED");
}

TEST(ProcessManager, NoDescriptorLeaksIntoTheChild) {
  // Open descriptors with and without close-on-exec; the child must see only 0, 1, 2 and the
  // one ls opens to read the folder.
  int plain = ::open("/dev/null", O_RDONLY);
  int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ProcessSpec s;
  s.program = "/bin/ls";
  s.args = {"/proc/self/fd"};
  s.on_update = [](const ProcessUpdate&) {};
  auto r = ProcessManager().run(std::move(s));
  ::close(plain);
  ::close(cloexec);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n3\n");
}

TEST(ProcessManager, OnlyTheNamedDescriptorsAreHandedToTheChild) {
  TempDir dir;
  const stdfs::path file = dir.path / "input.bin";
  std::ofstream(file) << "checked content";
  int named = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(named, 0);
  ASSERT_GE(plain, 0);
  // The file's name now leads elsewhere; the child still reads the descriptor it was given.
  stdfs::remove(file);
  std::ofstream(file) << "replaced";
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", fmt::format("cat /proc/self/fd/{}; echo; ls /proc/self/fd | wc -l", named)};
  s.inherited_fds = {named};
  auto r = ProcessManager().run(std::move(s));
  ProcessSpec bad;
  bad.program = "/bin/true";
  bad.inherited_fds = {2};  // the standard streams are no descriptor to hand over
  auto refused = ProcessManager().run(std::move(bad));
  ::close(named);
  ::close(plain);
  ASSERT_TRUE(r) << r.error().display();
  // 0, 1, 2, the named one and the one ls opens to read the folder.
  EXPECT_EQ(r->stdout_text, "checked content\n5\n");
  EXPECT_FALSE(refused);
}

TEST(ProcessManager, GroupIsKilledAtTheEndOfANormalRun) {
  TempDir dir;
  const stdfs::path pid_file = dir.path / "grandchild.pid";
  ProcessSpec s;
  s.program = fixture("grandchild.sh");
  s.args = {pid_file.string()};
  auto t0 = std::chrono::steady_clock::now();
  auto r = ProcessManager().run(std::move(s));
  ASSERT_TRUE(r) << r.error().display();
  // The grandchild held stdout open; the run still ends at once and takes it down.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r->stdout_text, "started\n");
  pid_t grandchild = std::stoi(read_text(pid_file));
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 2s));
}

// A member of the group that ignores SIGTERM and holds the pipes: the group's SIGKILL ends it,
// and the run does not wait for the pipes it holds.
TEST(ProcessManager, CancelKillsTheWholeGroupWhenAGrandchildHoldsThePipes) {
  TempDir dir;
  const stdfs::path pid_file = dir.path / "grandchild.pid";
  ProcessManager pm;
  CancelWhenReady canceller(pm);
  ProcessSpec s;
  s.program = fixture("stubborn_grandchild.sh");
  s.args = {pid_file.string()};
  s.on_update = [&](const ProcessUpdate& u) { canceller.see(u); };
  auto t0 = std::chrono::steady_clock::now();
  auto r = pm.run(std::move(s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the shell itself obeys SIGTERM
  pid_t grandchild = std::stoi(read_text(pid_file));
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 2s))
      << "grandchild " << grandchild << " outlived the cancelled run";
}

// A descendant that left the group keeps the pipes open past the drain grace: the output read is
// not the whole output, and the run says so instead of passing it off as complete.
TEST(ProcessManager, OutputNotReadToTheEndFailsTheRun) {
  TempDir dir;
  const stdfs::path pid_file = dir.path / "escaped.pid";
  ProcessSpec s;
  s.program = fixture("escaped_grandchild.sh");
  s.args = {pid_file.string(), "8"};
  auto t0 = std::chrono::steady_clock::now();
  auto r = ProcessManager().run(std::move(s));
  const auto took = std::chrono::steady_clock::now() - t0;
  if (auto text = read_text(pid_file); !text.empty()) ::kill(std::stoi(text), SIGKILL);
  ASSERT_FALSE(r) << r->stdout_text;
  EXPECT_TRUE(r.error().is(Error::Kind::Message));
  EXPECT_NE(r.error().display().find("Output capture incomplete: stdout was still open 5 s"),
            std::string::npos)
      << r.error().display();
  EXPECT_LT(took, 7s);
}

// An update callback that throws is a failed stream task: the run fails with a Message naming
// it, and the rest of the stream is still read, so the chatty child is not left blocked.
TEST(ProcessManager, FailingStreamTaskFailsTheRunWithAMessage) {
  ProcessSpec s =
      sh("i=0; while [ $i -lt 40000 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
         "i=$((i+1)); done; echo done >&2");
  std::atomic<int> outputs{0};
  s.on_update = [&](const ProcessUpdate& u) {
    if (std::get_if<ProcessUpdate::Output>(&u.event) && outputs++ == 3)
      throw std::runtime_error("callback broke");
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = ProcessManager().run(std::move(s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Message));
  EXPECT_EQ(r.error().display(), "外部进程执行失败：output stream task failed: callback broke");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(ProcessManager, CancelEscalatesToSigkillAndNotesTheLog) {
  TempDir dir;
  const stdfs::path log = dir.path / "cancel.log";
  ProcessManager pm;
  CancelWhenReady canceller(pm);
  std::atomic<pid_t> pid{0};
  ProcessSpec s;
  s.program = fixture("ignore_term.sh");
  s.log_path = log;
  s.on_update = [&](const ProcessUpdate& u) {
    if (auto* st = std::get_if<ProcessUpdate::Started>(&u.event)) pid = static_cast<pid_t>(st->pid);
    canceller.see(u);
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = pm.run(std::move(s));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Cancelled));
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(process_gone(pid.load()));
  const std::string text = read_text(log);
  EXPECT_TRUE(text.ends_with(" ms\n\n")) << text;
  EXPECT_NE(text.find("ready\ncancelled after "), std::string::npos) << text;
  EXPECT_FALSE(pm.has_active_processes());
  // A cancelled manager starts nothing more.
  auto after = pm.run(sh("exit 0"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(Error::Kind::Cancelled));
}

TEST(ProcessManager, RunTokenCancelsOnlyThatRun) {
  ProcessManager pm;
  CancellationToken token = pm.child_token();
  std::atomic<bool> started{false};
  ProcessSpec s = sh("echo go; exec sleep 30");
  s.cancel = token;
  s.on_update = [&](const ProcessUpdate& u) {
    if (auto* o = std::get_if<ProcessUpdate::Output>(&u.event); o && o->line == "go")
      started = true;
  };
  std::jthread canceller([&] {
    wait_until([&] { return started.load(); }, 10s);
    EXPECT_TRUE(pm.has_active_processes());
    token.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = pm.run(std::move(s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // sleep obeys SIGTERM
  EXPECT_FALSE(pm.root_token().cancelled());
  EXPECT_TRUE(pm.run(sh("exit 0")));
}

TEST(ProcessManager, DeadlineAbandonsTheRun) {
  TempDir dir;
  const stdfs::path log = dir.path / "deadline.log";
  std::atomic<pid_t> pid{0};
  ProcessSpec s = sh("exec sleep 30");
  s.timeout = 200ms;
  s.log_path = log;
  s.on_update = [&](const ProcessUpdate& u) {
    if (auto* st = std::get_if<ProcessUpdate::Started>(&u.event)) pid = static_cast<pid_t>(st->pid);
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = ProcessManager().run(std::move(s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_deadline_exceeded(r.error()));
  EXPECT_FALSE(is_deadline_exceeded(Error::cancelled()));
  EXPECT_TRUE(process_gone(pid.load()));
  // No closing line: the log holds only the header.
  EXPECT_EQ(read_text(log), "executable: /bin/sh\narguments:\n  -c\n  exec sleep 30\n");
}

TEST(ProcessManager, TicksAndSamplesOnlyWithACallback) {
  ProcessManager::set_gpu_tool_override(fixture("fake-nvidia-smi.sh"));
  // The sampler's measurements run as jobs on the blocking pool.
  std::mutex jobs_mu;
  std::vector<std::string> jobs;
  pool::set_job_fault([&](std::string_view name) {
    if (name != resources::kCollectorJob && name != resources::kSampleJob) return;
    std::lock_guard lk(jobs_mu);
    jobs.emplace_back(name);
  });
  Recorder rec;
  ProcessSpec s = sh("sleep 2.3");
  s.on_update = rec.callback();
  auto r = ProcessManager().run(std::move(s));
  pool::set_job_fault(nullptr);
  ProcessManager::set_gpu_tool_override(std::nullopt);
  ASSERT_TRUE(r);
  auto ticks = rec.all<ProcessUpdate::Elapsed>();
  ASSERT_GE(ticks.size(), 1u);
  EXPECT_LE(ticks.size(), 3u);
  EXPECT_GE(ticks[0].ms, 900u);
  auto samples = rec.all<ProcessUpdate::Resources>();
  ASSERT_GE(samples.size(), 1u);
  const ProcessResources& first = samples[0].sample;
  EXPECT_EQ(first.cpu_percent, std::nullopt);
  EXPECT_TRUE(first.memory_bytes.has_value());
  EXPECT_EQ(first.gpu_status, "available");
  ASSERT_EQ(first.gpus.size(), 2u);
  EXPECT_EQ(first.gpus[1].name, "Tesla, T4, PCIe");
  if (samples.size() >= 2) {
    EXPECT_TRUE(samples[1].sample.cpu_percent.has_value());
    EXPECT_TRUE(samples[1].sample.memory_bytes.has_value());
  }
  // Nothing follows Exited.
  EXPECT_EQ(rec.kinds().back(), 6u);
  std::lock_guard lk(jobs_mu);
  ASSERT_GE(jobs.size(), 1u + samples.size());
  EXPECT_EQ(jobs[0], resources::kCollectorJob);
  for (size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i], resources::kSampleJob);
}

// The group is signalled while the child is still an unreaped zombie: until the reap its pid,
// and so its group id, cannot be given to another process. Watched from outside with strace on
// a second run of this test binary (a normal run and a cancelled one): every reap of a child,
// wait4(pid), follows a SIGKILL to the group -pid.
TEST(ProcessManager, GroupIsKilledBeforeTheChildIsReaped) {
  TempDir dir;
  const stdfs::path trace = dir.path / "trace.txt";
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  // A machine that forbids tracing (a container without ptrace) cannot watch the order.
  {
    ProcessSpec probe;
    probe.program = "/usr/bin/strace";
    probe.args = {"-qq", "-e", "trace=none", "/bin/true"};
    auto p = ProcessManager().run(std::move(probe));
    if (!p || !p->success) GTEST_SKIP() << "strace cannot trace here";
  }
  ProcessSpec s;
  s.program = "/usr/bin/strace";
  s.args = {"-f",
            "-qq",
            "-e",
            "trace=kill,wait4",
            "-o",
            trace.string(),
            self.string(),
            "--gtest_filter=ProcessManager.GroupIsKilledAtTheEndOfANormalRun:"
            "ProcessManager.RunTokenCancelsOnlyThatRun"};
  // The leak checker of a sanitizer build cannot work under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto r = ProcessManager().run_with_environment(
      std::move(s),
      {{"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0"}});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->success) << r->stdout_text << r->stderr_text;
  std::istringstream lines(read_text(trace));
  std::set<long> group_killed;
  int reaps = 0;
  for (std::string line; std::getline(lines, line);) {
    long pid = 0;
    if (size_t k = line.find("kill(-");
        k != std::string::npos && line.find(", SIGKILL", k) != std::string::npos) {
      // "kill(-PID, SIGKILL)", or "kill(-PID, SIGKILL <unfinished ...>" when another thread's
      // call interleaves.
      pid = std::stol(line.substr(k + 6));
      group_killed.insert(pid);
    } else if (size_t w = line.find("wait4("); w != std::string::npos) {
      pid = std::stol(line.substr(w + 6));
      if (pid <= 0) continue;  // a shell waiting for any of its own children
      ++reaps;
      EXPECT_TRUE(group_killed.count(pid)) << "reaped " << pid << " before killing its group";
    }
  }
  EXPECT_GE(reaps, 2);
}

// A child that shared the parent's pages copy-on-write (a fork) leaves every private page of the
// parent write-protected: the parent's next write to each page faults. A child that shares the
// address space until its exec leaves them as they were. Counted on this thread alone, with 4 KiB
// pages so that every page counts.
TEST(ProcessManager, StartingAChildCopiesNothingOfTheParentsMemory) {
  constexpr size_t kBytes = 128u << 20;
  constexpr size_t kPage = 4096;
  void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, kBytes, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(mem);
  for (size_t i = 0; i < kBytes; i += kPage) bytes[i] = 1;
  ProcessSpec spec;
  spec.program = "/bin/true";
  auto r = ProcessManager().run(std::move(spec));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->success);
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (size_t i = 0; i < kBytes; i += kPage) bytes[i] = 2;
  ::getrusage(RUSAGE_THREAD, &after);
  ::munmap(mem, kBytes);
  // A fork would make this 32768 (one per page).
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 1000) << "the start write-protected our pages";
}

// The child leads its own group, and neither a signal this program ignores nor one this thread
// blocks reaches the engine that way.
TEST(ProcessManager, ChildLeadsItsGroupWithDefaultSignals) {
  struct sigaction ignore {
  }, old_usr2{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  Recorder rec;
  ProcessSpec s;
  s.program = "/bin/cat";
  s.args = {"/proc/self/stat", "/proc/self/status"};
  s.on_update = rec.callback();
  auto r = ProcessManager().run(std::move(s));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(r) << r.error().display();
  auto started = rec.all<ProcessUpdate::Started>();
  ASSERT_EQ(started.size(), 1u);
  // "pid (comm) state ppid pgrp session ..."
  const std::string first = r->stdout_text.substr(0, r->stdout_text.find('\n'));
  std::istringstream stat(first.substr(first.rfind(')') + 2));
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  stat >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, static_cast<long>(started[0].pid));
  EXPECT_EQ(ppid, static_cast<long>(::getpid()));
  EXPECT_NE(r->stdout_text.find("\nSigBlk:\t0000000000000000\n"), std::string::npos)
      << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("\nSigIgn:\t0000000000000000\n"), std::string::npos)
      << r->stdout_text;
}

// What fails between the start and the exec is reported with the child's own error.
TEST(ProcessManager, AMissingWorkingFolderIsAStartFailure) {
  TempDir dir;
  ProcessSpec s = sh("echo ran");
  s.working_dir = dir.path / "gone";
  auto r = ProcessManager().run(std::move(s));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(Error::Kind::EngineStartFailed)) << r.error().display();
  EXPECT_EQ(r.error().start_failed()->os_error, "No such file or directory (os error 2)");
}

// An engine ends with the program that started it, even when that program is killed outright and
// cleans nothing up.
TEST(ProcessManager, EngineDiesWithTheProgramThatStartedIt) {
  TempDir dir;
  const stdfs::path pid_file = dir.path / "engine.pid";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ProcessManager pm;
    auto r = pm.run(sh(fmt::format("echo $$ > '{}.tmp' && mv '{}.tmp' '{}' && exec sleep 60",
                                   pid_file.string(), pid_file.string(), pid_file.string())));
    ::_exit(r ? 0 : 1);
  }
  const bool started = wait_until([&] { return stdfs::exists(pid_file); }, 10s);
  ::kill(program, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(started) << "the engine never started";
  const pid_t engine = std::stoi(read_text(pid_file));
  EXPECT_TRUE(wait_until([&] { return process_gone(engine); }, 5s))
      << "engine " << engine << " outlived the program that started it";
  if (!process_gone(engine)) ::kill(engine, SIGKILL);
}

TEST(ProcessManager, SignalProcessGroupRefusesOwnAndAllGroups) {
  EXPECT_FALSE(signal_process_group(0, 0));
  EXPECT_FALSE(signal_process_group(1, 0));
  EXPECT_FALSE(signal_process_group(-5, 0));
  // A group that does not exist counts as success.
  EXPECT_TRUE(signal_process_group(4194000, SIGTERM));
}

}  // namespace
}  // namespace tz::process
