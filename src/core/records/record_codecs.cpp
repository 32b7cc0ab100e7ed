/*
 * Converts UUIDs, date-times and paths between their typed form and JSON text. Each kind has a
 * writer that builds a Value, a streamer that puts the same text straight into a Writer, and a
 * reader that checks for a string first and reports failures at the value's position. Writer and
 * streamer must keep giving identical text, since a record may be written either way.
 */
#include "core/records/record_codecs.h"

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace tz::json {

std::optional<std::string> parse_uuid(std::string_view text) {
  std::string_view s = text;
  // The prefix goes before the braces, so a braced UUID after "urn:uuid:" is accepted too.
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
  // Both branches leave exactly 32 characters (36 less 4 hyphens, or 32 as given), so the substr
  // calls below stay in range. A misplaced hyphen is refused here as a non-hex character.
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                     digits.substr(12, 4), digits.substr(16, 4), digits.substr(20, 12));
}

// Only drops hyphens: it neither checks nor lower-cases, so pass an id that parse_uuid() has
// normalized.
std::string uuid_simple(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c != '-') out += c;
  return out;
}

Value write_uuid(const std::string& id) {
  return Value(id);
}

void stream_uuid(Writer& w, const std::string& id) {
  w.string(id);
}

Result<std::string> read_uuid(const Value& v) {
  if (!v.is_string())
    return std::unexpected(
        error_at(fmt::format("invalid type: {}, expected UUID", unexpected(v)), v.pos));
  auto id = parse_uuid(v.as_string());
  if (!id)
    return std::unexpected(
        error_at(fmt::format("UUID parsing failed: invalid UUID `{}`", v.as_string()), v.pos));
  return *id;
}

namespace {

// As few fraction digits (0, 3, 6 or 9) as keep the time exact.
int datetime_digits(timefmt::SystemTime t) {
  const int64_t nanos = timefmt::unix_nanos(t);
  int64_t frac = nanos % 1'000'000'000;
  // The remainder is negative for times before 1970: -1 ns becomes 999,999,999 and needs 9 digits.
  if (frac < 0) frac += 1'000'000'000;
  int digits = 9;
  // Coarsest unit first, because a whole number of milliseconds also divides by 1,000: 250,000,000
  // gives 3 digits, 250,000 gives 6.
  if (frac == 0)
    digits = 0;
  else if (frac % 1'000'000 == 0)
    digits = 3;
  else if (frac % 1'000 == 0)
    digits = 6;
  return digits;
}

}  // namespace

std::string format_datetime(timefmt::SystemTime t) {
  return timefmt::rfc3339(t, datetime_digits(t));
}

// Takes its digit count from datetime_digits(), as format_datetime() does, so both texts agree.
void stream_datetime(Writer& w, const timefmt::SystemTime& t) {
  char buf[timefmt::kRfc3339Max];
  w.string(timefmt::rfc3339_into(t, datetime_digits(t), buf));
}

Value write_datetime(const timefmt::SystemTime& t) {
  return Value(format_datetime(t));
}

Result<timefmt::SystemTime> read_datetime(const Value& v) {
  if (!v.is_string())
    return std::unexpected(error_at(
        fmt::format("invalid type: {}, expected a formatted date and time string", unexpected(v)),
        v.pos));
  auto t = timefmt::parse_rfc3339(v.as_string());
  if (!t)
    return std::unexpected(
        error_at(fmt::format("input contains invalid characters: `{}` is not an RFC 3339 date-time",
                             v.as_string()),
                 v.pos));
  return *t;
}

Value write_path(const std::filesystem::path& p) {
  return Value(p.string());
}

void stream_path(Writer& w, const std::filesystem::path& p) {
  w.string(p.native());
}

Result<std::filesystem::path> read_path(const Value& v) {
  if (!v.is_string())
    return std::unexpected(
        error_at(fmt::format("invalid type: {}, expected path string", unexpected(v)), v.pos));
  // A NUL would cut the path short where the system reads it: another file than the one named.
  if (v.as_string().find('\0') != std::string::npos)
    return std::unexpected(error_at("invalid value: path holds a NUL character", v.pos));
  return std::filesystem::path(v.as_string());
}

}  // namespace tz::json
