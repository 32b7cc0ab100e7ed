#include "project/settings/projects_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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

namespace {

// Whether someone other than this user may write into the folder `st` describes.
bool others_may_write(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
}

}  // namespace

Status check_own_folder(const std::filesystem::path& folder, std::string_view what) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) return fail_errno(ec.value());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  if (st.st_uid != ::geteuid())
    return fail_message(fmt::format("{}属于其他用户：{}", what, path.string()));
  if (others_may_write(st))
    return fail_message(fmt::format("{}允许其他用户写入：{}", what, path.string()));
  for (std::filesystem::path up = path.parent_path();; up = up.parent_path()) {
    if (::stat(up.c_str(), &st) != 0) return fail_errno(errno);
    const bool owner_trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
    if (!owner_trusted || (others_may_write(st) && (st.st_mode & S_ISVTX) == 0))
      return fail_message(fmt::format("{}的上级目录可被其他用户替换：{}", what, up.string()));
    if (up == up.root_path() || up.parent_path() == up) break;
  }
  return {};
}

}  // namespace tz::project
