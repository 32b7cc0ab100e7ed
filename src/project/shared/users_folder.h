#pragma once
// A file the program writes by a fixed name into a folder that is not its own (a desktop entry
// in the user's applications folder): only into a folder judged the user's alone, below folders
// no other user can swap (check_own_folder), and by the atomic write, which puts a new file of
// the user's alone at the name and never writes through what was there (a link included).
#include <filesystem>
#include <string_view>

#include "core/errors/error.h"

namespace tz::project {

// "应用程序目录": the user's applications folder, in the refusals of check_own_folder.
inline constexpr std::string_view kApplicationsFolder = "应用程序目录";

// Writes `bytes` as `folder`/`name`; `what` names the folder in a refusal.
Status write_in_users_folder(const std::filesystem::path& folder, std::string_view name,
                             std::string_view bytes, std::string_view what);

}  // namespace tz::project
