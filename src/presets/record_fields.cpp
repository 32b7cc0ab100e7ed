/*
 * Decodes one JSON value into targets registered beforehand as a table of fields. The value's
 * shape picks the object or the array path; both run a field's decode callback when its value is
 * present and its absent callback when it may be missing. Targets are written as reading goes on,
 * so a failed read can leave some of them already changed.
 */
#include "presets/record_fields.h"

#include <fmt/format.h>

namespace tz::presets {

RecordFields& RecordFields::alias(std::string_view name) {
  // Applies to the field added last, so it must directly follow the call that added it; with no
  // field yet it does nothing.
  if (!fields_.empty()) fields_.back().aliases.push_back(name);
  return *this;
}

Status RecordFields::read() const {
  if (v_.is_object()) return read_object();
  if (v_.is_array()) return read_array();
  return std::unexpected(json::error_at(
      fmt::format("invalid type: {}, expected struct {}", json::unexpected(v_), name_), v_.pos));
}

std::string RecordFields::expected_keys() const {
  std::vector<std::string_view> names;
  // Aliases come before their key: one field `a` with alias `b` gives "one of `b`, `a`".
  for (const auto& f : fields_) {
    names.insert(names.end(), f.aliases.begin(), f.aliases.end());
    names.push_back(f.key);
  }
  if (names.empty()) return "no fields";
  std::string out = names.size() == 1 ? "" : "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Status RecordFields::read_object() const {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& m : v_.members()) {
    size_t index = fields_.size();
    for (size_t i = 0; i < fields_.size() && index == fields_.size(); ++i) {
      if (fields_[i].key == m.key) index = i;
      for (auto a : fields_[i].aliases)
        if (a == m.key) index = i;
    }
    if (index == fields_.size()) {
      if (unknown_ == Unknown::Skip) continue;
      return std::unexpected(json::error_at(
          fmt::format("unknown field `{}`, expected {}", m.key, expected_keys()), m.key_pos));
    }
    const Field& f = fields_[index];
    // Tracked by field and not by spelling, so a key and its alias in one object are a duplicate,
    // reported under the main key.
    if (seen[index])
      return std::unexpected(json::error_at(fmt::format("duplicate field `{}`", f.key), m.key_pos));
    seen[index] = true;
    TZ_CHECK(f.decode(m.value));
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    if (fields_[i].kind == Kind::Required)
      return std::unexpected(
          json::error_at(fmt::format("missing field `{}`", fields_[i].key), v_.pos));
    fields_[i].absent();
  }
  return {};
}

Status RecordFields::read_array() const {
  const auto& items = v_.items();
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i < items.size()) {
      TZ_CHECK(fields_[i].decode(items[i]));
      continue;
    }
    // With a Required, an Optional and a Defaulted field in that order, two items are enough,
    // while one item fails with "invalid length 1".
    if (fields_[i].kind != Kind::Defaulted)
      return std::unexpected(
          json::error_at(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                     name_, fields_.size()),
                         v_.pos));
    fields_[i].absent();
  }
  if (items.size() > fields_.size())
    return std::unexpected(json::error_at("trailing characters", items[fields_.size()].pos));
  return {};
}

json::Value widen_floats(json::Value v) {
  if (v.is_f32()) return json::Value(v.as_double());
  for (auto& item : v.items()) item = widen_floats(std::move(item));
  for (auto& m : v.members()) m.value = widen_floats(std::move(m.value));
  return v;
}

}  // namespace tz::presets
