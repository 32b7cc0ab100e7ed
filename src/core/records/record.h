#pragma once
// One description per record, from which its writer, its strict reader and its equality follow.
// A record lists its fields once, in key order; each field has its JSON name, its member, its
// rule and, where the generic conversion does not fit, a codec. The description usually sits in
// the record's source file, and the header declares to_json() and from_json() as before:
//
//   constexpr auto kSample = json::record<Sample>(
//       "Sample", json::refuse_unknown | json::array_form,
//       json::field("_comment", &Sample::comment, json::comment),
//       json::field("count", &Sample::count).alias("total"),
//       json::field("sampledAt", &Sample::sampled_at, json::required,
//                   json::codec(&write_time, &read_time)),
//       json::field("cap", &Sample::cap, json::omitted));
//   TZ_JSON_RECORD(Sample, kSample)  // defines Sample::to_json() and Sample::from_json()
//
// kSample.equal(a, b) compares the described members, for a record that holds more than it
// writes; a record whose members are all described keeps its defaulted operator==.
// kSample.write_compact(writer, x) writes the compact text of x without building a value; a
// record that declares write_json() gets it from TZ_JSON_RECORD_COMPACT, and records holding it
// stream it too.
//
// Field rules:
//   required           must be present (and hold a position in the array form)
//   nullable           std::optional: absent or null means none; written as null when none
//   omitted            std::optional: absent or null means none; left out when none, and may be
//                      left off the end of the array form
//   comment            std::optional: like nullable, but may be left off the end of the array
//                      form (the `_comment` keys of the configuration records)
//   defaulted          absent means the member's value in a default-constructed record; null is
//                      read as a value of the member's type; may be left off the end of the array
//   defaulted_or_null  like defaulted, and null also means the default
//   defaulted_by(&f)   like defaulted, with the default made by f() (for defaults that are not the
//                      member initializer)
//   defaulted_left_out, defaulted_or_null_left_out
//                      like defaulted and defaulted_or_null, and the key is left out when the
//                      member holds its default (a flag written only when set, a list only when
//                      not empty)
// Record options (combined with |): refuse_unknown (unknown keys are an error; without it they
// are skipped), array_form (the record may be given as an array of its values in key order),
// sorted_keys (written with its keys sorted instead of in key order).
//
// Reading follows one order: members in document order (unknown keys, a key given twice under
// its name or an alias, and each value's own errors), then the first missing required field in
// key order. The array form fills the fields in key order; an array that ends before a field
// that may not be left off is "invalid length {i}, expected struct {name} with {n} elements", and
// one with more values than fields is "trailing characters". A description naming the same
// member or the same JSON name (aliases included) twice does not compile.
//
// Writing a record: list its fields in the order its writer puts the keys, and choose each
// rule by what absence means and by what the writer does with none (written as null: nullable;
// left out: omitted). A default that is not the member's initializer is defaulted_by. A check
// the value must pass when it is read (a range, a length, an absolute path) belongs in a codec,
// which reports it at the value's position; UUIDs, date-times and paths use the codecs of
// core/records/record_codecs.h, string enumerations json::text_codec. A record that is only read
// (parts of an outside program's report) declares from_json() alone and defines it with
// TZ_JSON_RECORD_READER, one that is only written TZ_JSON_RECORD_WRITER; a record whose writer
// leaves out keys it reads has one description for each way. A record whose rules do not fit
// keeps a hand-written from_json() around its description, with a line saying why.
#include <array>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::json {

// ---- Encoding of field values -------------------------------------------------------------

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_string_map = false;
template <class T, class C, class A>
inline constexpr bool is_string_map<std::map<std::string, T, C, A>> = true;
}  // namespace detail

