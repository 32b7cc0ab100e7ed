#pragma once
// ProcessManager: the only way the system runs an external program. Each run spawns the child
// in its own process group, streams its output line by line, captures stdout and stderr,
// samples CPU, memory and GPU use, appends a plain-text run log, and ends the child's whole
// process group when the run ends, fails or is cancelled. A non-zero exit is not an error of the
// manager: it is reported in the returned ProcessOutput.
//
// Threads: each run has its own threads for the stdout pump, the stderr pump and, with an update
// callback, the one-second ticker and the resource sampler (whose measurements are blocking-pool
// jobs); the calling thread waits on a pidfd for the child's exit and on an eventfd for
// cancellation (no polling loop). When the child has exited its group is killed before the child
// is reaped, so a reused group id is never signalled; the ticker is let run to its next wake-up,
// and a descendant still holding the pipes open is abandoned after a short grace. No update is
// sent after run() returns: every thread is joined first.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process_records.h"
#include "core/threads/cancel.h"

namespace tz::process {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::filesystem::path> log_path;
  UpdateCallback on_update;  // empty: no updates, no ticks, no samples
  // Cancels this run only (SIGTERM, 3 s, SIGKILL, then Cancelled), e.g. a child token of the
  // caller's; the manager's root token cancels every run.
  std::optional<CancellationToken> cancel;
  // Caller-side deadline: when it passes the run is abandoned (its group killed, no closing log
  // line) and fails with an Io error of code ETIMEDOUT ("deadline has elapsed").
  std::optional<std::chrono::milliseconds> timeout;
  // Descriptors the child inherits at the same numbers (every other one stays close-on-exec),
  // e.g. an input handed to an engine as "/proc/self/fd/N". The caller keeps them open for the
  // run.
  std::vector<int> inherited_fds;
  // The child reads the null device instead of the caller's standard input.
  bool stdin_null = false;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

class ProcessManager {
 public:
  ProcessManager();

  ProcessManager with_lifecycle(UpdateCallback cb) const;
  ProcessManager with_output_tail_limit(std::optional<size_t> bytes) const;
  ProcessManager with_structured_stdout_limit(std::optional<size_t> bytes) const;

  CancellationToken child_token() const;
  const CancellationToken& root_token() const;
  void cancel() const;
  bool has_active_processes() const;

  Result<ProcessOutput> run(ProcessSpec spec) const;
  Result<ProcessOutput> run_with_environment(ProcessSpec spec, const Environment& env) const;

  // Process-wide: the nvidia-smi that the resource sampler runs. A path replaces the PATH lookup
  // (a path that is no regular file means "no GPU tool": status "unsupported"); none restores
  // the lookup. Tests point it at a stand-in script.
  static void set_gpu_tool_override(std::optional<std::filesystem::path> p);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::optional<size_t> output_tail_limit_;
  std::optional<size_t> structured_stdout_limit_;
  std::shared_ptr<UpdateCallback> lifecycle_;
};

// Sends `sig` to the process group `pgid`; ESRCH counts as success. Ids 0 and 1 (our own group,
// every process) are refused with EINVAL.
Status signal_process_group(int pgid, int sig);

// True when the error is the caller-side deadline of ProcessSpec::timeout.
bool is_deadline_exceeded(const Error& e);

}  // namespace tz::process
