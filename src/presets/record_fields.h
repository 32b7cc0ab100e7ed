#pragma once
// The strict record reader of this module's records, on top of the JSON framework's decoders
// and error texts. A record is read from an object (keys in any order; duplicates, unknown keys
// and values are checked in document order, then missing keys in table order) or from an array
// of its values in table order, where only defaulted fields may be left off the end and extra
// values are "trailing characters". Alternative key names count as the key they stand for.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tz::presets {

class RecordFields {
 public:
  enum class Unknown { Skip, Deny };

  RecordFields(const json::Value& v, std::string_view name, Unknown unknown)
      : v_(v), name_(name), unknown_(unknown) {}

  // A required field: missing key or array position is an error.
  template <class T>
  RecordFields& req(std::string_view key, T& target) {
    return add(key, Kind::Required, decoder(target), [] {});
  }
  // Absent or null means none; in the array form the position must still be given (as null).
  template <class T>
  RecordFields& opt(std::string_view key, std::optional<T>& target) {
    return add(key, Kind::Optional, decoder(target), [&target] { target.reset(); });
  }
  // Absent means none, also when the array form ends before it.
  template <class T>
  RecordFields& opt_trailing(std::string_view key, std::optional<T>& target) {
    return add(key, Kind::Defaulted, decoder(target), [&target] { target.reset(); });
  }
  // Absent means `def`, also when the array form ends before it. Null is read as a value of T.
  template <class T>
  RecordFields& defaulted(std::string_view key, T& target, T def) {
    return add(key, Kind::Defaulted, decoder(target), [&target, def] { target = def; });
  }
  // The field added last is also accepted under `name`.
  RecordFields& alias(std::string_view name);

  // Reads the value into the registered targets; the first error wins.
  Status read() const;

 private:
  enum class Kind { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    std::vector<std::string_view> aliases;
    Kind kind;
    std::function<Status(const json::Value&)> decode;
    std::function<void()> absent;
  };

  template <class T>
  static std::function<Status(const json::Value&)> decoder(T& target) {
    return [&target](const json::Value& v) -> Status {
      auto r = json::decode<T>(v);
      if (!r) return std::unexpected(std::move(r).error());
      target = std::move(*r);
      return {};
    };
  }
  RecordFields& add(std::string_view key, Kind kind, std::function<Status(const json::Value&)> d,
                    std::function<void()> absent) {
    fields_.push_back(Field{key, {}, kind, std::move(d), std::move(absent)});
    return *this;
  }
  Status read_object() const;
  Status read_array() const;
  std::string expected_keys() const;

  const json::Value& v_;
  std::string name_;
  Unknown unknown_;
  std::vector<Field> fields_;
};

// Turns every 32-bit float of a value into a 64-bit one, as a generic value tree holds them
// (0.0025f then prints as 0.0024999999441206455).
json::Value widen_floats(json::Value v);

}  // namespace tz::presets
