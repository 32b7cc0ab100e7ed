/*
 * Finds a message in dictionary source text by plain text search and returns it in both languages.
 * `text_in` cuts the text at the marker and `lookup` searches each half, so a key never picks up
 * the other language's entry.
 */
#include "app/mcp/intake/texts.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tz::app::mcp {

namespace {

// Matches the key only in double quotes followed by a colon and a space, and the first match wins.
// A value that is not one double-quoted string gives "".
std::string lookup(std::string_view part, std::string_view key, uint64_t count) {
  const std::string pattern = "\"" + std::string(key) + "\": ";
  const size_t at = part.find(pattern);
  if (at == std::string_view::npos) return {};
  std::string_view rest = part.substr(at + pattern.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r'))
    rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '"') return {};
  // One JSON string: up to the first quote that no backslash escapes.
  size_t end = 1;
  for (; end < rest.size(); ++end) {
    // Skips the escaped character too, so `\"` does not end the string.
    if (rest[end] == '\\') {
      ++end;
      continue;
    }
    if (rest[end] == '"') break;
  }
  if (end >= rest.size()) return {};
  std::string found;
  try {
    found = nlohmann::json::parse(rest.substr(0, end + 1)).get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
  const std::string number = std::to_string(count);
  // Steps past the inserted digits; 7 is the length of "{count}". With 12, "{count} of {count}"
  // becomes "12 of 12".
  for (size_t p = 0; (p = found.find("{count}", p)) != std::string::npos; p += number.size())
    found.replace(p, 7, number);
  return found;
}

}  // namespace

json::Value text_in(std::string_view dictionary, std::string_view key, uint64_t count) {
  constexpr std::string_view kMarker = "const en:";
  const size_t split = dictionary.find(kMarker);
  // Without the marker the whole text counts as Chinese and English stays empty.
  const std::string_view zh = dictionary.substr(0, split);
  const std::string_view en = split == std::string_view::npos
                                  ? std::string_view()
                                  : dictionary.substr(split + kMarker.size());
  json::Value v = json::Value::object();
  v.set("en", lookup(en, key, count));
  v.set("zh-CN", lookup(zh, key, count));
  return v;
}

json::Value text(std::string_view key, uint64_t count) {
  return text_in(ui_messages_text(), key, count);
}

}  // namespace tz::app::mcp
