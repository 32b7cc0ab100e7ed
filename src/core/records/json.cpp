/*
 * Reads JSON text into Value trees, writes them back as text and decodes single values into C++
 * types. For reading, nlohmann's lexer pulls bytes through an iterator that advances a shared
 * cursor, and its events drive a builder that keeps a stack of open containers; each value is
 * stamped with the position the cursor has reached, which the decoders later quote in their
 * errors. A hashed key index keeps the check for repeated keys fast in large objects. For writing,
 * one recursive function serves the compact, pretty and sorted forms. Failures come back as Error
 * values with a line and a column.
 */
#include "core/records/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/records/key_index.h"

namespace tz::json {

// ---- Value ---------------------------------------------------------------------------------

Value Value::array() {
  return array(std::vector<Value>{});
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::Object;
  return v;
}

// Other types fall through to the floating-point slot without a check, so callers test is_number
// first, as the float decoders below do.
double Value::as_double() const {
  switch (type_) {
    case Type::Int:
      return static_cast<double>(i_);
    case Type::UInt:
      return static_cast<double>(u_);
    default:
      return d_;
  }
}

size_t Value::size() const {
  if (type_ == Type::Array) return items_.size();
  if (type_ == Type::Object) return members_.size();
  return 0;
}

// A linear scan in member order. If a key is repeated, the first member with it is the one found.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A null value turns into an object on its first set. An existing key keeps its place and its
// recorded key position and only its value changes; a new key goes to the end with an empty
// position.
Value& Value::set(std::string_view key, Value v) {
  if (type_ == Type::Null) type_ = Type::Object;
  for (auto& m : members_)
    if (m.key == key) {
      m.value = std::move(v);
      return *this;
    }
  members_.push_back(Member{std::string(key), std::move(v), {}});
  return *this;
}

// Removes only the first member with this key and keeps the order of the others. If the key was
// repeated, the next copy becomes visible to find.
bool Value::erase(std::string_view key) {
  auto it =
      std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Value::push_back(Value v) {
  if (type_ == Type::Null) type_ = Type::Array;
  items_.push_back(std::move(v));
}

// Numbers are equal by value, whatever type holds them: integer 5 equals 5.0. Once a float is
// involved both sides go through double, so integer 9007199254740993 equals 9007199254740992.0,
// although the two integers would differ.
bool Value::operator==(const Value& o) const {
  if (is_number() && o.is_number()) {
    if (type_ == Type::Float || o.type_ == Type::Float) return as_double() == o.as_double();
    if (type_ == o.type_) return type_ == Type::Int ? i_ == o.i_ : u_ == o.u_;
    // The sign is tested before the cast: -1 cast to unsigned is 18446744073709551615 and would
    // otherwise equal that number.
    if (type_ == Type::Int) return i_ >= 0 && static_cast<uint64_t>(i_) == o.u_;
    return o.i_ >= 0 && static_cast<uint64_t>(o.i_) == u_;
  }
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return b_ == o.b_;
    case Type::String:
      return s_ == o.s_;
    case Type::Array:
      return items_ == o.items_;
    case Type::Object: {
      // An object is a set of members: the order its keys were written in carries no meaning,
      // so a record read back from a file written with sorted keys equals the one it was
      // written from.
      if (members_.size() != o.members_.size()) return false;
      for (size_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        // The same position is tried first: most records keep their order.
        const Value* other = o.members_[i].key == m.key ? &o.members_[i].value : o.find(m.key);
        if (!other || !(m.value == *other)) return false;
      }
      // Equal sizes and every key found: with unique keys the two sets are the same. Repeated
      // keys (a reader that keeps them) must pair up as well.
      for (const Member& n : o.members_)
        if (!find(n.key)) return false;
      return true;
    }
    default:
      return false;
  }
}

// ---- Writers -------------------------------------------------------------------------------

namespace {

// The longest number text: a sign, 17 digits, "0." and four zeros, or an exponent.
constexpr size_t kNumberText = 48;

// The shortest digits that read back to the same value, laid out as the Ryu printers lay them
// out: plain decimals (an integral value keeps ".0") while the decimal point stays within
// `max_point` digits and the value is not too small, exponent notation ("1e-7", "1.5e16")
// beyond that. Doubles switch below 1e-5 and from 1e16 up, floats below 1e-6 and from 1e13 up.
// Written into `out`; the length comes back.
template <class F>
size_t format_float(F f, char (&out)[kNumberText]) {
  // JSON has no form for infinity or NaN, so they become null and do not read back as numbers. The
  // buffer gets no terminating zero; the returned length marks the end.
  if (!std::isfinite(f)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  constexpr int max_point = std::is_same_v<F, float> ? 13 : 16;
  // The lower bound is exclusive. For a double, 0.00001 has point -4 and stays decimal, while
  // 0.000001 has point -5 and takes an exponent.
  constexpr int min_point = std::is_same_v<F, float> ? -6 : -5;
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same value. Only
  // the digits and the exponent are taken from it; the layout is built below.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t n = 0;
  auto put = [&](std::string_view t) {
    std::memcpy(out + n, t.data(), t.size());
    n += t.size();
  };
  auto put_zeros = [&](int count) {
    for (int i = 0; i < count; ++i) out[n++] = '0';
  };
  if (sci.front() == '-') {
    put("-");
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  char digit_buf[32];
  size_t length = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digit_buf[length++] = c;
  const std::string_view digits(digit_buf, length);
  std::string_view exp_text = sci.substr(e + 1);
  // to_chars writes a plus sign, as in "1.5e+03", but from_chars does not accept one and would
  // leave the exponent at 0.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int len = static_cast<int>(length);
  // For 1234.5 the scientific text is "1.2345e+03": the digits are "12345" and point is 4, so the
  // middle branch splits them into "1234" and "5". For 1500.0 the digits are "15" and point is
  // again 4, so two zeros and ".0" are added.
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= len && point <= max_point) {
    put(digits);
    put_zeros(point - len);
    put(".0");
  } else if (point > 0 && point <= max_point) {
    put(digits.substr(0, static_cast<size_t>(point)));
    put(".");
    put(digits.substr(static_cast<size_t>(point)));
  } else if (point > min_point && point <= 0) {
    // For 0.001 the digit is "1" and point is -2, which gives "0.", two zeros and "1".
    put("0.");
    put_zeros(-point);
    put(digits);
  } else {
    // One digit stands before the decimal point here, so the printed exponent is point - 1: the
    // double 1e-7 has point -6 and comes out as "1e-7". A single digit gets no decimal point.
    put(digits.substr(0, 1));
    if (length > 1) {
      put(".");
      put(digits.substr(1));
    }
    put("e");
    auto er = std::to_chars(out + n, out + kNumberText, point - 1);
    n = static_cast<size_t>(er.ptr - out);
  }
  return n;
}

void write_value(Writer& w, const Value& v, bool pretty, bool sorted, int depth);

void newline(Writer& w, int depth) {
  w.raw('\n');
  w.fill(' ', static_cast<size_t>(depth) * 2);
}

// Recurses once per nesting level. The depth argument serves only the indentation and limits
// nothing; parsed values are bounded by the builder's nesting cap, but values built in code are
// not.
void write_value(Writer& w, const Value& v, bool pretty, bool sorted, int depth) {
  switch (v.type()) {
    case Type::Null:
      w.null();
      break;
    case Type::Bool:
      w.boolean(v.as_bool());
      break;
    case Type::Int:
      w.integer(v.as_int());
      break;
    case Type::UInt:
      w.integer(v.as_uint());
      break;
    case Type::Float:
      // A value marked as single precision is narrowed before formatting, so 0.1f prints as "0.1".
      // Formatted as a double it would print as "0.10000000149011612".
      if (v.is_f32())
        w.f32(static_cast<float>(v.as_double()));
      else
        w.f64(v.as_double());
      break;
    case Type::String:
      w.string(v.as_string());
      break;
    case Type::Array: {
      // Empty containers are written in one piece, so the pretty form does not put a line break
      // between their brackets.
      if (v.items().empty()) {
        w.raw("[]");
        break;
      }
      w.raw('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) w.raw(',');
        first = false;
        if (pretty) newline(w, depth + 1);
        write_value(w, item, pretty, sorted, depth + 1);
      }
      if (pretty) newline(w, depth);
      w.raw(']');
      break;
    }
    case Type::Object: {
      if (v.members().empty()) {
        w.raw("{}");
        break;
      }
      auto member = [&](const Member& m, bool first) {
        if (!first) w.raw(',');
        if (pretty) newline(w, depth + 1);
        w.string(m.key);
        w.raw(pretty ? std::string_view(": ") : std::string_view(":"));
        write_value(w, m.value, pretty, sorted, depth + 1);
      };
      w.raw('{');
      if (sorted) {
        // Pointers are sorted rather than members, which leaves the value as it is and copies no
        // subtree. The sort compares key bytes, and being stable it keeps repeated keys in their
        // original order.
        std::vector<const Member*> ms;
        ms.reserve(v.members().size());
        for (const auto& m : v.members()) ms.push_back(&m);
        std::stable_sort(ms.begin(), ms.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (size_t i = 0; i < ms.size(); ++i) member(*ms[i], i == 0);
      } else {
        for (size_t i = 0; i < v.members().size(); ++i) member(v.members()[i], i == 0);
      }
      if (pretty) newline(w, depth);
      w.raw('}');
      break;
    }
  }
}

std::string write(const Value& v, bool pretty, bool sorted) {
  std::string out;
  Writer w(out);
  write_value(w, v, pretty, sorted, 0);
  return out;
}

}  // namespace

void Writer::integer(int64_t i) {
  // The longest integers, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::integer(uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::f32(float f) {
  char buf[kNumberText];
  raw(std::string_view(buf, format_float(f, buf)));
}

void Writer::f64(double d) {
  char buf[kNumberText];
  raw(std::string_view(buf, format_float(d, buf)));
}

// Bytes are copied in runs and a run is cut only where an escape is needed: for a"b the run "a" is
// written, then the escape, and the closing call writes "b". Bytes from 0x80 up pass through
// unchanged, so the UTF-8 of the input is neither checked nor escaped.
void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  raw('"');
  size_t plain = 0;  // start of the run of bytes written as they are
  char unicode[6] = {'\\', 'u', '0', '0', '0', '0'};
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view escape;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      default:
        if (c >= 0x20) continue;
        unicode[4] = hex[c >> 4];
        unicode[5] = hex[c & 15];
        escape = std::string_view(unicode, sizeof unicode);
    }
    raw(s.substr(plain, i - plain));
    raw(escape);
    plain = i + 1;
  }
  raw(s.substr(plain));
  raw('"');
}

