/*
 * Checks, repairs, cuts and decodes UTF-8. One strict checker stands behind validation and repair.
 * The other functions do not check again: they find characters by the rule that a byte of the form
 * 10xxxxxx continues the one before it, so bytes from outside must be validated or repaired first.
 * Cutting and trimming return views into the caller's text, which must outlive them, and case
 * handling covers ASCII only.
 */
#include "core/text/utf8.h"

namespace tz::utf8 {

namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid. Follows the maximal-subpart
// rule: `bad` receives how many bytes form the invalid subsequence to replace.
size_t sequence(std::string_view s, size_t i, size_t& bad) {
  // The cast matters where char is signed: bytes from 0x80 up would come out negative.
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte rejects overlong forms after 0xE0 and surrogates after 0xED. Below,
    // it does the same for overlong forms after 0xF0 and for values above U+10FFFF after 0xF4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned x = b(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Grows only after a byte was accepted. For E2 82 41 it ends at 2, so lossy writes one
    // replacement for the first two bytes and keeps the "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    size_t n = sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // U+FFFD takes three bytes, so the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool valid(std::string_view bytes) {
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    size_t n = sequence(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Counts code points, so a letter followed by a combining accent counts as two.
size_t count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut is made at the start of character n + 1, which keeps all bytes of the one before:
      // two characters of "aéb" are the three bytes of "aé".
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view last_chars(std::string_view text, size_t n) {
  // Needed because the count below is compared after it is raised, so 0 would never match and the
  // whole text would come back.
  if (n == 0) return text.substr(text.size());
  size_t seen = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (++seen == n) return text.substr(i);
    }
  }
  return text;
}

// `pos` must be inside the text and at the start of a character. It is moved past that character,
// so callers that need the old position keep a copy.
char32_t decode_at(std::string_view s, size_t& pos) {
  auto b = [&](size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  char32_t c = b(pos);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text advances a single byte, so a decoding loop still
  // finishes.
  if (pos + n > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp;
  switch (n) {
    case 1:
      cp = c;
      break;
    case 2:
      cp = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
      break;
    case 3:
      cp = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
      break;
    default:
      cp = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
           (b(pos + 3) & 0x3F);
  }
  pos += n;
  return cp;
}

// The value is not checked, so surrogates and anything above U+10FFFF are for the caller to keep
// out. U+00E9 is written as C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes from 0x80 up are untouched, so length and offsets stay the same; mask_value in the
// redaction code relies on this.
std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool is_white_space(char32_t c) {
  // Unicode White_Space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t p = i;
    if (!is_white_space(decode_at(text, p))) break;
    // Moves on only after white space was decoded, so the first other character stays whole.
    i = p;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decodes from a copy, since `start` is still needed as the new end. Stepping back to a lead
    // byte first lets multi-byte spaces such as U+3000 be recognised.
    size_t p = start;
    if (!is_white_space(decode_at(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace tz::utf8
