#pragma once
// Low-level child start used by the process manager and the GPU query: a child that shares the
// parent's memory until it execs (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so a
// start copies neither the pages nor the page tables of a program that holds gigabytes. Every
// descriptor above 2 is closed in the child, signal dispositions and mask are reset, and
// optionally the child leads a new process group. Descriptors named in `inherited_fds` are the
// only exception: they stay open, at the same numbers, across the exec. The child gets SIGKILL when
// the thread that spawned it ends (PR_SET_PDEATHSIG), so a killed parent leaves no engine behind:
// spawn from a thread that outlives the child (the run's own thread, which waits for it). Also
// small descriptor helpers (event descriptors, pidfds).
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files/fs.h"

namespace tz::process::detail {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> working_dir;
  const std::vector<std::string>* environment = nullptr;  // "NAME=VALUE"; null: inherit
  bool stdin_null = false;                                // else inherited
  int stdout_fd = -1;                                     // -1: /dev/null
  int stderr_fd = -1;                                     // -1: /dev/null
  bool new_process_group = false;
  // A session of its own and no tie to the starting thread: the child lives on after this
  // program ends (a browser window the user keeps). It is still reaped by whoever waits for it.
  bool outlive_starter = false;
  std::vector<int> inherited_fds;  // above 2; kept open in the child at the same numbers
};

// The child's pid, or the errno value of the failed start.
struct SpawnResult {
  pid_t pid = -1;
  int error = 0;
};
SpawnResult spawn(const SpawnRequest& req);

// The inherited environment with `pairs` applied in order (a name already present is replaced).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// A non-blocking, close-on-exec eventfd; notify() makes it readable.
fs::Fd make_event();
void notify(int event_fd);

// A descriptor that becomes readable once the child has exited (it stays unreaped): a pidfd, or,
// on kernels without pidfds, an eventfd notified by a thread blocked in waitid(WNOWAIT).
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();
  int fd() const { return fd_.get(); }

 private:
  fs::Fd fd_;
  std::jthread waiter_;
};

// Reaps the child and returns its raw wait status.
std::optional<int> reap(pid_t pid);

// poll(2) on up to a few descriptors for readability, retrying on EINTR until `deadline`
// (none: no limit). Returns the index of the first readable descriptor, or -1 on time-out.
int wait_readable(const std::vector<int>& fds,
                  std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tz::process::detail
