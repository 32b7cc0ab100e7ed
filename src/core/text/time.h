#pragma once
// RFC 3339 UTC timestamps: one writer and one reader.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz::timefmt {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-31T08:35:55.123456789Z"; fraction_digits 0..9 (0 writes no fraction).
std::string rfc3339(SystemTime t, int fraction_digits = 9);
// The same text written into `out` (nothing allocated); a view of it comes back.
inline constexpr size_t kRfc3339Max = 48;
std::string_view rfc3339_into(SystemTime t, int fraction_digits, char (&out)[kRfc3339Max]);
std::string now_rfc3339(int fraction_digits = 9);
// Reads an RFC 3339 date-time (any offset, optional fraction); none when malformed.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// Nanoseconds since the Unix epoch.
int64_t unix_nanos(SystemTime t);
// Local date-time "%Y%m%d-%H%M%S" used to name projects and capture folders.
std::string local_stamp(SystemTime t);

}  // namespace tz::timefmt