// Uses the compact, unsorted form at whatever point the writer has reached, so a subtree can be
// embedded in text that is being written piece by piece.
void Writer::value(const Value& v) {
  write_value(*this, v, false, false, 0);
}

std::string format_f32(float f) {
  char buf[kNumberText];
  return std::string(buf, format_float(f, buf));
}
std::string format_f64(double d) {
  char buf[kNumberText];
  return std::string(buf, format_float(d, buf));
}

void write_string(std::string& out, std::string_view s) {
  Writer w(out);
  w.string(s);
}

std::string Value::dump() const {
  return write(*this, false, false);
}
std::string Value::pretty() const {
  return write(*this, true, false);
}
std::string Value::dump_sorted() const {
  return write(*this, false, true);
}
std::string Value::pretty_sorted() const {
  return write(*this, true, true);
}

// Rebuilds single-precision numbers as doubles throughout the tree, so 0.1f is later written with
// the digits of its exact double value. Children are moved out and back rather than copied. A
// widened number is a new Value and loses its source position.
Value widen_floats(Value v) {
  if (v.is_f32()) return Value(v.as_double());
  for (auto& item : v.items()) item = widen_floats(std::move(item));
  for (auto& m : v.members()) m.value = widen_floats(std::move(m.value));
  return v;
}

