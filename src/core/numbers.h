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

}  // namespace tz
