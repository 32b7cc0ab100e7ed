/*
 * Checks names and writes them into COLMAP's line-based image and pair lists. Both writers build
 * the whole text in memory and check each name on the way, so one refused name means that nothing
 * is written and a list already at the path stays as it was.
 */
#include "pipeline/roads/collection/sources/list_names.h"

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/text/utf8.h"

namespace tz::pipeline::collection {

namespace {

bool control(char32_t cp) {
  return cp < 32 || cp == 127 || (cp >= 128 && cp <= 159);
}

Error refused(std::string_view name) {
  // Escaped, so that the refused characters are visible in the message and the log.
  return Error::message(fmt::format("COLMAP list name is not allowed: {:?}", utf8::lossy(name)));
}

}  // namespace

Result<std::string_view> checked_colmap_list_name(std::string_view name) {
  if (name.empty() || !utf8::valid(name)) return fail(refused(name));
  for (size_t pos = 0; pos < name.size();) {
    // decode_at moves pos on to the next character, which is why the loop has no step of its own.
    // The validity check above must come first, as decoding relies on whole UTF-8 sequences.
    const char32_t cp = utf8::decode_at(name, pos);
    if (control(cp) || utf8::is_white_space(cp)) return fail(refused(name));
  }
  return name;
}

Status write_colmap_list(const std::filesystem::path& path, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    TZ_TRY(checked, checked_colmap_list_name(name));
    text.append(checked);
    text.push_back('\n');
  }
  return fs::write_file_atomic(path, text);
}

Status write_colmap_pair_list(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [a, b] : pairs) {
    TZ_TRY(first, checked_colmap_list_name(a));
    TZ_TRY(second, checked_colmap_list_name(b));
    text.append(first);
    text.push_back(' ');
    text.append(second);
    text.push_back('\n');
  }
  return fs::write_file_atomic(path, text);
}

}  // namespace tz::pipeline::collection