// ---- Key index -----------------------------------------------------------------------------

namespace {

// SipHash-1-3 (the keyed hash that hash tables facing hostile keys use) with a key drawn once
// per process from the operating system.
struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

const SipKey& sip_key() {
  // A function-local static is initialised once even when threads race to it. The key has to stay
  // the same for the life of the process, because the slots of existing indexes were placed with
  // it.
  static const SipKey key = [] {
    std::random_device device;
    SipKey k;
    k.k0 = (uint64_t{device()} << 32) ^ device();
    k.k1 = (uint64_t{device()} << 32) ^ device();
    return k;
  }();
  return key;
}

// The count must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// An 11-byte key gives one full 8-byte word and then a last word holding the remaining 3 bytes in
// its low end and the length 11 in its top byte. That last word is absorbed even for an empty key.
// Words are loaded in the machine's byte order and the key changes with each process, so hashes
// must not be stored.
uint64_t key_hash(std::string_view s) {
  const SipKey& k = sip_key();
  SipState st{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL,
              k.k0 ^ 0x6c7967656e657261ULL, k.k1 ^ 0x7465646279746573ULL};
  const size_t whole = s.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    // Copied rather than read through a cast pointer, because key bytes need not be aligned for a
    // 64-bit load.
    std::memcpy(&m, s.data() + i, 8);
    st.absorb(m);
  }
  uint64_t last = static_cast<uint64_t>(s.size() & 0xff) << 56;
  for (size_t i = whole; i < s.size(); ++i)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * (i - whole));
  st.absorb(last);
  st.v2 ^= 0xff;
  st.round();
  st.round();
  st.round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

}  // namespace

