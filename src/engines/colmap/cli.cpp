/*
 * Tells COLMAP command-line generations apart and recognises the locked build, working purely on
 * help text that the caller has already collected. The family also converts to and from its JSON
 * name and to a display text.
 */
#include "engines/colmap/cli.h"

#include <string>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace tz::engines {

std::string_view to_json_string(ColmapCliFamily f) {
  return f == ColmapCliFamily::Modern4 ? "modern4" : "legacy39";
}

json::Value to_json(ColmapCliFamily f) {
  return json::Value(to_json_string(f));
}

// The decoded index is cast straight to the enum, so the name list must keep the enum's order:
// "legacy39" is 0 and "modern4" is 1.
Result<ColmapCliFamily> colmap_cli_family_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"legacy39", "modern4"}));
  return static_cast<ColmapCliFamily>(i);
}

std::string_view family_display(std::optional<ColmapCliFamily> f) {
  if (!f) return "不支持的 CLI";
  return *f == ColmapCliFamily::Modern4 ? "COLMAP 4.x CLI" : "COLMAP 3.9 CLI";
}

std::optional<ColmapCliFamily> detect_cli_family(std::string_view feature_help,
                                                 std::string_view matching_help) {
  auto has = [](std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
  };
  // Both helps must speak the same generation: a 4.x extractor with a 3.9 matcher gives no family.
  // A build listing both sets of names counts as 4.x.
  if (has(feature_help, "--FeatureExtraction.use_gpu") &&
      has(matching_help, "--FeatureMatching.use_gpu"))
    return ColmapCliFamily::Modern4;
  if (has(feature_help, "--SiftExtraction.use_gpu") && has(matching_help, "--SiftMatching.use_gpu"))
    return ColmapCliFamily::Legacy39;
  return std::nullopt;
}

namespace {

// Whether an occurrence of `needle` followed by white space or ")" exists in `help`.
bool has_terminated_needle(std::string_view help, std::string_view needle) {
  size_t from = 0;
  while (true) {
    size_t at = help.find(needle, from);
    if (at == std::string_view::npos) return false;
    size_t next = at + needle.size();
    // A match at the very end of the text does not count, since nothing terminates it.
    if (next < help.size()) {
      if (help[next] == ')') return true;
      // Decode the following character leniently (help output is outside text).
      std::string tail = utf8::lossy(help.substr(next, 4));
      // Four bytes are enough for the longest UTF-8 character, so the cut cannot hide a wide
      // space.
      size_t pos = 0;
      if (utf8::is_white_space(utf8::decode_at(tail, pos))) return true;
    }
    // Moving on by one byte lets a later occurrence still match after an unterminated one.
    from = at + 1;
  }
}

}  // namespace

// The short form is a prefix of the full commit, but in a full banner "bd1fcf6" is followed by
// "5", not by a terminator. The short test therefore cannot accept a longer, different commit, and
// the full form needs its own test.
bool is_locked_build(std::string_view help) {
  std::string full = fmt::format("COLMAP {} (Commit {}", kLockedColmapVersion, kLockedColmapCommit);
  if (has_terminated_needle(help, full)) return true;
  std::string short_form =
      fmt::format("COLMAP {} (Commit {}", kLockedColmapVersion, kLockedColmapShortCommit);
  return has_terminated_needle(help, short_form);
}

}  // namespace tz::engines
