#include "project/settings/projects_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "project/shared/set_aside.h"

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

namespace {

// Judges the folders of `path`, a canonical path whose tail may not exist yet: the first existing
// one is the folder itself when it is `path` (this user's, closed to others), else an ancestor;
// every ancestor is this user's or root's and closed to others, or sticky (its entry on the way
// down is this user's or root's, which the folder below is checked to be). Nothing is followed:
// a link found here means the path changed since it was resolved.
Status check_folders(const std::filesystem::path& path, std::string_view what) {
  bool first = true;
  for (std::filesystem::path up = path;; up = up.parent_path()) {
    struct stat st {};
    if (::lstat(up.c_str(), &st) != 0) {
      if (errno != ENOENT || !first) return fail_errno(errno);
      // Not there yet: created by this user below an ancestor judged here.
    } else if (first && up == path) {
      first = false;
      // Not a folder: the creation of the folder reports it.
      if (S_ISDIR(st.st_mode)) {
        if (auto refusal = foreign_record_refusal(st, path, what)) return fail_message(*refusal);
      }
    } else {
      first = false;
      const bool owner_trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
      if (!S_ISDIR(st.st_mode) || !owner_trusted ||
          (others_may_write(st) && (st.st_mode & S_ISVTX) == 0))
        return fail_message(fmt::format("{}的上级目录可被其他用户替换：{}", what, up.string()));
    }
    if (up == up.root_path() || up.parent_path() == up) break;
  }
  return {};
}

}  // namespace

Status check_own_folder(const std::filesystem::path& folder, std::string_view what) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(folder, ec);
  if (ec) return fail_errno(ec.value());
  return check_folders(path, what);
}

namespace {

bool set_aside_name(std::string_view name) {
  return name.find(".corrupt-") != std::string_view::npos;
}

// Mends the entries of the folder `dir` (open as `dirfd`), recursing into this user's folders.
Status mend_entries(const std::filesystem::path& dir,
                    std::initializer_list<std::string_view> judged_by_reader, int depth) {
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return fs::fail_at(dir, errno);
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return fs::fail_at(dir, errno);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  Status result;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (set_aside_name(name)) continue;
    const bool ours = st.st_uid == ::geteuid();
    if (ours && S_ISLNK(st.st_mode)) continue;
    if (ours && !others_may_write(st)) {
      if (S_ISDIR(st.st_mode)) {
        if ((st.st_mode & 077) != 0 && ::fchmodat(dirfd, name.c_str(), 0700, 0) != 0)
          result = fs::fail_at(dir / name, errno);
        if (depth < 4)
          if (auto inner = mend_entries(dir / name, {}, depth + 1); !inner) result = inner;
      } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && !name.ends_with(".lock")) {
        if (::fchmodat(dirfd, name.c_str(), 0600, 0) != 0) result = fs::fail_at(dir / name, errno);
      }
      continue;
    }
    if (name.ends_with(".lock") && S_ISREG(st.st_mode)) continue;
    if (std::find(judged_by_reader.begin(), judged_by_reader.end(), name) != judged_by_reader.end())
      continue;
    // Another user's, or one another user may have written: kept for the user, never used.
    if (auto aside = set_aside_damaged(dir / name, "file",
                                       ours ? "other users may write it" : "another user owns it");
        !aside)
      result = std::unexpected(aside.error());
  }
  ::closedir(d);
  return result;
}

}  // namespace

Status mend_own_folder(const std::filesystem::path& folder, std::string_view what,
                       std::initializer_list<std::string_view> judged_by_reader) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return fail_errno(ec.value());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fs::fail_at(path, errno);
    return check_folders(path, what);
  }
  if (!S_ISDIR(st.st_mode)) return fs::fail_at(path, ENOTDIR);
  if (st.st_uid != ::geteuid())
    return fail_message(fmt::format("{}属于其他用户：{}", what, path.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fs::fail_at(path, errno);
  TZ_CHECK(check_folders(path, what));
  return mend_entries(path, judged_by_reader, 0);
}

Result<std::filesystem::path> resolve_projects_root(const std::filesystem::path& root) {
  TZ_CHECK(check_projects_root(root));
  std::error_code ec;
  // The existing part resolved, the rest joined lexically.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(root, ec);
  if (ec) return fail_errno(ec.value());
  if (!resolved.has_filename() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  if (projects_root_refusal(resolved)) return fail(Error::unsupported_path(root));
  TZ_CHECK(check_folders(resolved, "项目根目录"));
  return resolved;
}

std::optional<std::string> foreign_record_refusal(const struct stat& st,
                                                  const std::filesystem::path& path,
                                                  std::string_view what) {
  if (st.st_uid != ::geteuid()) return fmt::format("{}属于其他用户：{}", what, path.string());
  if (others_may_write(st)) return fmt::format("{}允许其他用户写入：{}", what, path.string());
  return std::nullopt;
}

}  // namespace tz::project
