// What one engine start costs a program that holds a lot of memory. The process manager starts
// `/bin/true` and waits for it, once with nothing held and once while the program holds 2 GiB
// that it has written (4 KiB pages, as a heap of many small allocations is); the peer is a plain
// fork, exec and wait of the same program from the same process, which copies the page tables
// of everything held. Medians of interleaved rounds.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "core/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double manager_start() {
  tz::process::ProcessSpec spec;
  spec.program = "/bin/true";
  const auto t0 = Clock::now();
  auto r = tz::process::ProcessManager().run(std::move(spec));
  const double ms = ms_since(t0);
  if (!r || !r->success) {
    std::fprintf(stderr, "benchmark: /bin/true failed through the process manager\n");
    std::exit(1);
  }
  return ms;
}

double fork_start() {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_since(t0);
}

void compare(const char* what, int rounds) {
  manager_start();
  fork_start();
  std::vector<double> ours, peer;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(manager_start());
    peer.push_back(fork_start());
  }
  const double a = tz::bench::median(ours), b = tz::bench::median(peer);
  std::printf(
      "%s: process manager %.2f ms, fork+exec %.2f ms (medians of %d rounds); ratio %.1fx\n", what,
      a, b, rounds, b / a);
}

}  // namespace

int main() {
  constexpr int kRounds = 41;
  compare("start of /bin/true, nothing held", kRounds);
  constexpr size_t kHeld = size_t{2} << 30;
  void* mem = ::mmap(nullptr, kHeld, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::fprintf(stderr, "benchmark: cannot map 2 GiB\n");
    return 1;
  }
  ::madvise(mem, kHeld, MADV_NOHUGEPAGE);
  std::memset(mem, 1, kHeld);
  compare("start of /bin/true, 2 GiB held", kRounds);
  ::munmap(mem, kHeld);
  return 0;
}
