/*
 * Masks private data in free text, in passes whose order matters. The text is first made valid
 * UTF-8 and stripped of control characters, then the caller's private values are masked, and then
 * each line is either replaced whole or cut into tokens that are judged one at a time. The
 * character tests decode without checking, so they depend on that first pass. The list of values
 * is built separately from paths and environment variables and is sorted for the masking pass.
 * Calls share nothing but a locale created once.
 */
#include "core/text/redact.h"

#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "core/text/utf8.h"

namespace tz::redact {

namespace {

// Unicode classification comes from the C library's UTF-8 locale, created once and shared by
// every thread (a locale_t may be used concurrently once created). Without that locale the
// tests below fall back to ASCII.
locale_t unicode_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t l = unicode_locale();
  return l && iswalpha_l(static_cast<wint_t>(c), l);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || is_alphabetic(c);
  locale_t l = unicode_locale();
  return l && iswalnum_l(static_cast<wint_t>(c), l);
}

// The upper range includes U+0085, so sanitize drops that character although utf8::is_white_space
// would accept it as a separator.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// These are searched for in the compact form that private_line builds, so an entry must be lower
// case and hold no white space or quotes. The entries ending in "=" or ":" need an assignment:
// "token = x" matches, "token count" does not. The bare ones match inside longer words too.
constexpr std::array<std::string_view, 22> kPrivateLineKeywords = {
    "authorization", "bearer",       "password",      "passwd",   "secret", "api_key",
    "apikey",        "access_token", "refresh_token", "token=",   "token:", "username=",
    "hostname=",     "username:",    "hostname:",     "user=",    "user:",  "serial",
    "uuid",          "luid",         "install_id",    "installid"};

constexpr std::string_view kTrimSet = "\"'()[]{}<>,;";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// The scalar value that ends right before byte `pos` of valid text, or none at the start.
std::optional<char32_t> char_before(std::string_view text, size_t pos) {
  if (pos == 0) return std::nullopt;
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t p = start;
  return utf8::decode_at(text, p);
}

std::optional<char32_t> char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return utf8::decode_at(text, pos);
}

// The search runs on lower-cased copies, but the replacement is made in the original. That works
// because ascii_lower keeps every byte offset.
std::string mask_value(std::string text, std::string_view value) {
  if (value.empty() || text.size() < value.size()) return text;
  const std::string lower_text = utf8::ascii_lower(text);
  const std::string lower_value = utf8::ascii_lower(value);
  // Counted in characters, not bytes. With the value "al", "signal" stays as it is because the "n"
  // before the hit is a word character.
  const bool needs_boundary = utf8::count(value) < 3;
  std::vector<size_t> hits;
  for (size_t pos = lower_text.find(lower_value); pos != std::string::npos;
       pos = lower_text.find(lower_value, pos + lower_value.size())) {
    if (needs_boundary) {
      auto before = char_before(text, pos);
      auto after = char_at(text, pos + value.size());
      if ((before && is_word_char(*before)) || (after && is_word_char(*after))) continue;
    }
    hits.push_back(pos);
  }
  // Replacing from the last hit to the first keeps the earlier offsets right, since the mask and
  // the value may differ in length.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) text.replace(*it, value.size(), kMask);
  return text;
}

// White space and quotes are dropped before the search, so a line holding "Access_Token" : "x" is
// compared as access_token:x and matches.
bool private_line(std::string_view line) {
  std::string compact;
  compact.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    char32_t c = utf8::decode_at(line, i);
    if (utf8::is_white_space(c) || c == '"' || c == '\'') continue;
    if (c >= 'A' && c <= 'Z') {
      compact.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      compact.append(line.substr(start, i - start));
    }
  }
  for (auto k : kPrivateLineKeywords)
    if (compact.find(k) != std::string::npos) return true;
  return false;
}

void flush_token(std::string& out, std::string& token) {
  if (token.empty()) return;
  if (suspicious(token))
    out += kMask;
  else
    out += token;
  token.clear();
}

// White space inside quotes does not end a token, so a quoted path with spaces is judged, and
// masked, as one piece. Only the same kind of quote closes it. One that never closes, such as the
// apostrophe in "don't", makes the rest of the line one token.
std::string map_line(std::string_view line) {
  if (private_line(line)) return std::string(kPrivateLineMask);
  std::string out, token;
  out.reserve(line.size());
  char32_t quote = 0;
  auto step = [&](char32_t c, std::string_view bytes) {
    if ((c == '"' || c == '\'') && quote == 0) {
      token.append(bytes);
      quote = c;
    } else if (quote != 0 && c == quote) {
      token.append(bytes);
      quote = 0;
    } else if (quote == 0 && utf8::is_white_space(c)) {
      flush_token(out, token);
      out.append(bytes);
    } else {
      token.append(bytes);
    }
  };
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    char32_t c = utf8::decode_at(line, i);
    step(c, line.substr(start, i - start));
  }
  // This extra space sends the last token through the normal path. The trim below removes it
  // again, together with the line's own trailing white space.
  step(' ', " ");
  flush_token(out, token);  // a token left inside an unclosed quote
  out.resize(utf8::trim_end(out).size());
  return out;
}