// Small objects have no table and are scanned. Otherwise the low bits of the hash choose the first
// slot and its high 32 bits serve as a tag that spares most string comparisons; the final word is
// the comparison of the keys themselves. The probe ends because the table is kept at most half
// full.
size_t KeyIndex::find(const std::vector<Member>& members, std::string_view key) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].key == key) return i;
    return npos;
  }
  const uint64_t hash = key_hash(key);
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  // The mask replaces a remainder, which holds only for a power of two. Capacities start at four
  // times kDirect and double, so kDirect has to be a power of two as well.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // Slots store the index plus one so that zero can mean empty. An empty slot ends the search,
    // because insert would have put the key there at the latest.
    if (slot.index_plus_one == 0) return npos;
    const size_t index = slot.index_plus_one - 1;
    if (slot.tag == tag && index < members.size() && members[index].key == key) return index;
  }
}

// To be called after each single append, since only the last member is entered. The first call
// that reaches kDirect finds no table and rebuilds, which also picks up the members that were not
// indexed until then.
void KeyIndex::added(const std::vector<Member>& members) {
  const size_t n = members.size();
  if (n < kDirect && slots_.empty()) return;
  // Keep the table at most half full: grow (and re-place every member) when it would pass that.
  if (slots_.size() < 2 * n) {
    rebuild(members);
    return;
  }
  insert(members, n - 1, key_hash(members.back().key));
}

// Takes the first free slot from the hash onward and does not look for an equal key. The caller
// must have made sure that a slot is free, or the loop would not end.
void KeyIndex::insert(const std::vector<Member>&, size_t index, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  while (slots_[at].index_plus_one != 0) at = (at + 1) & mask;
  slots_[at] = Slot{static_cast<uint32_t>(index + 1), static_cast<uint32_t>(hash >> 32)};
}

// Leaves the table at most a quarter full, so rebuilding stays rare as members are added. A table
// of 512 slots serves up to 256 members; the 257th needs 514 and makes it grow to 2048.
void KeyIndex::rebuild(const std::vector<Member>& members) {
  size_t capacity = kDirect * 4;
  while (capacity < 4 * members.size()) capacity *= 2;
  slots_.assign(capacity, Slot{});
  for (size_t i = 0; i < members.size(); ++i) insert(members, i, key_hash(members[i].key));
}

// ---- Strict reader -------------------------------------------------------------------------

namespace {

// Tracks how far the lexer has read, as a byte offset, a line and a column.
struct Cursor {
  // Line starts are collected before parsing, so a position can be looked up later without
  // rescanning the text. For "a\nbc" they are 0 and 2. The text is only viewed and must outlive
  // the cursor.
  explicit Cursor(std::string_view t) : text(t) {
    line_starts.push_back(0);
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == '\n') line_starts.push_back(i + 1);
  }
  std::string_view text;
  size_t offset = 0;
  std::vector<size_t> line_starts;
};

// Counts the bytes the lexer takes, because the parser's value events carry no position of their
// own. Copies share one cursor, so advancing two copies over the same text would count its bytes
// twice.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (c_) ++c_->offset;
    return *this;
  }
  CountingIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

