#pragma once
// Helpers shared by the image and video tests: temporary folders, small files, and FFmpeg or
// ImageMagick runs that make real fixtures.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process/process.h"

extern char** environ;

namespace tz::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tz-media-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a program with its output discarded; true when it exits with status 0.
inline bool run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A short clip from an FFmpeg lavfi source.
inline bool make_lavfi_video(const std::filesystem::path& out, const std::string& source,
                             double seconds, const std::string& codec, const std::string& pix_fmt) {
  return run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", source, "-t",
                    std::to_string(seconds), "-c:v", codec, "-pix_fmt", pix_fmt, out.string()});
}

// A regular file that is an FFmpeg concat playlist naming a FIFO beside it: a reader that follows
// the playlist blocks on the FIFO for ever.
inline std::filesystem::path make_fifo_playlist(const std::filesystem::path& dir,
                                                const std::string& name = "playlist.mp4") {
  ::mkfifo((dir / "pipe.mp4").c_str(), 0600);
  write_bytes(dir / name, "ffconcat version 1.0\nfile pipe.mp4\n");
  return dir / name;
}

// Cancels a process manager after `limit` unless destroyed first, so that a test whose fault
// would leave a child blocked for ever (an FFmpeg reading a FIFO) ends instead.
class CancelAfter {
 public:
  CancelAfter(const process::ProcessManager& manager, std::chrono::milliseconds limit)
      : thread_([&manager, limit](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, limit, [] { return false; });
          if (!stop.stop_requested()) manager.cancel();
        }) {}

 private:
  std::jthread thread_;
};

// One still image from an FFmpeg lavfi source (format by extension).
inline bool make_lavfi_image(const std::filesystem::path& out, const std::string& source,
                             const std::string& pix_fmt) {
  return run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", source,
                    "-frames:v", "1", "-pix_fmt", pix_fmt, out.string()});
}

}  // namespace tz::testing
