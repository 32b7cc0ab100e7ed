/*
 * Renders a failed engine run as text for display, with the current attempt first and the earlier
 * ones after it as context.
 */
#include "core/failure.h"

#include <fmt/format.h>

namespace tz {

std::string_view engine_display_name(uint8_t engine) {
  switch (engine) {
    case kEngineColmap: return "COLMAP";
    case kEngineTrainer: return "Brush";
    default: return "Engine";
  }
}

std::string EngineProcessFailure::display() const {
  // The current attempt is numbered after the earlier ones: two earlier entries make it attempt 3.
  std::string out = fmt::format("{} {} attempt {}: {}\n{}", engine_display_name(engine), label,
                                earlier_attempts.size() + 1, termination.display(), detail);
  for (size_t i = 0; i < earlier_attempts.size(); ++i)
    out += fmt::format("\n--- previous attempt {} (context only) ---\n{}\n{}", i + 1,
                       earlier_attempts[i].termination.display(), earlier_attempts[i].detail);
  return out;
}

}  // namespace tz
