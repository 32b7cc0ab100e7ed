#pragma once
// The JSON record framework: one value type with exact key order, one number writer (shortest
// round-trip float32 and float64, whole floats keep ".0"), compact / pretty / sorted writers, and
// one strict reader that refuses duplicated keys and trailing characters and reports every error
// as "{message} at line {line} column {column}".
//
// Records implement `json::Value to_json() const` and `static Result<T> from_json(const Value&)`,
// derived from one description of their fields (core/records/record.h).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tz::json {

enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Position {
  uint32_t line = 0;    // 1-based; 0 when the value was not parsed from text
  uint32_t column = 0;  // bytes read on that line
};

class Value;
struct Member;

class Value {
 public:
  // The constructors are defined below, after Member: clang instantiates the members'
  // (constexpr) vector destructors at an in-class definition, where Member is still incomplete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i);
  template <class U, std::enable_if_t<std::is_integral_v<U> && !std::is_same_v<U, bool> &&
                                          std::is_unsigned_v<U>,
                                      int> = 0>
  Value(U u);
  Value(double d);
  Value(float f);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  template <class T>
  Value(const std::optional<T>& o);

  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const {
    return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Float;
  }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_f32() const { return type_ == Type::Float && f32_; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_double() const;
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  size_t size() const;

  // Object access: find returns nullptr when absent; set replaces in place or appends.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  Value& set(std::string_view key, Value v);
  // set only when the optional holds a value (for "left out when absent" keys).
  template <class T>
  Value& set_opt(std::string_view key, const std::optional<T>& v) {
    if (v) set(key, Value(*v));
    return *this;
  }
  bool erase(std::string_view key);
  void push_back(Value v);

  Position pos;  // where reading stopped after this value (parsed values only)

  // Structural: objects compare as sets of members (key order ignored); positions and the f32
  // flag ignored.
  bool operator==(const Value& o) const;

  // Writers.
  std::string dump() const;         // compact
  std::string pretty() const;       // two-space indent
  std::string dump_sorted() const;  // compact, object keys sorted at every level
  std::string pretty_sorted() const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool f32_ = false;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  Position key_pos;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : type_(Type::Bool), b_(b) {}
template <
    class I,
    std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int>>
Value::Value(I i) : type_(Type::Int), i_(static_cast<int64_t>(i)) {}
template <class U,
          std::enable_if_t<
              std::is_integral_v<U> && !std::is_same_v<U, bool> && std::is_unsigned_v<U>, int>>
Value::Value(U u) : type_(Type::UInt), u_(static_cast<uint64_t>(u)) {}
inline Value::Value(double d) : type_(Type::Float), d_(d) {}
inline Value::Value(float f) : type_(Type::Float), d_(f), f32_(true) {}
inline Value::Value(const char* s) : type_(Type::String), s_(s) {}
inline Value::Value(std::string s) : type_(Type::String), s_(std::move(s)) {}
inline Value::Value(std::string_view s) : type_(Type::String), s_(s) {}
template <class T>
Value::Value(const std::optional<T>& o) {
  if (o) *this = Value(*o);
}

// The one JSON text writer. Given a string it appends to it; given none it only adds up the
// lengths of what it would write, so the byte measure of a text is the writer itself run into a
// counter: it agrees with the text byte for byte and allocates nothing. Records stream into it
// through their descriptions (json::Record::write_compact), values through value().
class Writer {
 public:
  Writer() = default;  // counts only
  explicit Writer(std::string& out) : out_(&out) {}

  void raw(std::string_view s) {
    size_ += s.size();
    if (out_) out_->append(s);
  }
  void raw(char c) {
    ++size_;
    if (out_) out_->push_back(c);
  }
  void fill(char c, size_t n) {
    size_ += n;
    if (out_) out_->append(n, c);
  }
  void null() { raw("null"); }
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void integer(int64_t i);
  void integer(uint64_t u);
  void f32(float f);                // shortest round trip; 1.0f -> 1.0; non-finite -> null
  void f64(double d);               // the same for doubles
  void string(std::string_view s);  // quoted; quote, backslash and control characters escaped
  void value(const Value& v);       // compact

  // Bytes written (or counted) so far.
  size_t size() const { return size_; }

 private:
  std::string* out_ = nullptr;
  size_t size_ = 0;
};

// Number writer.
std::string format_f32(float f);   // shortest round trip; 1.0f -> "1.0"; non-finite -> "null"
std::string format_f64(double d);  // same for doubles
void write_string(std::string& out, std::string_view s);  // quoted and escaped

// Turns every 32-bit float of a value into a 64-bit one, as a generic value tree holds them
// (0.0025f then prints as 0.0024999999441206455).
Value widen_floats(Value v);

// Strict reader: one JSON value, nothing after it but white space.
Result<Value> parse(std::string_view text);
// The same reader, except that an object's repeated key is kept as a second member instead of
// failing the whole text: for a file whose parts are read one by one (a record reader then
// refuses the repetition in its own part only).
Result<Value> parse_keeping_repeated_keys(std::string_view text);
// As parse, but a key given twice in the top-level object keeps its later member (in the place
// of the first); nested objects stay strict: for a map whose writer may have repeated a name.
Result<Value> parse_later_top_member_wins(std::string_view text);
// As parse, but in the objects at nesting depth `depth` (1 is the top-level object) a key given
// twice keeps its later member (in the place of the first); every other object stays strict: for
// a map nested in a document whose writer may have repeated a name.
Result<Value> parse_later_member_wins_at(std::string_view text, size_t depth);

// "{message} at line {line} column {column}".
Error error_at(std::string_view message, Position p);
// "`a`", or "one of `a`, `b`" for several names, or `when_empty` for none: the list of expected
// names in "unknown variant" and "unknown field" texts.
std::string one_of(std::span<const std::string_view> names, std::string_view when_empty);
// A short description of a value for "invalid type" texts: `string "x"`, `integer `5``, `map` ...
std::string unexpected(const Value& v);

// ---- Decoding of field values -------------------------------------------------------------

template <class T, class = void>
struct Decode;  // specialised below and for records with T::from_json

template <class T>
Result<T> decode(const Value& v) {
  return Decode<T>::from(v);
}

template <class T>
struct Decode<T, std::void_t<decltype(T::from_json(std::declval<const Value&>()))>> {
  static Result<T> from(const Value& v) { return T::from_json(v); }
};

#define TZ_JSON_DECODE(T)                  \
  template <>                              \
  struct Decode<T> {                       \
    static Result<T> from(const Value& v); \
  }
TZ_JSON_DECODE(bool);
TZ_JSON_DECODE(int32_t);
TZ_JSON_DECODE(int64_t);
TZ_JSON_DECODE(uint8_t);
TZ_JSON_DECODE(uint16_t);
TZ_JSON_DECODE(uint32_t);
TZ_JSON_DECODE(uint64_t);
TZ_JSON_DECODE(float);
TZ_JSON_DECODE(double);
TZ_JSON_DECODE(std::string);
TZ_JSON_DECODE(Value);
#undef TZ_JSON_DECODE

template <class T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> from(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decode<T>::from(v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const Value& v) {
    if (!v.is_array())
      return std::unexpected(
          error_at("invalid type: " + unexpected(v) + ", expected a sequence", v.pos));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      auto r = Decode<T>::from(item);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct Decode<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> from(const Value& v) {
    if (!v.is_object())
      return std::unexpected(
          error_at("invalid type: " + unexpected(v) + ", expected a map", v.pos));
    std::map<std::string, T> out;
    for (const auto& m : v.members()) {
      auto r = Decode<T>::from(m.value);
      if (!r) return std::unexpected(std::move(r).error());
      out.emplace(m.key, std::move(*r));
    }
    return out;
  }
};

// String enumerations: reads one of the names (exact case), or the one-key object form
// {"name": null}; anything else is an "unknown variant" / "invalid type" error.
Result<size_t> decode_variant(const Value& v, std::initializer_list<std::string_view> names);

// ---- Records -------------------------------------------------------------------------------

// Reads a whole document text as a record.
template <class T>
Result<T> from_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  return Decode<T>::from(*v);
}

}  // namespace tz::json
