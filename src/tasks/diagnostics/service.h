#pragma once
// DiagnosticService: the failure snapshots of the runs of one task service, kept in memory for
// the life of the process so that a user can later look at a report about a failed run and
// decide whether to send it. Capturing touches neither the disk nor the network; every text of a
// snapshot is redacted and bounded. One instance is shared by every clone of a task service.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text/time.h"
#include "core/version.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/progress/runtime/brush_execution.h"

namespace tz::tasks {

inline constexpr std::string_view kDiagnosticAppVersion = kVersion;
inline constexpr size_t kDiagnosticDetailBytes = 16384;
inline constexpr size_t kDiagnosticLogTailBytes = 65536;

// The fixed English sentence of a failure code ("pipeline_failed" and unknown codes share one).
std::string_view diagnostic_reason(std::string_view error_code);

// What a failed run hands to the capture.
struct FailureCapture {
  std::optional<pipeline::PipelineStage> stage;
  std::optional<pipeline::PipelineEngine> engine;
  std::optional<std::string> error_code;  // a failure kind, or none for "pipeline_failed"
  std::string detail;                     // the failure's error text
  std::string log_tail;                   // the failing process's log tail
  bool log_truncated = false;
  std::vector<std::string> private_values;
  std::vector<pipeline::BrushExecutionSnapshot> executions;
  std::optional<size_t> device_execution;  // the execution whose device was in use
  bool already_redacted = false;           // detail and log tail are redacted by the caller
  std::optional<std::string> terminal_save_message;  // why the run's terminal records failed
};

// One captured failure: the report fields (without the machine description, which is added when
// a report is prepared), the private values that redact it, and the trainer's device.
struct FailureSnapshot {
  std::string report_id;  // the failure id
  timefmt::SystemTime timestamp{};
  std::optional<pipeline::PipelineStage> stage;
  std::optional<pipeline::PipelineEngine> engine;
  std::string error_code;
  std::string reason;
  std::string detail;    // at most 16,384 bytes
  std::string log_tail;  // at most 65,536 bytes
  bool logs_truncated = false;
  std::vector<std::string> private_values;
  std::optional<pipeline::BrushDeviceSnapshot> device;
};

class DiagnosticService {
 public:
  DiagnosticService() : reports_(std::make_shared<Reports>()) {}

  // Records a snapshot of the failure and returns its new id (UUID v4). Never fails.
  std::string capture_with_log(FailureCapture capture) const;
  std::optional<FailureSnapshot> snapshot(const std::string& failure_id) const;

 private:
  struct Reports {
    std::mutex mutex;
    std::map<std::string, FailureSnapshot> failures;
  };
  std::shared_ptr<Reports> reports_;
};

}  // namespace tz::tasks
