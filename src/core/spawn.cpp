#include "core/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tz::process::detail {

namespace {

// In the child, between fork and exec, only async-signal-safe calls are made; everything that
// allocates is prepared by the parent.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t r;
  do {
    r = ::write(report_fd, &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

bool move_to(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
  return ::dup2(fd, target) == target;
}

bool open_null_at(int target, int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  bool ok = ::dup2(fd, target) == target;
  ::close(fd);
  return ok;
}

[[noreturn]] void exec_child(const SpawnRequest& req, pid_t parent, int report_fd, char** argv,
                             char** envp) {
  // Default dispositions for every signal (a handler of the parent must not run here), then the
  // signal mask that the parent blocked around the fork is cleared just before exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (req.new_process_group && ::setpgid(0, 0) != 0) child_fail(report_fd, errno);
  // The child dies with the thread that forked it; if that is already gone, so is the child.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  if (::getppid() != parent) child_fail(report_fd, ESRCH);
  if (req.stdin_null && !open_null_at(0, O_RDONLY)) child_fail(report_fd, errno);
  if (!(req.stdout_fd >= 0 ? move_to(req.stdout_fd, 1) : open_null_at(1, O_WRONLY)))
    child_fail(report_fd, errno);
  if (!(req.stderr_fd >= 0 ? move_to(req.stderr_fd, 2) : open_null_at(2, O_WRONLY)))
    child_fail(report_fd, errno);
  if (req.working_dir && ::chdir(req.working_dir->c_str()) != 0) child_fail(report_fd, errno);
  // Whatever another thread opened without close-on-exec stays out of the child too; the report
  // pipe closes itself at exec.
  if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(req.program.c_str(), argv, envp);
  child_fail(report_fd, errno);
}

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
  // The child reports a failure before exec through this pipe; end of input means exec ran.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  fs::Fd report_r(report[0]), report_w(report[1]);

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(req, parent, report_w.get(), argv.data(), env);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {-1, fork_errno};
  report_w = fs::Fd();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, child_errno};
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