Position position_of(const Cursor& c, size_t offset) {
  offset = std::min(offset, c.text.size());
  auto it = std::upper_bound(c.line_starts.begin(), c.line_starts.end(), offset);
  size_t line = static_cast<size_t>(it - c.line_starts.begin());  // >= 1
  return Position{static_cast<uint32_t>(line),
                  static_cast<uint32_t>(offset - c.line_starts[line - 1])};
}

// Builds the tree from parser events. The three stacks grow and shrink together, one entry per
// open container, arrays included, so their tops belong to the same container. A handler that
// returns false stops the parser, and the reason is left in error.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // How a key given twice in one object is met: refused (the strict reader), kept as a second
  // member, or, in the objects at nesting depth `later_depth` only (1 is the top-level object),
  // taken from its later member.
  enum class Repeated { refuse, keep, later_member_wins };
  explicit Builder(Cursor* c, Repeated repeated = Repeated::refuse, size_t later_depth = 0)
      : c_(c), repeated_(repeated), later_depth_(later_depth) {}

  bool null() override { return add(Value(), false); }
  bool boolean(bool b) override { return add(Value(b), false); }
  bool number_integer(number_integer_t i) override {
    return add(Value(static_cast<int64_t>(i)), true);
  }
  bool number_unsigned(number_unsigned_t u) override {
    return add(Value(static_cast<uint64_t>(u)), true);
  }
  // nlohmann also sends integers here that do not fit in 64 bits, so 18446744073709551616 becomes
  // a floating-point value and loses its exactness.
  bool number_float(number_float_t d, const string_t&) override {
    return add(Value(static_cast<double>(d)), true);
  }
  bool string(string_t& s) override { return add(Value(std::move(s)), false); }
  // Required by the interface; JSON text has no binary values to trigger it.
  bool binary(binary_t&) override { return fail_with("binary values are not JSON", c_->offset); }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Value::object());
    keys_.emplace_back();
    indexes_.emplace_back();
    return true;
  }
  // The check runs when the key is read, before its value, so a refused repeat is reported at the
  // key. At the permitted depth the earlier member's index is remembered, and place overwrites
  // that member once the new value is complete.
  bool key(string_t& k) override {
    if (repeated_ != Repeated::keep) {
      if (const size_t at = indexes_.back().find(stack_.back().members(), k);
          at != KeyIndex::npos) {
        if (repeated_ != Repeated::later_member_wins || stack_.size() != later_depth_)
          return fail_with(fmt::format("duplicate field `{}`", k), c_->offset);
        replace_at_ = at;
      }
    }
    keys_.back() = std::move(k);
    key_pos_ = position_of(*c_, c_->offset);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Value::array());
    keys_.emplace_back();
    indexes_.emplace_back();
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // With the root already finished, whatever upset the parser comes after the value, so its own
    // message would mislead.
    if (done_) return fail_with("trailing characters", position);
    std::string what = ex.what();
    // nlohmann's texts look like "[json.exception.parse_error.101] parse error at line 1, column
    // 4: syntax error while parsing value - invalid literal; last read: 'tru'".
    auto colon = what.find(": ");
    // Drops nlohmann's prefix with its line and column, since error_at appends a position in this
    // program's own form.
    std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
    (void)last_token;
    if (msg.find("unexpected end of input") != std::string::npos) msg = "EOF while parsing a value";
    return fail_with(msg, position);
  }

  std::optional<Value> root;
  std::optional<Error> error;

 private:
  // Nesting is capped so that hostile input cannot exhaust the stack of the recursive writers,
  // comparisons and destructors that later walk the value.
  static constexpr size_t kMaxDepth = 128;
  // Checked before the container is pushed: 128 levels may be open at once and the 129th is
  // refused. Arrays and objects count alike.
  bool enter() {
    if (stack_.size() < kMaxDepth) return true;
    return fail_with("recursion limit exceeded", c_->offset);
  }
  bool fail_with(std::string msg, size_t offset) {
    // Only the first error is kept, so a later report cannot hide the original cause.
    if (!error) error = error_at(msg, position_of(*c_, offset));
    return false;
  }
  size_t value_end(bool number) const {
    // After a number the lexer has read one character past it.
    if (number && c_->offset > 0 && c_->offset <= c_->text.size()) {
      // In "[12,3]" the offset is 4 after the lexer has taken the comma, so 12 ends at 3. At the
      // end of the text there may be no extra character: for "12" the offset is 2 and the last
      // byte is a digit, so 2 stands, while for "[12]" the bracket was taken and 3 is returned.
      size_t end = c_->offset;
      if (end < c_->text.size() || !is_number_char(c_->text[end - 1])) return end - 1;
      return end;
    }
    return c_->offset;
  }
  static bool is_number_char(char ch) {
    return (ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
           ch == '-';
  }
  bool add(Value v, bool number) {
    v.pos = position_of(*c_, value_end(number));
    return place(std::move(v));
  }
  // Hands a finished value to the innermost open container. With none open it is the root, and
  // from then on further input counts as trailing characters.
  bool place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    // The value of a repeated key may itself be a container, and replace_at_ stays set while that
    // is being filled. The depth test keeps its inner members from using the index.
    // {"a":1,"b":2,"a":3} ends as a = 3, b = 2, in that order.
    if (top.is_object() && stack_.size() == later_depth_ && replace_at_) {
      Member& m = top.members()[*replace_at_];
      m.value = std::move(v);
      m.key_pos = key_pos_;
      replace_at_.reset();
    } else if (top.is_object()) {
      top.members().push_back(Member{std::move(keys_.back()), std::move(v), key_pos_});
      // Keeping repeats looks nothing up, and an index of one key given a million times would
      // probe every earlier copy on each insert.
      if (repeated_ != Repeated::keep) indexes_.back().added(top.members());
    } else {
      top.items().push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The container is taken off all three stacks first, so that place sees its parent on top. Its
    // position is where the closing bracket was read.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    indexes_.pop_back();
    v.pos = position_of(*c_, c_->offset);
    return place(std::move(v));
  }

  Cursor* c_;
  Repeated repeated_ = Repeated::refuse;
  size_t later_depth_ = 0;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::vector<KeyIndex> indexes_;  // one per open object (unused for arrays)
  Position key_pos_;
  bool done_ = false;
  std::optional<size_t> replace_at_;  // the earlier member of a key repeated at later_depth_
};

