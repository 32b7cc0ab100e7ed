#pragma once
// Shared by the benchmark programs: a temporary folder that is removed when the program exits,
// and whole-process timing for comparisons with a peer tool (each side a fresh process, the two
// interleaved round by round so that both see the same machine state).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tz::bench {

// The program's temporary folder, made at the first call and removed at exit. The path lives on
// the heap and is never destroyed, so the exit handler can still read it after the static
// destructors of objects made later have run.
inline const std::filesystem::path& temp_dir() {
  static const std::filesystem::path* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tz-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* p = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(temp_dir(), ec);
    });
    return p;
  }();
  return *dir;
}

// Runs a whole program (standard output to /dev/null unless `out` names a file) and returns the
// wall-clock seconds from fork to reap; exits the benchmark when the program fails.
inline double time_process(const std::vector<std::string>& argv, const std::string& out = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark: %s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return s;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times `ours` and `peer` as whole processes, alternating for `rounds` rounds after one warm-up
// of each, and prints the medians and the throughput ratio (peer time / our time: above 1 means
// we are faster).
inline double compare_processes(const char* what, const std::vector<std::string>& ours,
                                const char* peer_name, const std::vector<std::string>& peer,
                                int rounds) {
  time_process(ours);
  time_process(peer);
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(time_process(ours));
    b.push_back(time_process(peer));
  }
  const double ma = median(a), mb = median(b);
  std::printf("%s: ours %.1f ms, %s %.1f ms (medians of %d interleaved rounds); ratio %.2fx\n",
              what, ma * 1e3, peer_name, mb * 1e3, rounds, mb / ma);
  return mb / ma;
}

}  // namespace tz::bench
