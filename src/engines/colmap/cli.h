#pragma once
// COLMAP command-line generations and the locked-build test: which option names a COLMAP build
// takes (4.x "FeatureExtraction"/"FeatureMatching" or 3.9 "SiftExtraction"/"SiftMatching"), and
// whether its help banner names the locked 4.2.1 build. Used by the engine check and the COLMAP
// driver's command builders.
#include <optional>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/lock.h"

namespace tz::engines {

enum class ColmapCliFamily { Legacy39, Modern4 };

std::string_view to_json_string(ColmapCliFamily f);  // "legacy39" / "modern4"
json::Value to_json(ColmapCliFamily f);
Result<ColmapCliFamily> colmap_cli_family_from_json(const json::Value& v);
// "COLMAP 4.x CLI" / "COLMAP 3.9 CLI"; none gives "不支持的 CLI".
std::string_view family_display(std::optional<ColmapCliFamily> f);

// Plain substring tests on the "feature_extractor" help and a matcher's help.
std::optional<ColmapCliFamily> detect_cli_family(std::string_view feature_help,
                                                 std::string_view matching_help);

// True when the help text holds "COLMAP 4.2.1 (Commit <commit>" (full commit first, then the
// 7-character short form) immediately followed by white space or ")".
bool is_locked_build(std::string_view help);

}  // namespace tz::engines
