#include "core/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

extern char** environ;

namespace tz::process::detail {

namespace {

// The child shares the parent's memory until it execs (CLONE_VM | CLONE_VFORK), so starting an
// engine costs the same whether the program holds megabytes or gigabytes: nothing is copied, not
// even page tables. The spawning thread is suspended until the exec or the child's exit. The
// child runs on a stack of its own and makes only async-signal-safe calls that write nothing the
// parent reads except `error`; everything that allocates is prepared by the parent. It is not
// instrumented by the address sanitizer, whose bookkeeping of stack frames would otherwise be
// left behind on a stack that is unmapped after the start.
struct ChildStart {
  const SpawnRequest* req = nullptr;
  pid_t parent = 0;
  char** argv = nullptr;
  char** envp = nullptr;
  int error = 0;              // set by the child when it cannot exec
  std::span<const int> keep;  // inherited descriptors, ascending, each above 2
};

#define TZ_CHILD_CODE __attribute__((no_sanitize_address, noinline))

TZ_CHILD_CODE int child_fail(ChildStart* start, int err) {
  start->error = err != 0 ? err : ECHILD;
  ::_exit(127);
}

TZ_CHILD_CODE bool move_to(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
  return ::dup2(fd, target) == target;
}

TZ_CHILD_CODE bool open_null_at(int target, int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  bool ok = ::dup2(fd, target) == target;
  ::close(fd);
  return ok;
}

TZ_CHILD_CODE int exec_child(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  const SpawnRequest& req = *start->req;
  // Default dispositions for every signal (a handler of the parent must not run here: the
  // handler table is the child's own copy), then the signal mask that the parent blocked around
  // the start is cleared just before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (req.outlive_starter) {
    if (::setsid() < 0) return child_fail(start, errno);
  } else {
    if (req.new_process_group && ::setpgid(0, 0) != 0) return child_fail(start, errno);
    // The child dies with the thread that started it; if that is already gone, so is the child.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
      return child_fail(start, errno);
    if (::getppid() != start->parent) return child_fail(start, ESRCH);
  }
  if (req.stdin_null && !open_null_at(0, O_RDONLY)) return child_fail(start, errno);
  if (!(req.stdout_fd >= 0 ? move_to(req.stdout_fd, 1) : open_null_at(1, O_WRONLY)))
    return child_fail(start, errno);
  if (!(req.stderr_fd >= 0 ? move_to(req.stderr_fd, 2) : open_null_at(2, O_WRONLY)))
    return child_fail(start, errno);
  if (req.working_dir && ::chdir(req.working_dir->c_str()) != 0) return child_fail(start, errno);
  // Whatever another thread opened without close-on-exec stays out of the child too, apart from
  // the descriptors handed over on purpose (sorted and checked by the parent).
  unsigned from = 3;
  for (int fd : start->keep) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return child_fail(start, errno);
    if (static_cast<unsigned>(fd) > from)
      ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(req.program.c_str(), start->argv, start->envp);
  return child_fail(start, errno);
}

#undef TZ_CHILD_CODE

// The child's stack: small, since the child only sets itself up and execs, with a guard page
// below it so that an overflow faults instead of writing into the parent's memory.
constexpr size_t kChildStack = 64 * 1024;
constexpr size_t kGuard = 4096;

class ChildStack {
 public:
  ChildStack() {
    void* p = ::mmap(nullptr, kChildStack + kGuard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (::mprotect(base_, kGuard, PROT_NONE) != 0) {
      ::munmap(base_, kChildStack + kGuard);
      base_ = nullptr;
    }
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_) ::munmap(base_, kChildStack + kGuard);
  }
  void* top() const { return base_ ? base_ + kGuard + kChildStack : nullptr; }

 private:
  char* base_ = nullptr;
};

}  // namespace

SpawnResult spawn(const SpawnRequest& req) {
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
  std::vector<int> keep = req.inherited_fds;
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  for (int fd : keep)
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) return {-1, EBADF};
  ChildStack stack;
  if (!stack.top()) return {-1, errno != 0 ? errno : ENOMEM};
  ChildStart start{&req, ::getpid(), argv.data(), env, 0, keep};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // Returns once the child has exec'd or exited; its report is then in `start.error`.
  const pid_t pid = ::clone(exec_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {-1, clone_errno};
  if (start.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, start.error};
  }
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
