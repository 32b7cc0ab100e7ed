#pragma once
// Small helpers shared by the engine checks: comparable driver / compute-capability versions,
// the one-line bounded form of outside output, and the engine-health.log diagnostics file under
// the user's state home.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text/numbers.h"

namespace tz::engines {

using tz::parse_plain_unsigned;

// A version as major and minor numbers, ordered by major and then minor.
struct NumericVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  auto operator<=>(const NumericVersion&) const = default;
};

// "580.95.05" -> (580, 95); "12" -> (12, 0); anything malformed -> none.
std::optional<NumericVersion> parse_version(std::string_view text);

// Line feeds and carriage returns become spaces; longer than 4096 bytes is cut at a UTF-8
// boundary and ends with "…".
std::string bounded_diagnostic(std::string_view text);

// <state home>/Korvanthium/engine-health.log, or none (the state home of project/store/roots.h).
std::optional<std::filesystem::path> engine_health_log_path();

// Appends "<unix seconds> <text>\n" to engine-health.log; the file is emptied first when it has
// reached 512 KiB. Never fails: every problem is ignored.
void append_acceleration_diagnostic(std::string_view text);

inline constexpr uint64_t kEngineHealthLogLimit = 524288;

}  // namespace tz::engines
