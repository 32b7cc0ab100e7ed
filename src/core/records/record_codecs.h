#pragma once
// Codecs for field values that records keep in a typed form but write as text: UUIDs (read in
// any standard form, written hyphenated lower case), UTC date-times (RFC 3339 with as few
// fraction digits as keep the time exact) and path texts. Use them in a description with
// json::field(..., json::uuid_codec) and the like.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/records/record.h"
#include "core/text/time.h"

namespace tz::json {

// Accepts the hyphenated, simple (32 digits), braced and "urn:uuid:" forms in any case and gives
// the hyphenated lower-case form ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
std::optional<std::string> parse_uuid(std::string_view text);
// The 32 lower-case digits without hyphens.
std::string uuid_simple(std::string_view id);
Value write_uuid(const std::string& id);
Result<std::string> read_uuid(const Value& v);
void stream_uuid(Writer& w, const std::string& id);
inline constexpr auto uuid_codec = codec(&write_uuid, &read_uuid, &stream_uuid);

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits, as few as keep it exact.
std::string format_datetime(timefmt::SystemTime t);
Value write_datetime(const timefmt::SystemTime& t);
Result<timefmt::SystemTime> read_datetime(const Value& v);
void stream_datetime(Writer& w, const timefmt::SystemTime& t);
inline constexpr auto datetime_codec = codec(&write_datetime, &read_datetime, &stream_datetime);

// A path as its UTF-8 text; the atomic write refuses files that are not valid UTF-8.
Value write_path(const std::filesystem::path& p);
Result<std::filesystem::path> read_path(const Value& v);
void stream_path(Writer& w, const std::filesystem::path& p);
inline constexpr auto path_codec = codec(&write_path, &read_path, &stream_path);

}  // namespace tz::json
