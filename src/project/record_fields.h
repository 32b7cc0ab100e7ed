#pragma once
// Field helpers shared by the project records: UUID texts (read in any standard form, written
// hyphenated lower case), UTC date-times and path texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace tz::project {

// A UUID in its hyphenated lower-case form ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
using Uuid = std::string;

// Accepts the hyphenated, simple (32 digits), braced and "urn:uuid:" forms in any case.
std::optional<Uuid> parse_uuid(std::string_view text);
Result<Uuid> decode_uuid(const json::Value& v);
Uuid new_uuid();
// The 32 lower-case digits without hyphens.
std::string uuid_simple(const Uuid& id);

// UTC date-time: written in RFC 3339 with 0, 3, 6 or 9 fraction digits (as few as keep it exact).
using DateTime = timefmt::SystemTime;
std::string format_datetime(DateTime t);
Result<DateTime> decode_datetime(const json::Value& v);
DateTime now_utc();

// Paths are stored as their UTF-8 text; the atomic write refuses files that are not valid UTF-8.
inline json::Value path_json(const std::filesystem::path& p) {
  return json::Value(p.string());
}
Result<std::filesystem::path> decode_path(const json::Value& v);

// Helpers for optional members written as null or left out.
template <class T, class F>
json::Value opt_json(const std::optional<T>& v, F&& to) {
  return v ? json::Value(to(*v)) : json::Value();
}

}  // namespace tz::project
