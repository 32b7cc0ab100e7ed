// SIGTERM (or Ctrl-C) during a subcommand cancels it, and the engine it started ends with it.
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

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CliCancel, SigtermEndsTheSubcommandAndItsEngine) {
  char tmpl[] = "/tmp/tz-cli-cancel-XXXXXX";
  stdfs::path root = mkdtemp(tmpl);
  stdfs::path engines = root / "engines";
  stdfs::create_directories(engines);
  stdfs::create_symlink("/usr/bin/ffprobe", engines / "ffprobe");
  // An FFmpeg that records its pid and then hangs, whatever it is asked.
  {
    std::ofstream s(engines / "ffmpeg");
    s << "#!/bin/sh\necho $$ > " << (root / "ffmpeg.pid").string() << "\nexec sleep 60\n";
  }
  stdfs::permissions(engines / "ffmpeg", stdfs::perms::owner_all);
  auto made = testing::run_program(
      "/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                          "2", (root / "clip.mp4").string()});
  ASSERT_EQ(made.status, 0) << made.err;

  stdfs::path err_file = root / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* e = freopen(err_file.c_str(), "w", stderr);
    (void)e;
    execl(TZ_KORVANTHIUM, TZ_KORVANTHIUM, "extract", "--engine-dir", engines.c_str(),
          (root / "clip.mp4").c_str(), "--output", (root / "out" / "frames").c_str(), nullptr);
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stdfs::exists(root / "ffmpeg.pid") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(stdfs::exists(root / "ffmpeg.pid")) << slurp(err_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t engine = std::stoi(slurp(root / "ffmpeg.pid"));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(slurp(err_file), "任务已取消\n");
  // The engine's whole group was ended; allow its reaping by init a moment.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(engine, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "engine " << engine << " outlived the cancelled command";
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace tz
