// Signals to the command-line program while a subcommand runs an engine: SIGINT, SIGTERM and
// SIGHUP end it as they end any program, and the engine (which a terminal's Ctrl-C does not
// reach: it runs in a process group of its own) dies with it, also while generate is still
// inspecting its inputs with FFprobe or checking the GPUs, and after a SIGKILL; SIGPIPE is
// ignored. A closed standard output is a write error with status 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bin/korvanthium/run_program.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gone, or a zombie left for a reaper that is not us.
bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!gone(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return gone(pid);
}

// An engines folder whose FFmpeg records its pid and then hangs, whatever it is asked, and a
// short clip to extract frames from.
class CliSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tz-cli-cancel-XXXXXX";
    root = mkdtemp(tmpl);
    engines = root / "engines";
    stdfs::create_directories(engines);
    stdfs::create_symlink("/usr/bin/ffprobe", engines / "ffprobe");
    hang("ffmpeg");
    auto made = testing::run_program(
        "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                            "-t", "2", (root / "clip.mp4").string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override { stdfs::remove_all(root); }

  // The engine `name` of the folder records its pid in {name}.pid and then hangs.
  void hang(const std::string& name) {
    std::error_code ec;
    stdfs::remove(engines / name, ec);
    {
      std::ofstream s(engines / name);
      s << "#!/bin/sh\necho $$ > " << (root / (name + ".pid")).string() << "\nexec sleep 60\n";
    }
    stdfs::permissions(engines / name, stdfs::perms::owner_all);
  }

  // Starts korvanthium with `args` (its home in the test folder) and waits until the hanging
  // engine `name` runs; returns the program's pid and sets `engine` to the engine's.
  pid_t start(const std::vector<std::string>& args, const std::string& name, pid_t& engine) {
    const stdfs::path pid_file = root / (name + ".pid");
    std::error_code ec;
    stdfs::remove(pid_file, ec);
    pid_t pid = fork();
    if (pid == 0) {
      FILE* e = freopen(err_file().c_str(), "w", stderr);
      (void)e;
      const std::string home = (root / "home").string();
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      std::vector<std::string> all = args;
      std::vector<char*> argv{const_cast<char*>(TZ_KORVANTHIUM)};
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TZ_KORVANTHIUM, argv.data());
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (slurp(pid_file).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    const std::string text = slurp(pid_file);
    engine = text.empty() ? 0 : std::stoi(text);
    return pid;
  }
  pid_t start_extraction(pid_t& engine) {
    return start({"extract", "--engine-dir", engines.string(), (root / "clip.mp4").string(),
                  "--output", (root / "out" / "frames").string()},
                 "ffmpeg", engine);
  }
  stdfs::path err_file() const { return root / "stderr.txt"; }

  stdfs::path root, engines;
};

// The program ends by the signal itself, as any program does, and its engine goes with it.
void expect_ended_by(pid_t pid, int sig, pid_t engine, const char* what) {
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << what << ": exited with status " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), sig) << what;
  // Its parent-death signal ends the engine; allow its reaping by init a moment.
  EXPECT_TRUE(gone_within(engine, 2s)) << what << " (" << engine << ") outlived the program "
                                       << "ended by " << strsignal(sig);
  if (!gone(engine)) kill(-engine, SIGKILL);
}

TEST_F(CliSignals, InterruptTerminateAndHangUpEndTheProgramAndItsEngine) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    pid_t engine = 0;
    const pid_t pid = start_extraction(engine);
    ASSERT_GT(engine, 0) << slurp(err_file());
    // A broken pipe elsewhere must not end the program (it would be the signal that ended it).
    ASSERT_EQ(kill(pid, SIGPIPE), 0);
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(pid, sig, engine, "ffmpeg"));
  }
}

TEST_F(CliSignals, InterruptWhileGenerateInspectsItsInputsEndsFfprobe) {
  // FFprobe hangs, as a probe of a stalled network share would.
  hang("ffprobe");
  for (const bool inspect_only : {true, false}) {
    std::vector<std::string> args = {"generate",        "--engine-dir",
                                     engines.string(),  (root / "clip.mp4").string(),
                                     "--projects-root", (root / "projects").string()};
    if (inspect_only) args.push_back("--inspect");
    pid_t probe = 0;
    const pid_t pid = start(args, "ffprobe", probe);
    ASSERT_GT(probe, 0) << slurp(err_file());
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(pid, SIGINT, probe, "ffprobe"));
    EXPECT_FALSE(stdfs::exists(root / "projects" / ".cli-task-records" / "tasks.json"));
  }
}

// The GPU check's nvidia-smi hangs (a wedged driver): an interrupt ends the program, and
// nvidia-smi with it, before anything is created.
TEST_F(CliSignals, InterruptDuringTheGpuCheckEndsNvidiaSmi) {
  stdfs::create_directories(root / "bin");
  {
    std::ofstream s(root / "bin" / "nvidia-smi");
    s << "#!/bin/sh\necho $$ > " << (root / "nvidia-smi.pid").string() << "\nexec sleep 60\n";
  }
  stdfs::permissions(root / "bin" / "nvidia-smi", stdfs::perms::owner_all);
  const char* old_path = getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (root.string() + "/bin:" + saved).c_str(), 1);
  pid_t smi = 0;
  const pid_t pid =
      start({"generate", "--engine-dir", std::string(TZ_BINARY_DIR) + "/engines",
             (root / "clip.mp4").string(), "--projects-root", (root / "projects").string()},
            "nvidia-smi", smi);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_GT(smi, 0) << slurp(err_file());
  ASSERT_EQ(kill(pid, SIGINT), 0);
  ASSERT_NO_FATAL_FAILURE(expect_ended_by(pid, SIGINT, smi, "nvidia-smi"));
  EXPECT_FALSE(stdfs::exists(root / "projects" / ".cli-task-records" / "tasks.json"));
}

TEST_F(CliSignals, EngineDiesWithAKilledProgram) {
  pid_t engine = 0;
  const pid_t pid = start_extraction(engine);
  ASSERT_GT(engine, 0) << slurp(err_file());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(gone_within(engine, 2s)) << "engine " << engine << " outlived the killed program";
  if (!gone(engine)) kill(engine, SIGKILL);
}

TEST(CliOutput, ClosedStandardOutputIsAWriteErrorWithStatusOne) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // nobody reads
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "health", "--engine-dir", "/nonexistent", nullptr);
    _exit(127);
  }
  close(p[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

}  // namespace
}  // namespace tz
