// Signals to the command-line program while a subcommand runs an engine: SIGINT, SIGTERM and
// SIGHUP cancel it (status 1, the cancellation text) and the engine ends with it, also while
// generate is still inspecting its inputs with FFprobe; SIGPIPE is
// ignored; after a SIGKILL, which nothing can catch, the engine still dies with its parent. A
// closed standard output is a write error with status 1.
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
    {
      std::ofstream s(engines / "ffmpeg");
      s << "#!/bin/sh\necho $$ > " << (root / "ffmpeg.pid").string() << "\nexec sleep 60\n";
    }
    stdfs::permissions(engines / "ffmpeg", stdfs::perms::owner_all);
    auto made = testing::run_program(
        "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                            "-t", "2", (root / "clip.mp4").string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override { stdfs::remove_all(root); }

  // Starts an extraction and waits until its FFmpeg runs; returns the program's pid and sets
  // `engine` to FFmpeg's.
  pid_t start_extraction(pid_t& engine) {
    std::error_code ec;
    stdfs::remove(root / "ffmpeg.pid", ec);
    pid_t pid = fork();
    if (pid == 0) {
      FILE* e = freopen(err_file().c_str(), "w", stderr);
      (void)e;
      execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "extract", "--engine-dir", engines.c_str(),
            (root / "clip.mp4").c_str(), "--output", (root / "out" / "frames").c_str(), nullptr);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (slurp(root / "ffmpeg.pid").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    const std::string text = slurp(root / "ffmpeg.pid");
    engine = text.empty() ? 0 : std::stoi(text);
    return pid;
  }
  stdfs::path err_file() const { return root / "stderr.txt"; }

  stdfs::path root, engines;
};

TEST_F(CliSignals, InterruptTerminateAndHangUpCancelTheSubcommandAndItsEngine) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    pid_t engine = 0;
    const pid_t pid = start_extraction(engine);
    ASSERT_GT(engine, 0) << slurp(err_file());
    // A broken pipe elsewhere must not end the program.
    ASSERT_EQ(kill(pid, SIGPIPE), 0);
    ASSERT_EQ(kill(pid, sig), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << strsignal(sig) << ": ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 1) << strsignal(sig);
    EXPECT_EQ(slurp(err_file()), "任务已取消\n") << strsignal(sig);
    // The engine's whole group was ended; allow its reaping by init a moment.
    EXPECT_TRUE(gone_within(engine, 2s))
        << "engine " << engine << " outlived the command cancelled by " << strsignal(sig);
  }
}

TEST_F(CliSignals, InterruptWhileGenerateInspectsItsInputsEndsFfprobe) {
  // FFprobe records its pid and hangs, as a probe of a stalled network share would.
  stdfs::remove(engines / "ffprobe");
  {
    std::ofstream s(engines / "ffprobe");
    s << "#!/bin/sh\necho $$ > " << (root / "ffprobe.pid").string() << "\nexec sleep 60\n";
  }
  stdfs::permissions(engines / "ffprobe", stdfs::perms::owner_all);
  for (const bool inspect_only : {true, false}) {
    std::error_code ec;
    stdfs::remove(root / "ffprobe.pid", ec);
    pid_t pid = fork();
    if (pid == 0) {
      FILE* e = freopen(err_file().c_str(), "w", stderr);
      (void)e;
      const std::string home = (root / "home").string();
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      const std::string projects = (root / "projects").string();
      execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "generate", "--engine-dir", engines.c_str(),
            (root / "clip.mp4").c_str(), "--projects-root", projects.c_str(),
            inspect_only ? "--inspect" : "--quality", inspect_only ? nullptr : "fast", nullptr);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (slurp(root / "ffprobe.pid").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    const std::string text = slurp(root / "ffprobe.pid");
    ASSERT_FALSE(text.empty()) << slurp(err_file());
    const pid_t probe = std::stoi(text);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(slurp(err_file()), "任务已取消\n");
    // FFprobe ran in a group of its own, and the whole group is gone.
    EXPECT_TRUE(gone_within(probe, 2s)) << "ffprobe outlived the interrupted inspection";
    EXPECT_NE(kill(-probe, 0), 0) << "ffprobe's process group outlived the inspection";
    if (!gone(probe)) kill(-probe, SIGKILL);
    EXPECT_FALSE(stdfs::exists(root / "projects" / ".cli-task-records" / "tasks.json"));
  }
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