// The JSON value of a field: a record's to_json(), a to_json(x) found next to the type (the
// string enumerations), null or the value of an optional, arrays and string maps element by
// element, and the Value constructors for everything else.
template <class T>
Value encode(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (requires {
                         { x.to_json() } -> std::convertible_to<Value>;
                       }) {
    return x.to_json();
  } else if constexpr (requires {
                         { to_json(x) } -> std::convertible_to<Value>;
                       }) {
    return to_json(x);
  } else if constexpr (detail::is_optional<T>) {
    return x ? encode(*x) : Value();
  } else if constexpr (detail::is_vector<T>) {
    Value out = Value::array();
    out.items().reserve(x.size());
    for (const auto& item : x) out.items().push_back(encode(item));
    return out;
  } else if constexpr (detail::is_string_map<T>) {
    Value out = Value::object();
    out.members().reserve(x.size());
    for (const auto& [key, item] : x) out.members().push_back(Member{key, encode(item), {}});
    return out;
  } else {
    return Value(x);
  }
}

// The same value written straight into a writer, byte for byte what encode() and the compact
// writer give: a record's write_json() where it has one (TZ_JSON_RECORD_COMPACT), numbers, texts,
// optionals, arrays and string maps directly, and encode() for anything else.
template <class T>
void stream(Writer& w, const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    w.value(x);
  } else if constexpr (requires { x.write_json(w); }) {
    x.write_json(w);
  } else if constexpr (
      requires {
        { x.to_json() } -> std::convertible_to<Value>;
      } ||
      requires {
        { to_json(x) } -> std::convertible_to<Value>;
      }) {
    w.value(encode(x));
  } else if constexpr (detail::is_optional<T>) {
    if (x)
      stream(w, *x);
    else
      w.null();
  } else if constexpr (detail::is_vector<T>) {
    w.raw('[');
    bool first = true;
    for (const auto& item : x) {
      if (!first) w.raw(',');
      first = false;
      stream(w, item);
    }
    w.raw(']');
  } else if constexpr (detail::is_string_map<T>) {
    w.raw('{');
    bool first = true;
    for (const auto& [key, item] : x) {
      if (!first) w.raw(',');
      first = false;
      w.string(key);
      w.raw(':');
      stream(w, item);
    }
    w.raw('}');
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(x);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(static_cast<uint64_t>(x));
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(x);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(x);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(x);
  } else {
    w.value(Value(x));
  }
}

// ---- Field rules ---------------------------------------------------------------------------

enum class Presence { Required, Optional, Defaulted, DefaultedOrNull };

// A field rule: what absence means, whether none is written as null (else the key is left out),
// whether the array form may end before the field, and whether a defaulted field holding its
// default is left out.
template <Presence P, bool NoneAsNull, bool MayEndEarly, bool DefaultLeftOut = false>
struct Rule {
  static constexpr Presence presence = P;
  static constexpr bool none_as_null = NoneAsNull;
  static constexpr bool may_end_early = MayEndEarly;
  static constexpr bool default_left_out = DefaultLeftOut;
};
using Required = Rule<Presence::Required, false, false>;
using Nullable = Rule<Presence::Optional, true, false>;
using Omitted = Rule<Presence::Optional, false, true>;
using CommentRule = Rule<Presence::Optional, true, true>;
using Defaulted = Rule<Presence::Defaulted, false, true>;
using DefaultedOrNull = Rule<Presence::DefaultedOrNull, false, true>;
using DefaultedLeftOut = Rule<Presence::Defaulted, false, true, true>;
using DefaultedOrNullLeftOut = Rule<Presence::DefaultedOrNull, false, true, true>;
template <class M>
struct DefaultedBy : Defaulted {
  M (*make)();
};

inline constexpr Required required{};
inline constexpr Nullable nullable{};
inline constexpr Omitted omitted{};
inline constexpr CommentRule comment{};
inline constexpr Defaulted defaulted{};
inline constexpr DefaultedOrNull defaulted_or_null{};
inline constexpr DefaultedLeftOut defaulted_left_out{};
inline constexpr DefaultedOrNullLeftOut defaulted_or_null_left_out{};
template <class M>
constexpr DefaultedBy<M> defaulted_by(M (*make)()) {
  return DefaultedBy<M>{{}, make};
}

