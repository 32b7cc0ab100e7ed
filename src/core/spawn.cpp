#include "core/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tz::process::detail {

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

SpawnResult spawn(const SpawnRequest& req) {
  FileActions fa;
  Attr attr;
  int err = 0;
  if (req.stdin_null)
    err = err ? err : posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (req.stdout_fd >= 0) {
    err = err ? err : posix_spawn_file_actions_adddup2(&fa.fa, req.stdout_fd, 1);
  } else {
    err = err ? err : posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (req.stderr_fd >= 0) {
    err = err ? err : posix_spawn_file_actions_adddup2(&fa.fa, req.stderr_fd, 2);
  } else {
    err = err ? err : posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (req.working_dir)
    err = err ? err : posix_spawn_file_actions_addchdir_np(&fa.fa, req.working_dir->c_str());
  // Whatever another thread opened without close-on-exec stays out of the child too.
  err = err ? err : posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (req.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    err = err ? err : posix_spawnattr_setpgroup(&attr.a, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  err = err ? err : posix_spawnattr_setsigmask(&attr.a, &none);
  err = err ? err : posix_spawnattr_setsigdefault(&attr.a, &all);
  err = err ? err : posix_spawnattr_setflags(&attr.a, flags);
  if (err) return {-1, err};

  std::vector<char*> argv;
  argv.reserve(req.args.size() + 2);
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (req.environment) {
    envp.reserve(req.environment->size() + 1);
    for (const auto& e : *req.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  err = posix_spawn(&pid, req.program.c_str(), &fa.fa, &attr.a, argv.data(), env);
  if (err) return {-1, err};
  return {pid, 0};
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    std::string prefix = name + "=";
    bool replaced = false;
    for (auto& e : out) {
      if (e.starts_with(prefix)) {
        e = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(prefix + value);
  }
  return out;
}

fs::Fd make_event() {
  return fs::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void notify(int event_fd) {
  if (event_fd < 0) return;
  uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(event_fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

ExitWatch::ExitWatch(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    fd_ = fs::Fd(fd);
    return;
  }
  fd_ = make_event();
  waiter_ = std::jthread([pid, efd = fd_.get()] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    notify(efd);
  });
}

ExitWatch::~ExitWatch() {
  // The fallback waiter only returns once the child has exited; its owner kills the child first.
  if (waiter_.joinable()) waiter_.join();
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
  }
}

int wait_readable(const std::vector<int>& fds,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout =
          left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    int r = ::poll(p.data(), p.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      if (!deadline || std::chrono::steady_clock::now() >= *deadline) return -1;
      continue;
    }
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].revents) return static_cast<int>(i);
  }
}

}  // namespace tz::process::detail
