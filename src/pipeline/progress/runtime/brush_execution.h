#pragma once
// One trainer process of a task run: when it started and ended, its exit code, the GPU and
// graphics backend it used, its configuration values and the trainer preset it was given. The task
// run keeps these under "brush_executions" and folds each runtime snapshot into the newest one.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/progress/runtime/snapshot.h"
#include "presets/trainer_profile.h"

namespace tz::pipeline {

struct BrushDeviceSnapshot {
  std::string name;
  std::optional<uint64_t> totalMemoryMb;
  std::optional<std::string> driverVersion;

  json::Value to_json() const;
  static Result<BrushDeviceSnapshot> from_json(const json::Value& v);
  bool operator==(const BrushDeviceSnapshot&) const = default;
};

struct BrushExecutionSnapshot {
  std::optional<PipelineOperation> operation;
  uint32_t processId = 0;
  timefmt::SystemTime startedAt{};
  std::optional<timefmt::SystemTime> endedAt;
  std::optional<int32_t> exitCode;
  std::optional<std::string> backend;
  std::optional<BrushDeviceSnapshot> device;
  std::map<std::string, std::string> config;
  std::optional<presets::ResolvedBrushTrainingPreset> configuration;
  bool deviceAmbiguous = false;  // written only when true

  // Brings the record up to date from a snapshot of the same process; a closed record never
  // changes.
  void update(const RuntimeSnapshot& s);
  // Closes the record once, with the current time and the given exit code.
  void finish(std::optional<int32_t> exit_code);
  // "Brush attempt {index + 1}: device=...; backend=...; ..." for the diagnostic report.
  std::string diagnostic_summary(size_t index) const;
  // The MCP view: snake_case keys in ascending order, without processId, config and ambiguity.
  json::Value public_view() const;

  json::Value to_json() const;
  static Result<BrushExecutionSnapshot> from_json(const json::Value& v);
  bool operator==(const BrushExecutionSnapshot&) const = default;
};

// The last eight records of a run, oldest first, in their public view.
json::Value public_executions(const std::vector<BrushExecutionSnapshot>& runs);

}  // namespace tz::pipeline