// ---- Codecs --------------------------------------------------------------------------------

// The generic conversion: encode() to write, Decode<T> to read.
struct GenericCodec {};

// A codec from two functions: Value write(const X&) and Result<X> read(const Value&). For an
// optional member X is the type it holds; null and absence are the rule's business.
template <class W, class R>
struct FunctionCodec {
  W write;
  R read;
};
template <class W, class R>
constexpr FunctionCodec<W, R> codec(W write, R read) {
  return FunctionCodec<W, R>{write, read};
}

// The same with a third function, void stream(Writer&, const X&), that writes exactly what
// write() gives straight into a writer (for records written without building a value).
template <class W, class R, class S>
struct StreamingCodec {
  W write;
  R read;
  S stream;
};
template <class W, class R, class S>
constexpr StreamingCodec<W, R, S> codec(W write, R read, S stream) {
  return StreamingCodec<W, R, S>{write, read, stream};
}

// A codec for an enumeration written as its text: text(e) gives the string, parse(v) reads it
// back with its own unknown-variant error.
template <class E>
struct TextCodec {
  std::string_view (*text)(E);
  Result<E> (*parse)(const Value&);
  Value write(const E& e) const { return Value(text(e)); }
  Result<E> read(const Value& v) const { return parse(v); }
  void stream(Writer& w, const E& e) const { w.string(text(e)); }
};
template <class E>
constexpr TextCodec<E> text_codec(std::string_view (*text)(E), Result<E> (*parse)(const Value&)) {
  return TextCodec<E>{text, parse};
}

// ---- Fields --------------------------------------------------------------------------------

inline constexpr size_t kMaxAliases = 3;

template <class T, class M, class Rule, class Codec>
struct Field {
  using record_type = T;
  using member_type = M;
  using rule_type = Rule;
  // The type the codec reads and writes: what an optional member holds, else the member's type.
  using value_type = std::conditional_t<
      Rule::presence == Presence::Optional,
      typename std::conditional_t<detail::is_optional<M>, M, std::optional<M>>::value_type, M>;

  std::string_view name;
  M T::*member;
  Rule rule;
  Codec codec;
  std::array<std::string_view, kMaxAliases> aliases{};
  size_t alias_count = 0;

  // The field is also read under `other`; it still counts as one key.
  consteval Field alias(std::string_view other) const;

  constexpr bool answers_to(std::string_view key) const {
    if (key == name) return true;
    for (size_t i = 0; i < alias_count; ++i)
      if (key == aliases[i]) return true;
    return false;
  }

  Value write_value(const value_type& x) const {
    if constexpr (std::is_same_v<Codec, GenericCodec>)
      return encode(x);
    else
      return codec.write(x);
  }
  Result<value_type> read_value(const Value& v) const {
    if constexpr (std::is_same_v<Codec, GenericCodec>)
      return Decode<value_type>::from(v);
    else
      return codec.read(v);
  }
  void stream_value(Writer& w, const value_type& x) const {
    if constexpr (std::is_same_v<Codec, GenericCodec>)
      json::stream(w, x);
    else if constexpr (requires { codec.stream(w, x); })
      codec.stream(w, x);
    else
      w.value(codec.write(x));
  }
};

namespace detail {
// Called only where a description breaks a rule: the consteval description then fails to
// compile, and the compiler names the function.
void too_many_aliases_for_one_field();
void a_json_name_is_given_twice();
void a_member_is_listed_twice();
void an_empty_json_name();
}  // namespace detail

template <class T, class M, class Rule, class Codec>
consteval Field<T, M, Rule, Codec> Field<T, M, Rule, Codec>::alias(std::string_view other) const {
  Field f = *this;
  if (f.alias_count == kMaxAliases) detail::too_many_aliases_for_one_field();
  f.aliases[f.alias_count++] = other;
  return f;
}

