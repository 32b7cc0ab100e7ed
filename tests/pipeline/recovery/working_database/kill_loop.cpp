/*
 * Starts the running test binary again as a child limited to one test case, waits for one byte on
 * a pipe, then sends SIGKILL after a delay or lets the child finish. The project path and the
 * pipe's descriptor number travel in two environment variables, which the child reads through
 * kill_loop_project and kill_loop_ready. The child has to signal once its setup is done, because
 * both the delay and last_run_ count from that byte.
 */
#include "pipeline/recovery/working_database/kill_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tz::testing {

namespace {
constexpr const char* kProject = "TZ_KILL_LOOP_PROJECT";
constexpr const char* kReady = "TZ_KILL_LOOP_READY_FD";
// The child's end of the start pipe, under a number the child finds in its environment.
constexpr int kChildFd = 100;
}  // namespace

KillLoop::KillLoop(std::string child_test, const std::filesystem::path& project)
    : self_(std::filesystem::read_symlink("/proc/self/exe")),
      filter_("--gtest_filter=" + child_test),
      project_(std::string(kProject) + "=" + project.string()) {}

int KillLoop::run(std::chrono::microseconds delay) {
  int pipefd[2];
  // Close-on-exec keeps both original ends out of the child, which holds the write end only as
  // kChildFd.
  EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const std::string ready = std::string(kReady) + "=" + std::to_string(kChildFd);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(project_.data());
  envp.push_back(const_cast<char*>(ready.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {self_.data(), filter_.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], kChildFd);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self_.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) {
    ::close(pipefd[0]);
    return -2;
  }
  char byte = 0;
  // The parent's own write end is closed by now, so a child that exits without signalling gives
  // end of file: read returns 0 and the kill is skipped.
  const bool began = ::read(pipefd[0], &byte, 1) == 1;
  ::close(pipefd[0]);
  const auto started = std::chrono::steady_clock::now();
  if (began && delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  last_run_ = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // A child that finishes before the kill lands still reports its exit status, so -1 means that
  // SIGKILL really ended it.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::optional<std::filesystem::path> kill_loop_project() {
  const char* project = std::getenv(kProject);
  if (!project || !std::getenv(kReady)) return std::nullopt;
  return std::filesystem::path(project);
}

void kill_loop_ready() {
  const char* ready = std::getenv(kReady);
  if (!ready) return;
  const int fd = std::atoi(ready);
  EXPECT_EQ(::write(fd, "r", 1), 1);
  ::close(fd);
}

}  // namespace tz::testing
