#pragma once
// Engine-failure classification: turns the output of a failed external-program run into an
// EngineProcessFailure (which engine, operation, attempt, termination, bounded detail, failure
// kind and evidence lines), and classifies any error for a pipeline stage.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process_records.h"

namespace tz {

// Engine codes, shared with the pipeline event's engine.
enum EngineCode : uint8_t { kEngineSystem = 0, kEngineFfmpeg = 1, kEngineColmap = 2, kEngineTrainer = 3 };
std::string_view engine_display_name(uint8_t engine);  // "COLMAP", "Brush", else "Engine"

struct EngineProcessFailure {
  std::string label;
  std::string detail;
  std::vector<EngineProcessFailure> earlier_attempts;  // oldest first
  process::ProcessTermination termination;
  std::optional<std::string> kind;  // one of the failure kinds
  uint8_t engine = kEngineSystem;
  bool heuristic = false;

  std::string display() const;
};

}  // namespace tz