template <class T, class M, class Rule = Required, class Codec = GenericCodec>
consteval Field<T, M, Rule, Codec> field(std::string_view name, M T::*member, Rule rule = {},
                                         Codec codec = {}) {
  static_assert(Rule::presence != Presence::Optional || detail::is_optional<M>,
                "nullable, omitted and comment fields hold a std::optional");
  if constexpr (!std::is_same_v<Codec, GenericCodec>) {
    using X = typename Field<T, M, Rule, Codec>::value_type;
    static_assert(std::is_convertible_v<decltype(codec.write(std::declval<const X&>())), Value>,
                  "a codec writes the field's value type to a json::Value");
    static_assert(std::is_same_v<decltype(codec.read(std::declval<const Value&>())), Result<X>>,
                  "a codec reads a Result of the field's value type");
  }
  if (name.empty()) detail::an_empty_json_name();
  return Field<T, M, Rule, Codec>{name, member, rule, codec};
}

// ---- Records -------------------------------------------------------------------------------

struct Options {
  bool refuse_unknown = false;
  bool array_form = false;
  bool sorted_keys = false;

  constexpr Options operator|(Options o) const {
    return {refuse_unknown || o.refuse_unknown, array_form || o.array_form,
            sorted_keys || o.sorted_keys};
  }
};
inline constexpr Options skip_unknown{};
inline constexpr Options refuse_unknown{true, false, false};
inline constexpr Options array_form{false, true, false};
inline constexpr Options sorted_keys{false, false, true};

namespace detail {
// The reader's error texts, each with its position appended.
Error missing_field(std::string_view key, Position at);
Error duplicate_field(std::string_view key, Position at);
Error unknown_field(std::string_view key, const std::vector<std::string_view>& accepted,
                    Position at);
Error invalid_length(size_t given, std::string_view record, size_t fields, Position at);
Error trailing_characters(Position at);
Error not_a_record(const Value& v, std::string_view record);
void sort_members(std::vector<Member>& members);

template <class F>
inline constexpr bool is_field = false;
template <class T, class M, class Rule, class Codec>
inline constexpr bool is_field<Field<T, M, Rule, Codec>> = true;
}  // namespace detail

template <class T, class... Fs>
class Record {
  static_assert((detail::is_field<Fs> && ...), "a record lists json::field(...) entries");
  static_assert((std::is_same_v<typename Fs::record_type, T> && ...),
                "every field is a member of the record");
  static_assert(std::is_default_constructible_v<T>, "a record is read into a default record");

 public:
  static constexpr size_t kSize = sizeof...(Fs);

  consteval Record(std::string_view name, Options options, Fs... fields)
      : name_(name), options_(options), fields_(fields...) {
    check();
  }

  std::string_view name() const { return name_; }
  const Options& options() const { return options_; }

  // The fields in key order (or sorted), an absent optional as null or left out by its rule.
  Value write(const T& x) const {
    Value out = Value::object();
    std::vector<Member>& members = out.members();
    members.reserve(kSize);
    std::apply([&](const Fs&... f) { (write_field(f, x, members), ...); }, fields_);
    if (options_.sorted_keys) detail::sort_members(members);
    return out;
  }

  // The compact text of write(x), written straight into `w` (no value is built; with a counting
  // writer nothing is allocated where every field streams). A record with sorted keys goes
  // through its value.
  void write_compact(Writer& w, const T& x) const {
    if (options_.sorted_keys) {
      w.value(write(x));
      return;
    }
    w.raw('{');
    bool first = true;
    std::apply([&](const Fs&... f) { (stream_field(f, x, w, first), ...); }, fields_);
    w.raw('}');
  }

  Result<T> read(const Value& v) const {
    T out{};
    if (v.is_object()) {
      TZ_CHECK(read_object(v, out));
      return out;
    }
    if (options_.array_form && v.is_array()) {
      TZ_CHECK(read_array(v, out));
      return out;
    }
    return std::unexpected(detail::not_a_record(v, name_));
  }

  // Field by field over the described members.
  bool equal(const T& a, const T& b) const {
    return std::apply([&](const Fs&... f) { return ((a.*f.member == b.*f.member) && ...); },
                      fields_);
  }

