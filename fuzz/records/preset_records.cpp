// Fuzzes the readers of the presets records through their descriptions: the optimisation
// configuration document and the trainer presets kept in run records. Every text either reads
// into a record whose written form reads back to the same record and the same text (unless it
// holds a number its float cannot hold), or fails with a Json error that carries its position.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/records/json.h"
#include "presets/config.h"
#include "presets/trainer_profile.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "preset_records invariant broken: %s\n%s\n", what, text.c_str());
  std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  auto first = tz::json::from_text<T>(text);
  if (!first) {
    if (first.error().kind() != tz::Error::Kind::Json ||
        first.error().text()->find(" at line ") == std::string::npos)
      broken("error without a position", first.error().display());
    return;
  }
  const std::string written = first->to_json().dump();
  auto again = tz::json::from_text<T>(written);
  if (!again) {
    // A number that does not fit its float (1e300 read as a 32-bit float) is written as null,
    // which the reader then refuses; any other written record reads back.
    if (again.error().text()->find("invalid type: null") == std::string::npos)
      broken("written record does not read back", written);
    return;
  }
  if (!(*again == *first)) broken("written record reads back differently", written);
  if (again->to_json().dump() != written) broken("second write differs", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader so one corpus covers all three.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      round_trip<tz::presets::PipelineOptimizationConfig>(text);
      break;
    case 1:
      round_trip<tz::presets::ResolvedBrushTrainingPreset>(text);
      break;
    default:
      round_trip<tz::presets::PlannerResolutionPlan>(text);
      break;
  }
  return 0;
}
