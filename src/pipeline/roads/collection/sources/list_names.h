#pragma once
// Names written into COLMAP's list files (image lists, pair lists, fixed-camera lists). COLMAP
// reads those files line by line and splits pair lines at white space, so a name holding white
// space or a control character would be read as another name, or as two. Every list writer of a
// collection passes each name through checked_colmap_list_name and writes the lists with
// write_colmap_list: one name (or pair) per line, each line ended by a line feed.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tz::pipeline::collection {

// The name itself, or the plain-message error "COLMAP list name is not allowed: {name}" for an
// empty name, one holding white space (any Unicode white space) or a control character (below
// 32, 127, or 128 to 159), or one that is not valid UTF-8. The name in the error is escaped.
Result<std::string_view> checked_colmap_list_name(std::string_view name);

// Writes `names`, each checked, one per line, atomically at `path`.
Status write_colmap_list(const std::filesystem::path& path, const std::vector<std::string>& names);
// Writes pair lines "a b", each name checked, atomically at `path`.
Status write_colmap_pair_list(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tz::pipeline::collection
