#pragma once
// Kill loops: a test runs one of its own test cases as a child process over a project, waits
// until the child says that its work begins, and kills it with SIGKILL after a chosen delay, so
// that every kill lands inside the work however slowly the child program starts.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tz::testing {

class KillLoop {
 public:
  // `child_test` is the gtest name of the child case ("Suite.Case"); it is given the project.
  KillLoop(std::string child_test, const std::filesystem::path& project);

  // Runs the child and kills it `delay` after it began; a negative delay lets it finish. Gives
  // the exit status, or -1 when the child was killed.
  int run(std::chrono::microseconds delay);
  // From the child's start signal to its end, for the last run.
  std::chrono::microseconds last_run() const { return last_run_; }

 private:
  std::string self_;
  std::string filter_;
  std::string project_;
  std::chrono::microseconds last_run_{0};
};

// In the child: the project of the kill loop, none when this process is not a kill-loop child.
std::optional<std::filesystem::path> kill_loop_project();
// In the child: tells the parent that the work begins.
void kill_loop_ready();

}  // namespace tz::testing
