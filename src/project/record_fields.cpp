#include "project/record_fields.h"

#include <chrono>

#include "core/crypto.h"
#include "core/record_codecs.h"

namespace tz::project {

// The texts and their reader errors are the core record codecs'; these names remain for the
// project records not yet described with them.
std::optional<Uuid> parse_uuid(std::string_view text) {
  return json::parse_uuid(text);
}

Result<Uuid> decode_uuid(const json::Value& v) {
  return json::read_uuid(v);
}

Uuid new_uuid() {
  return crypto::uuid_v4();
}

std::string uuid_simple(const Uuid& id) {
  return json::uuid_simple(id);
}

std::string format_datetime(DateTime t) {
  return json::format_datetime(t);
}

Result<DateTime> decode_datetime(const json::Value& v) {
  return json::read_datetime(v);
}

DateTime now_utc() {
  return std::chrono::time_point_cast<DateTime::duration>(std::chrono::system_clock::now());
}

Result<std::filesystem::path> decode_path(const json::Value& v) {
  return json::read_path(v);
}

}  // namespace tz::project