 private:
  using Indices = std::index_sequence_for<Fs...>;

  template <class F>
  static void write_field(const F& f, const T& x, std::vector<Member>& members) {
    const auto& m = x.*f.member;
    if constexpr (F::rule_type::presence == Presence::Optional) {
      if (!m) {
        if constexpr (F::rule_type::none_as_null)
          members.push_back(Member{std::string(f.name), Value(), {}});
        return;
      }
      members.push_back(Member{std::string(f.name), f.write_value(*m), {}});
    } else {
      if constexpr (F::rule_type::default_left_out) {
        static const T fresh{};
        if (m == fresh.*f.member) return;
      }
      members.push_back(Member{std::string(f.name), f.write_value(m), {}});
    }
  }

  template <class F>
  static void stream_field(const F& f, const T& x, Writer& w, bool& first) {
    const auto& m = x.*f.member;
    auto key = [&] {
      if (!first) w.raw(',');
      first = false;
      w.string(f.name);
      w.raw(':');
    };
    if constexpr (F::rule_type::presence == Presence::Optional) {
      if (!m) {
        if constexpr (F::rule_type::none_as_null) {
          key();
          w.null();
        }
        return;
      }
      key();
      f.stream_value(w, *m);
    } else {
      if constexpr (F::rule_type::default_left_out) {
        static const T fresh{};
        if (m == fresh.*f.member) return;
      }
      key();
      f.stream_value(w, m);
    }
  }

  template <class F>
  static Status read_field(const F& f, const Value& v, T& out) {
    auto& m = out.*f.member;
    constexpr Presence presence = F::rule_type::presence;
    if constexpr (presence == Presence::Optional || presence == Presence::DefaultedOrNull) {
      if (v.is_null()) {
        set_absent(f, out);
        return {};
      }
    }
    auto r = f.read_value(v);
    if (!r) return std::unexpected(std::move(r).error());
    m = std::move(*r);
    return {};
  }

  // A field read as absent. The record being read starts default-constructed and each field is
  // set at most once, so a plain defaulted field already holds its default.
  template <class F>
  static void set_absent(const F& f, T& out) {
    if constexpr (F::rule_type::presence == Presence::Optional)
      (out.*f.member).reset();
    else if constexpr (requires { f.rule.make; })
      out.*f.member = f.rule.make();
  }

  // Calls fn(field) for the field at `index`.
  template <class Fn, size_t... I>
  void visit(size_t index, Fn&& fn, std::index_sequence<I...>) const {
    (void)((index == I && (fn(std::get<I>(fields_)), true)) || ...);
  }

  template <size_t... I>
  size_t index_of(std::string_view key, std::index_sequence<I...>) const {
    size_t index = kSize;
    (void)((std::get<I>(fields_).answers_to(key) && (index = I, true)) || ...);
    return index;
  }

  Status read_object(const Value& v, T& out) const {
    std::array<bool, kSize> seen{};
    for (const Member& m : v.members()) {
      const size_t index = index_of(m.key, Indices{});
      if (index == kSize) {
        if (options_.refuse_unknown)
          return std::unexpected(detail::unknown_field(m.key, accepted_keys(), m.key_pos));
        continue;
      }
      Status status;
      visit(
          index,
          [&](const auto& f) {
            if (seen[index])
              status = std::unexpected(detail::duplicate_field(f.name, m.key_pos));
            else
              status = read_field(f, m.value, out);
          },
          Indices{});
      if (!status) return status;
      seen[index] = true;
    }
    Status status;
    each_while_ok(status, [&](const auto& f, size_t i) {
      if (seen[i]) return;
      if constexpr (rule_of<decltype(f)>::presence == Presence::Required)
        status = std::unexpected(detail::missing_field(f.name, v.pos));
      else
        set_absent(f, out);
    });
    return status;
  }

