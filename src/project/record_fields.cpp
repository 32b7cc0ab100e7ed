#include "project/record_fields.h"

#include <chrono>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/utf8.h"

namespace tz::project {

std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string_view s = text;
  if (s.size() >= 9 && utf8::ascii_lower(s.substr(0, 9)) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string digits;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return std::nullopt;
      } else {
        digits += s[i];
      }
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                     digits.substr(12, 4), digits.substr(16, 4), digits.substr(20, 12));
}

Result<Uuid> decode_uuid(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(
        json::error_at(fmt::format("invalid type: {}, expected UUID", json::unexpected(v)), v.pos));
  auto id = parse_uuid(v.as_string());
  if (!id)
    return std::unexpected(json::error_at(
        fmt::format("UUID parsing failed: invalid UUID `{}`", v.as_string()), v.pos));
  return *id;
}

Uuid new_uuid() {
  return crypto::uuid_v4();
}

std::string uuid_simple(const Uuid& id) {
  std::string out;
  for (char c : id)
    if (c != '-') out += c;
  return out;
}

std::string format_datetime(DateTime t) {
  const int64_t nanos = timefmt::unix_nanos(t);
  int64_t frac = nanos % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  int digits = 9;
  if (frac == 0)
    digits = 0;
  else if (frac % 1'000'000 == 0)
    digits = 3;
  else if (frac % 1'000 == 0)
    digits = 6;
  return timefmt::rfc3339(t, digits);
}

Result<DateTime> decode_datetime(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(
        json::error_at(fmt::format("invalid type: {}, expected a formatted date and time string",
                                   json::unexpected(v)),
                       v.pos));
  auto t = timefmt::parse_rfc3339(v.as_string());
  if (!t)
    return std::unexpected(json::error_at(
        fmt::format("input contains invalid characters: `{}` is not an RFC 3339 date-time",
                    v.as_string()),
        v.pos));
  return *t;
}

DateTime now_utc() {
  return std::chrono::time_point_cast<DateTime::duration>(std::chrono::system_clock::now());
}

Result<std::filesystem::path> decode_path(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected path string", json::unexpected(v)), v.pos));
  return std::filesystem::path(v.as_string());
}

}  // namespace tz::project
