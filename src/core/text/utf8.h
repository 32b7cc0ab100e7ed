#pragma once
// UTF-8 helpers. Texts are counted and cut by Unicode scalar values; outside bytes are decoded
// lossily (each invalid sequence becomes U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tz::utf8 {

// Decodes bytes lossily: every maximal invalid subsequence becomes U+FFFD.
std::string lossy(std::string_view bytes);
bool valid(std::string_view bytes);
// Number of scalar values of valid UTF-8 text.
size_t count(std::string_view text);
// The first / last `n` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);
std::string_view last_chars(std::string_view text, size_t n);
// Decodes one scalar value at `pos` of valid text, advancing `pos`.
char32_t decode_at(std::string_view text, size_t& pos);
void append(std::string& out, char32_t cp);
// ASCII-only lower / upper casing.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case (same length in bytes).
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);
// Trims Unicode white space at both ends / at one end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_white_space(char32_t cp);
bool contains(std::string_view hay, std::string_view needle);

}  // namespace tz::utf8
