#pragma once
// Keeping a damaged shared file: a settings or catalogue file that exists but cannot be parsed
// is moved aside as "{name}.corrupt-{UTC time}" before anything writes a replacement, so the
// user's data is never silently overwritten.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace tz::project {

// Moves `path` to a fresh "{path}.corrupt-{timestamp}" name (never replacing an existing file)
// and logs a warning naming `what` and `reason`. Returns the new path.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path,
                                                std::string_view what, std::string_view reason);
// The same for the entry `name` of the folder open as `dirfd` (whose path is `dir`, for the
// texts): renamed inside that folder (renameat), never through a path that could lead elsewhere.
Result<std::filesystem::path> set_aside_in(int dirfd, const std::filesystem::path& dir,
                                           const std::string& name, std::string_view what,
                                           std::string_view reason);
// Copies `path` to such a name (the file stays where it is) before a write replaces a file some
// of whose values could not be read; logs a warning. Returns the copy's path.
Result<std::filesystem::path> keep_copy_of_damaged(const std::filesystem::path& path,
                                                   std::string_view what, std::string_view reason);

}  // namespace tz::project
