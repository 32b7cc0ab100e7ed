#pragma once
// Strict readers of unsigned decimal numbers as outside programs and files print them.
#include <charconv>
#include <optional>
#include <string_view>

namespace tz {

// Digits only (at least one); any other character or an overflow gives none.
template <class U>
std::optional<U> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  U v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An optional leading "+", then digits only; a sign alone gives none.
template <class U>
std::optional<U> parse_plain_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits<U>(s);
}

// An optional leading "+" or "-", then digits only; a sign alone or an overflow gives none.
template <class I>
std::optional<I> parse_plain_signed(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  for (char c : body)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading "-" but not a "+".
  std::string_view text = !s.empty() && s.front() == '+' ? body : s;
  I v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tz
