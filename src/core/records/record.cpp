/*
 * Builds the error values for record decoding, each ending in its position through error_at, and
 * orders object members by key.
 */
#include "core/records/record.h"

#include <algorithm>

#include <fmt/format.h>

namespace tz::json::detail {

Error missing_field(std::string_view key, Position at) {
  return error_at(fmt::format("missing field `{}`", key), at);
}

Error duplicate_field(std::string_view key, Position at) {
  return error_at(fmt::format("duplicate field `{}`", key), at);
}

// With `a` and `b` accepted the text ends "expected one of `a`, `b`"; an empty list gives
// "expected no fields".
Error unknown_field(std::string_view key, const std::vector<std::string_view>& accepted,
                    Position at) {
  return error_at(
      fmt::format("unknown field `{}`, expected {}", key, one_of(accepted, "no fields")), at);
}

Error invalid_length(size_t given, std::string_view record, size_t fields, Position at) {
  return error_at(
      fmt::format("invalid length {}, expected struct {} with {} elements", given, record, fields),
      at);
}

Error trailing_characters(Position at) {
  return error_at("trailing characters", at);
}

// Takes no position argument: v.pos is where reading stopped after the value, so the error points
// at its end.
Error not_a_record(const Value& v, std::string_view record) {
  return error_at(fmt::format("invalid type: {}, expected struct {}", unexpected(v), record),
                  v.pos);
}

// Sorts this level only, by byte value, so "Z" precedes "a"; stability keeps repeated keys in
// their original order.
void sort_members(std::vector<Member>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
}

}  // namespace tz::json::detail