  Status read_array(const Value& v, T& out) const {
    const std::vector<Value>& items = v.items();
    Status status;
    each_while_ok(status, [&](const auto& f, size_t i) {
      if (i < items.size())
        status = read_field(f, items[i], out);
      else if constexpr (rule_of<decltype(f)>::may_end_early)
        set_absent(f, out);
      else
        status = std::unexpected(detail::invalid_length(i, name_, kSize, v.pos));
    });
    if (status && items.size() > kSize)
      return std::unexpected(detail::trailing_characters(items[kSize].pos));
    return status;
  }

  template <class F>
  using rule_of = typename std::remove_cvref_t<F>::rule_type;

  // Calls fn(field, position) for each field in key order while `status` holds no error.
  template <class Fn>
  void each_while_ok(const Status& status, Fn&& fn) const {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((status ? fn(std::get<I>(fields_), I) : void()), ...);
    }
    (Indices{});
  }

  // The accepted keys for the unknown-field text: each field's aliases, then its name.
  std::vector<std::string_view> accepted_keys() const {
    std::vector<std::string_view> keys;
    std::apply(
        [&](const Fs&... f) {
          (([&] {
             keys.insert(keys.end(), f.aliases.begin(), f.aliases.begin() + f.alias_count);
             keys.push_back(f.name);
           }()),
           ...);
        },
        fields_);
    return keys;
  }

  consteval void check() const {
    std::array<std::string_view, kSize*(kMaxAliases + 1)> names{};
    size_t count = 0;
    std::apply(
        [&](const Fs&... f) {
          (([&] {
             names[count++] = f.name;
             for (size_t i = 0; i < f.alias_count; ++i) names[count++] = f.aliases[i];
           }()),
           ...);
        },
        fields_);
    for (size_t i = 0; i < count; ++i)
      for (size_t j = i + 1; j < count; ++j)
        if (names[i] == names[j]) detail::a_json_name_is_given_twice();
    check_members(Indices{});
  }

  template <size_t... I>
  consteval void check_members(std::index_sequence<I...>) const {
    (check_member_against<I>(Indices{}), ...);
  }
  template <size_t I, size_t... J>
  consteval void check_member_against(std::index_sequence<J...>) const {
    (
        [&] {
          if constexpr (J > I) {
            using A = typename std::tuple_element_t<I, std::tuple<Fs...>>::member_type;
            using B = typename std::tuple_element_t<J, std::tuple<Fs...>>::member_type;
            if constexpr (std::is_same_v<A, B>)
              if (std::get<I>(fields_).member == std::get<J>(fields_).member)
                detail::a_member_is_listed_twice();
          }
        }(),
        ...);
  }

  std::string_view name_;
  Options options_;
  std::tuple<Fs...> fields_;
};

// The description of record T: its name in error texts ("struct {name}"), its options and its
// fields in key order.
template <class T, class... Fs>
consteval Record<T, Fs...> record(std::string_view name, Options options, Fs... fields) {
  return Record<T, Fs...>(name, options, fields...);
}

}  // namespace tz::json

// Defines T::to_json() and T::from_json() of a record by its description.
#define TZ_JSON_RECORD(T, description)  \
  TZ_JSON_RECORD_WRITER(T, description) \
  TZ_JSON_RECORD_READER(T, description)

// Only T::to_json(), for a record that is only written.
#define TZ_JSON_RECORD_WRITER(T, description) \
  ::tz::json::Value T::to_json() const {      \
    return (description).write(*this);        \
  }

// T::write_json(json::Writer&): the record's compact text streamed into a writer (or a counter),
// for records whose text or byte measure is wanted without building a value. Declare
// `void write_json(json::Writer& w) const;` beside to_json().
#define TZ_JSON_RECORD_COMPACT(T, description)      \
  void T::write_json(::tz::json::Writer& w) const { \
    (description).write_compact(w, *this);          \
  }

// Only T::from_json(), for a record that is only read.
#define TZ_JSON_RECORD_READER(T, description)                \
  ::tz::Result<T> T::from_json(const ::tz::json::Value& v) { \
    return (description).read(v);                            \
  }
