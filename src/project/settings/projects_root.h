#pragma once
// What may be stored as the projects root: an absolute path without a NUL, outside the
// system's own pseudo file systems (/proc, /sys, /dev). A relative root would name another
// folder for every working directory; "/proc/self" names another folder for every process.
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"

namespace tz::project {

// Why `root` cannot be the projects root, or none when it can.
std::optional<std::string> projects_root_refusal(const std::filesystem::path& root);
// The refusal as the settings commands report it ("项目根目录必须为绝对路径" for a relative
// root, the unsupported-path error otherwise).
Status check_projects_root(const std::filesystem::path& root);

}  // namespace tz::project
