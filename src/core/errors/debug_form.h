#pragma once
// Debug-form texts that user messages and diagnostics quote literally: optional values as
// "Some(2)" / "None", booleans as "true" / "false", and texts quoted and escaped the way Rust's
// Debug formatting writes them ("Some(\"x\")", "\"a\\nb\"", "\"\\u{7f}\"").
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace tz::debug_form {

namespace detail {

inline bool in(char32_t c, char32_t lo, char32_t hi) {
  return c >= lo && c <= hi;
}

// Characters written as \u{..}: controls, separators other than the plain space, format
// characters, private use, noncharacters, and the common combining (grapheme-extending) marks.
inline bool escaped(char32_t c) {
  if (c < 0x20 || in(c, 0x7F, 0x9F)) return true;
  if (c < 0x300) return c == 0xA0 || c == 0xAD;
  return in(c, 0x300, 0x36F) || in(c, 0x483, 0x489) || in(c, 0x591, 0x5BD) || in(c, 0x600, 0x605) ||
         c == 0x61C || in(c, 0x610, 0x61A) || in(c, 0x64B, 0x65F) || c == 0x6DD || c == 0x70F ||
         c == 0x1680 || c == 0x180E || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) ||
         in(c, 0x2000, 0x200F) || in(c, 0x2028, 0x202F) || in(c, 0x205F, 0x206F) ||
         in(c, 0x20D0, 0x20FF) || c == 0x3000 || in(c, 0x3099, 0x309A) || in(c, 0xE000, 0xF8FF) ||
         in(c, 0xFDD0, 0xFDEF) || in(c, 0xFE00, 0xFE0F) || in(c, 0xFE20, 0xFE2F) || c == 0xFEFF ||
         in(c, 0xFFF9, 0xFFFB) || (c & 0xFFFE) == 0xFFFE || in(c, 0xE0000, 0xE0FFF) || c >= 0xF0000;
}

}  // namespace detail

// A text in double quotes with Rust's Debug escapes. Invalid UTF-8 is decoded lossily first.
inline std::string str(std::string_view text) {
  std::string valid = utf8::lossy(text);
  std::string out = "\"";
  size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = utf8::decode_at(valid, pos);
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (detail::escaped(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

// The debug form of one plain value: integers in decimal, booleans as true/false, texts quoted.
template <class T>
std::string value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return str(std::string_view(v));
  } else {
    static_assert(std::is_same_v<T, void>, "no debug form for this type");
  }
}

template <class T>
std::string value(const std::optional<T>& v) {
  return v ? "Some(" + value(*v) + ")" : std::string("None");
}

}  // namespace tz::debug_form

namespace tz {

// "Some(2)" / "Some(true)" / "Some(\"x\")" / "None".
template <class T>
std::string debug_opt(const std::optional<T>& v) {
  return debug_form::value(v);
}

}  // namespace tz