// Only the begin iterator carries the cursor; the end iterator is there for comparison, which
// looks at the pointers alone.
struct Range {
  const char* b;
  const char* e;
  Cursor* c;
  CountingIterator begin() const { return CountingIterator(b, c); }
  CountingIterator end() const { return CountingIterator(e, nullptr); }
};

Result<Value> parse_text(std::string_view text, Builder::Repeated repeated,
                         size_t later_depth = 0) {
  // nlohmann skips a UTF-8 byte-order mark; JSON text must not start with one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(error_at("expected value", Position{1, 1}));
  Cursor cursor(text);
  Builder builder(&cursor, repeated, later_depth);
  Range range{text.data(), text.data() + text.size(), &cursor};
  bool ok = false;
  // Exceptions from the parser are turned into an Error at the place reached, so callers have a
  // single way to see a failure.
  try {
    ok = nlohmann::json::sax_parse(range.begin(), range.end(), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(error_at(e.what(), position_of(cursor, cursor.offset)));
  }
  if (!ok || builder.error || !builder.root) {
    // The builder's own error comes first because it names the cause. The general end-of-input
    // message covers a parse that left neither an error nor a root.
    if (builder.error) return std::unexpected(*builder.error);
    return std::unexpected(error_at("EOF while parsing a value", position_of(cursor, text.size())));
  }
  // nlohmann's lexer takes a NUL byte outside a string for the end of the input, so a value
  // followed by a NUL and anything at all would pass; nothing may follow the value.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(error_at("trailing characters", position_of(cursor, nul + 1)));
  return std::move(*builder.root);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return parse_text(text, Builder::Repeated::refuse);
}

Result<Value> parse_keeping_repeated_keys(std::string_view text) {
  return parse_text(text, Builder::Repeated::keep);
}

// {"a":1,"a":2} gives a = 2, but a repeat inside a nested object, as in {"x":{"a":1,"a":2}}, is
// still refused.
Result<Value> parse_later_top_member_wins(std::string_view text) {
  return parse_text(text, Builder::Repeated::later_member_wins, 1);
}

// The depth counts arrays too: in [{"a":1}] the object is at depth 2. Repeated keys at other
// depths are errors, and with depth 0 no object qualifies, so all repeats are refused.
Result<Value> parse_later_member_wins_at(std::string_view text, size_t depth) {
  return parse_text(text, Builder::Repeated::later_member_wins, depth);
}

Error error_at(std::string_view message, Position p) {
  return Error::json(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Type::Int:
      return fmt::format("integer `{}`", v.as_int());
    case Type::UInt:
      return fmt::format("integer `{}`", v.as_uint());
    case Type::Float:
      return fmt::format("floating point `{}`", format_f64(v.as_double()));
    case Type::String: {
      // Quoted by the JSON writer, so quotes and line breaks in the input appear escaped and the
      // message stays on one line.
      std::string s = "string ";
      write_string(s, v.as_string());
      return s;
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// ---- Field decoders ------------------------------------------------------------------------

namespace {

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), v.pos);
}

// Accepts an integer only if the target type can hold it: for a uint8_t, 255 passes while 256 and
// -1 are refused. A float is a type error even when it is whole, such as 3.0. The name is the
// wording the message uses for the expected type.
template <class I>
Result<I> decode_int(const Value& v, std::string_view name) {
  if (v.type() == Type::Int) {
    int64_t x = v.as_int();
    // The upper bound is compared as unsigned because the maximum of uint64_t does not fit in
    // int64_t. Testing x > 0 first keeps negative numbers out of that cast, where they would look
    // huge.
    if (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return std::unexpected(
          error_at(fmt::format("invalid value: integer `{}`, expected {}", x, name), v.pos));
    return static_cast<I>(x);
  }
  if (v.type() == Type::UInt) {
    uint64_t x = v.as_uint();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return std::unexpected(
          error_at(fmt::format("invalid value: integer `{}`, expected {}", x, name), v.pos));
    return static_cast<I>(x);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

Result<bool> Decode<bool>::from(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}
Result<int32_t> Decode<int32_t>::from(const Value& v) {
  return decode_int<int32_t>(v, "i32");
}
Result<int64_t> Decode<int64_t>::from(const Value& v) {
  return decode_int<int64_t>(v, "i64");
}
Result<uint8_t> Decode<uint8_t>::from(const Value& v) {
  return decode_int<uint8_t>(v, "u8");
}
Result<uint16_t> Decode<uint16_t>::from(const Value& v) {
  return decode_int<uint16_t>(v, "u16");
}
Result<uint32_t> Decode<uint32_t>::from(const Value& v) {
  return decode_int<uint32_t>(v, "u32");
}
Result<uint64_t> Decode<uint64_t>::from(const Value& v) {
  return decode_int<uint64_t>(v, "u64");
}
// Integers are accepted as well as floats. The narrowing rounds to the nearest values a float can
// hold, so 16777217 may come back as 16777216.
Result<float> Decode<float>::from(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  return static_cast<float>(v.as_double());
}
Result<double> Decode<double>::from(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}
Result<std::string> Decode<std::string>::from(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}
Result<Value> Decode<Value>::from(const Value& v) {
  return v;
}

// Gives "`a`" for one name and "one of `a`, `b`" for two; when_empty replaces the list when there
// are no names.
std::string one_of(std::span<const std::string_view> names, std::string_view when_empty) {
  if (names.empty()) return std::string(when_empty);
  std::string out = names.size() == 1 ? "" : "one of ";
  bool first = true;
  for (auto n : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", n);
  }
  return out;
}

// Returns the index of the name in the list, so callers depend on the order in which they pass the
// names. A variant may be written as "name" or as {"name":null}; an object with more members or a
// non-null value is a type error.
Result<size_t> decode_variant(const Value& v, std::initializer_list<std::string_view> names) {
  const std::string* s = nullptr;
  Position at = v.pos;
  if (v.is_string()) {
    s = &v.as_string();
  } else if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
    s = &v.members()[0].key;
    // For the object form an unknown name is reported at the key, which is where the name stands,
    // and not at the end of the object.
    at = v.members()[0].key_pos;
  } else {
    return std::unexpected(invalid_type(v, "a string"));
  }
  size_t i = 0;
  for (auto n : names) {
    if (n == *s) return i;
    ++i;
  }
  return std::unexpected(error_at(fmt::format("unknown variant `{}`, expected {}", *s,
                                              one_of({names.begin(), names.size()}, "no variants")),
                                  at));
}

}  // namespace tz::json
