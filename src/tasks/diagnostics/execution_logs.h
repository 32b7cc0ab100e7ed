#pragma once
// The run's memory of which byte range of which engine log belongs to which external process:
// the runner reports each logged process as it starts and ends; a process that failed has the
// tail of its output read at once, so that a later failure report shows what it printed even when
// the file grows or goes away. At most 32 processes are remembered, oldest dropped first.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/run/collaborators.h"
#include "tasks/logs/registered_log.h"
#include "tasks/logs/tails.h"

namespace tz::tasks {

inline constexpr size_t kMaxExecutionLogs = 32;
inline constexpr uint64_t kExecutionTailBytes = 65536;
inline constexpr size_t kExecutionTailLines = 200;

class ExecutionLogs final : public pipeline::ExecutionLogRegistry {
 public:
  void opened(const std::string& run_id, const pipeline::PipelineOperation& operation,
              pipeline::PipelineEngine engine, uint32_t process_id,
              const std::filesystem::path& logs_folder, const std::filesystem::path& log,
              uint64_t position) override;
  void closed(const std::string& run_id, const pipeline::PipelineOperation& operation,
              pipeline::PipelineEngine engine, uint32_t process_id,
              const process::ProcessUpdate::LogClosed& exit) override;
  std::optional<pipeline::FrozenExecutionLog> freeze_for_failure(
      const std::string& run_id, const pipeline::PipelineOperation& operation,
      engines::EngineKind engine,
      const std::optional<process::ProcessTermination>& termination) override;

 private:
  struct Entry {
    logs::RegisteredLog registered;
    std::filesystem::path log;  // as the runner named it
    bool closed = false;
    uint64_t end = 0;
    pipeline::PipelineOperation operation;
    pipeline::PipelineEngine engine = pipeline::PipelineEngine::System;
    uint32_t process_id = 0;
    std::string run_id;
    std::optional<logs::DiagnosticTail> tail;
    std::optional<process::ProcessTermination> termination;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace tz::tasks