bool parses_as_ip(std::string_view s) {
  // No textual address is longer than this, so long tokens are turned away before they are copied.
  // The copy is needed because inet_pton wants a terminated string.
  if (s.empty() || s.size() > INET6_ADDRSTRLEN + 8) return false;
  std::string z(s);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool candidate_is_ip(std::string_view c) {
  if (parses_as_ip(c)) return true;
  std::string_view bracket = c.substr(0, c.find(']'));
  while (!bracket.empty() && bracket.front() == '[') bracket.remove_prefix(1);
  if (parses_as_ip(bracket)) return true;
  return parses_as_ip(c.substr(0, c.find(':')));
}

bool has_alphabetic(std::string_view t) {
  size_t i = 0;
  while (i < t.size())
    if (is_alphabetic(utf8::decode_at(t, i))) return true;
  return false;
}

}  // namespace

std::string sanitize(std::string_view input, const std::vector<std::string>& private_values) {
  std::string owned;
  std::string_view text = input;
  if (!utf8::valid(text)) {
    owned = utf8::lossy(text);
    text = owned;
  }
  // 1. Control characters other than TAB and LF.
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = utf8::decode_at(text, i);
    // TAB stays as a token separator and LF as the line separator. Dropping the others before any
    // masking matters: a control character in the middle of a private value would otherwise keep
    // it from matching.
    if (is_control(c) && c != '\t' && c != '\n') continue;
    clean.append(text.substr(start, i - start));
  }
  // 2. Private values, in list order.
  clean = mask_values(std::move(clean), private_values);
  // 3 and 4. Lines.
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  bool first = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the test for npos, nl + 1 would wrap to 0 and the loop would never end. One final LF
    // is not reproduced: "a\n" gives "a".
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!first) out.push_back('\n');
    first = false;
    out += map_line(line);
  }
  return out;
}

std::string mask_values(std::string text, const std::vector<std::string>& values) {
  // Order counts: masking "al" first would break up "/home/al/x", which could then no longer match
  // as a whole.
  for (const auto& v : values) text = mask_value(std::move(text), v);
  return text;
}

std::vector<std::string> private_values(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // The same repair that sanitize applies to its input, so a path with invalid bytes still
    // matches its repaired form in the text.
    std::string text = utf8::lossy(p.native());
    std::string slashed = text;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    out.push_back(text);
    out.push_back(slashed);
    // The final component, as a path library names it: trailing separators and "." are
    // skipped, and a path ending in ".." has none.
    std::string_view s = text;
    for (;;) {
      while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
      // "/a/b/./" loses its "/", then "/.", and ends as "/a/b", whose last component is "b".
      if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
        s.remove_suffix(2);
        continue;
      }
      break;
    }
    size_t slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (!last.empty() && last != ".." && last != ".") out.emplace_back(last);
  }
  for (const char* name : {"USERNAME", "USER", "COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    if (v && utf8::valid(v)) out.emplace_back(v);
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Only neighbours are compared. The two spellings of a path without backslashes are pushed one
  // after the other, and the stable sort keeps them adjacent.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string bounded(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Moving forward to a character start can make the result shorter than the limit: the last 1
  // byte of "é" gives an empty string.
  size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

bool suspicious(std::string_view token) {
  std::string_view t = token;
  while (!t.empty() && kTrimSet.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && kTrimSet.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  if (t.empty()) return false;
  for (size_t i = 0; i + 2 < t.size(); ++i)
    if (is_ascii_letter(t[i]) && t[i + 1] == ':' && (t[i + 2] == '/' || t[i + 2] == '\\'))
      return true;
  if (t.front() == '/') return true;
  if (t.find("://") != std::string_view::npos || t.find('\\') != std::string_view::npos)
    return true;
  if (t.size() >= 4 && t.starts_with("www.")) return true;
  if (t.find('@') != std::string_view::npos) return true;
  // A slash with letters counts as a path, so "and/or" is masked while "3/4" passes. The two
  // exempt names must match exactly.
  if (t.find('/') != std::string_view::npos && has_alphabetic(t) && t != "WebGPU/WebGL2" &&
      t != "WebGL2/WebGPU")
    return true;
  size_t eq = t.rfind('=');
  std::string_view v = eq == std::string_view::npos ? t : t.substr(eq + 1);
  size_t colon = v.find(':');
  std::string_view w = colon == std::string_view::npos ? v : v.substr(colon + 1);
  if (candidate_is_ip(v) || candidate_is_ip(w)) return true;
  size_t dot = t.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view suffix = t.substr(dot + 1);
    while (!suffix.empty() && !is_ascii_alnum(suffix.back())) suffix.remove_suffix(1);
    // A final part of 2 to 16 letters is taken for a file extension or domain ending, so
    // "notes.txt" is suspicious and "1.25" is not.
    if (suffix.size() >= 2 && suffix.size() <= 16 &&
        std::all_of(suffix.begin(), suffix.end(), is_ascii_letter)) {
      std::string lower = utf8::ascii_lower(suffix);
      if (lower != "so" && lower != "exe" && lower != "dll" && lower != "dylib") return true;
    }
  }
  return false;
}

}  // namespace tz::redact
