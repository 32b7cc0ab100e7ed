#pragma once
// Records of one external-program run: how it ended (ProcessTermination), what it printed
// (ProcessOutput), the events of its life (ProcessUpdate) and resource samples (ProcessResources).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::process {

struct ProcessTermination {
  std::optional<int32_t> exit_code;
  std::optional<std::string> windows_status;
  std::optional<int32_t> signal;
  std::optional<bool> core_dumped;

  // "exit_code: Some(0)", "exit_code: None; signal: 9; core_dumped: Some(false)".
  std::string display() const;
  // Killed by a signal, or one of the listed fatal Windows statuses.
  bool abnormal() const;

  json::Value to_json() const;  // {"exitCode", then the optional keys when present}
  static Result<ProcessTermination> from_json(const json::Value& v);
  bool operator==(const ProcessTermination&) const = default;
};

struct ProcessOutput {
  std::string stdout_text;
  std::string stderr_text;
  ProcessTermination termination;
  bool success = false;

  // stderr trimmed, or stdout trimmed when stderr is blank; its last 4096 characters.
  std::string failure_detail() const;
};

enum class ProcessStream { Stdout, Stderr };

struct GpuResources {
  std::string uuid;
  std::string name;
  std::optional<float> utilization_percent;
  std::optional<uint64_t> memory_used_mib;
  std::optional<uint64_t> memory_total_mib;

  json::Value to_json() const;             // every key written; absent values as null
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<GpuResources> from_json(const json::Value& v);
  bool operator==(const GpuResources&) const = default;
};

struct ProcessResources {
  std::string sampled_at;  // RFC 3339 UTC
  uint32_t process_id = 0;
  std::optional<float> cpu_percent;
  std::optional<uint64_t> memory_bytes;
  std::vector<GpuResources> gpus;
  std::string gpu_status = "unavailable";  // "available", "unavailable" or "unsupported"

  // {"processId", "sampledAt", "cpuPercent", "memoryBytes", "gpus", "gpuStatus"}; the reader also
  // takes the array form.
  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<ProcessResources> from_json(const json::Value& v);
  bool operator==(const ProcessResources&) const = default;
};

struct ProcessUpdate {
  struct Started {
    uint32_t pid;
  };
  struct LogOpened {
    std::filesystem::path path;
    uint64_t offset;
  };
  struct Output {
    ProcessStream stream;
    std::string line;
  };
  struct Elapsed {
    uint64_t ms;
  };
  struct Resources {
    ProcessResources sample;
  };
  struct LogClosed {
    bool success;
    uint64_t end_offset;
    ProcessTermination termination;
    std::filesystem::path path;
  };
  struct Exited {
    std::optional<int32_t> exit_code;
    std::filesystem::path program;
  };
  std::variant<Started, LogOpened, Output, Elapsed, Resources, LogClosed, Exited> event;
};

// Receives the updates of a run. Called from several threads at once; must not block.
using UpdateCallback = std::function<void(const ProcessUpdate&)>;

}  // namespace tz::process
