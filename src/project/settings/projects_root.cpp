#include "project/settings/projects_root.h"

namespace tz::project {

std::optional<std::string> projects_root_refusal(const std::filesystem::path& root) {
  const std::string& text = root.native();
  if (text.find('\0') != std::string::npos) return "a path holding a NUL character";
  if (!root.is_absolute()) return "a relative path";
  const std::filesystem::path normal = root.lexically_normal();
  auto it = normal.begin();
  if (it != normal.end()) ++it;  // the root "/"
  if (it != normal.end() && (*it == "proc" || *it == "sys" || *it == "dev"))
    return "a folder of the system's pseudo file systems";
  return std::nullopt;
}

Status check_projects_root(const std::filesystem::path& root) {
  auto refusal = projects_root_refusal(root);
  if (!refusal) return {};
  if (root.native().find('\0') == std::string::npos && !root.is_absolute())
    return fail_message("项目根目录必须为绝对路径");
  return fail(Error::unsupported_path(root));
}

}  // namespace tz::project
