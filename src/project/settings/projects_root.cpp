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

// The refusal of a folder above one of this user's (a folder that is not the program's, as the
// home or ~/.local/share): it must be a folder of this user's or root's that no other user may
// write into, unless it is sticky (the entry below it is then checked to be this user's). One
// that others may write names the command that closes it.
std::optional<std::string> ancestor_refusal(const struct stat& st,
                                            const std::filesystem::path& path,
                                            std::string_view what) {
  const bool owner_trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
  if (!S_ISDIR(st.st_mode) || !owner_trusted)
    return fmt::format("{}的上级目录可被其他用户替换：{}", what, path.string());
  if (others_may_write(st) && (st.st_mode & S_ISVTX) == 0)
    return fmt::format("{}的上级目录可被其他用户替换：{}；请执行 chmod go-w {} 后重试", what,
                       path.string(), path.string());
  return std::nullopt;
}

// Judges the folders of `path`, a canonical path whose tail may not exist yet: the first existing
// one is the folder itself when it is `path` (this user's, closed to others), else an ancestor;
// every ancestor is judged as ancestor_refusal judges. Nothing is followed: a link found here
// means the path changed since it was resolved.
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
      if (auto refusal = ancestor_refusal(st, up, what)) return fail_message(*refusal);
    }
    if (up == up.root_path() || up.parent_path() == up) break;
  }
  return {};
}

// A path as the user gave it (the projects root, the data home) is judged as given: a link on it
// that another user owns (root aside), in a folder others may write into, is refused, since that
// user could turn it anywhere, as the kernel's protected_symlinks refuses it in a sticky folder.
Status check_links_on(const std::filesystem::path& given, std::string_view what) {
  std::filesystem::path prefix;
  for (const auto& part : given.lexically_normal()) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;  // the rest does not exist yet
    if (!S_ISLNK(st.st_mode) || st.st_uid == ::geteuid() || st.st_uid == 0) continue;
    struct stat holder {};
    if (::stat(prefix.parent_path().c_str(), &holder) != 0 || others_may_write(holder))
      return fail_message(fmt::format("{}的上级目录可被其他用户替换：{}", what, prefix.string()));
  }
  return {};
}

// Opens the folder at the canonical path `path` one name at a time from "/", never following a
// link, and judges each folder it opens as ancestor_refusal does: what is judged is what is
// held. An empty descriptor when a part of the path does not exist yet.
Result<fs::Fd> open_judged(const std::filesystem::path& path, std::string_view what) {
  fs::Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fs::fail_at("/", errno);
  std::filesystem::path walked = "/";
  auto judge = [&]() -> Status {
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return fs::fail_at(walked, errno);
    if (auto refusal = ancestor_refusal(st, walked, what)) return fail_message(*refusal);
    return {};
  };
  TZ_CHECK(judge());
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;
    walked /= part;
    const int next =
        ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return fs::Fd();
      // A link or a file where the resolved path had a folder: it changed under us.
      if (errno == ELOOP || errno == ENOTDIR)
        return fail_message(fmt::format("{}的上级目录可被其他用户替换：{}", what, walked.string()));
      return fs::fail_at(walked, errno);
    }
    at = fs::Fd(next);
    TZ_CHECK(judge());
  }
  return at;
}

bool set_aside_name(std::string_view name) {
  return name.find(".corrupt-") != std::string_view::npos;
}

// Mends the entries of the folder open as `dirfd` (at `dir`, for the texts), recursing into this
// user's folders. Each entry is looked at without following it, its mode changed on what was
// looked at or opened (a folder is opened with O_NOFOLLOW and changed through that descriptor),
// and what is set aside is renamed inside this folder.
Status mend_entries(int dirfd, const std::filesystem::path& dir,
                    std::initializer_list<std::string_view> judged_by_reader, int depth) {
  const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fs::fail_at(dir, errno);
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return fs::fail_at(dir, errno);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  Status result;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (set_aside_name(name)) continue;
    const bool ours = st.st_uid == ::geteuid();
    if (ours && S_ISLNK(st.st_mode)) continue;
    // A folder of the user's is mended as the folder above it was, open or not: what another
    // user could have put or changed in it is judged entry by entry below.
    if (ours && (S_ISDIR(st.st_mode) || !others_may_write(st))) {
      if (S_ISDIR(st.st_mode)) {
        fs::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {};
        if (!sub || ::fstat(sub.get(), &held) != 0) {
          result = fs::fail_at(dir / name, errno);
          continue;
        }
        if (held.st_ino != st.st_ino || held.st_dev != st.st_dev || held.st_uid != ::geteuid())
          continue;  // replaced while looked at: judged at the next start
        if ((held.st_mode & 077) != 0 && ::fchmod(sub.get(), 0700) != 0)
          result = fs::fail_at(dir / name, errno);
        if (depth < 4)
          if (auto inner = mend_entries(sub.get(), dir / name, {}, depth + 1); !inner)
            result = inner;
      } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && !name.ends_with(".lock")) {
        if (::fchmodat(dirfd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
          result = fs::fail_at(dir / name, errno);
      }
      continue;
    }
    if (name.ends_with(".lock") && S_ISREG(st.st_mode)) continue;
    if (std::find(judged_by_reader.begin(), judged_by_reader.end(), name) != judged_by_reader.end())
      continue;
    // Another user's, or one another user may have written: kept for the user, never used. One
    // of the user's is closed where it now lies, so that what it holds is no longer open to
    // others either.
    auto aside = set_aside_in(dirfd, dir, name, "file",
                              ours ? "other users may write it" : "another user owns it");
    if (!aside)
      result = std::unexpected(aside.error());
    else if (ours && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      (void)::fchmodat(dirfd, aside->filename().c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600,
                       AT_SYMLINK_NOFOLLOW);
  }
  return result;
}

}  // namespace

Status check_own_folder(const std::filesystem::path& folder, std::string_view what) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(folder, ec);
  if (ec) return fail_errno(ec.value());
  return check_folders(path, what);
}

Result<fs::Fd> open_own_folders(const std::filesystem::path& base, const std::filesystem::path& own,
                                std::string_view what, bool create,
                                std::initializer_list<std::string_view> judged_by_reader) {
  TZ_CHECK(check_links_on(base, what));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(base, ec);
  if (ec) return fs::fail_at(base, ec.value());
  TZ_TRY(held, open_judged(canonical, what));
  if (!held) {
    if (!create) return fs::Fd();
    // The folders above are the user's own (the data home, the documents folder), made for
    // this user alone below the ancestors judged again here.
    TZ_CHECK(fs::make_dirs(canonical));
    TZ_TRY(made, open_judged(canonical, what));
    if (!made) return fs::fail_at(canonical, ENOENT);
    held = std::move(made);
  }
  std::filesystem::path at = base;
  std::vector<std::filesystem::path> parts;
  for (const auto& part : own.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string name = parts[i].string();
    if (name == "..") return fs::fail_at(at / name, EINVAL);
    at /= name;
    struct stat st {};
    if (::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fs::fail_at(at, errno);
      if (!create) return fs::Fd();
      if (::mkdirat(held.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return fs::fail_at(at, errno);
    } else if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
      // A link where the program's folder goes is never followed, and what another user made
      // there is never used: either is set aside in the folder judged above, and the program's
      // folder made anew.
      const bool link = S_ISLNK(st.st_mode);
      if (auto aside = set_aside_in(held.get(), at.parent_path(), name, what,
                                    link ? "a link where the folder goes" : "another user made it");
          !aside) {
        if (!link) return fail_message(fmt::format("{}属于其他用户：{}", what, at.string()));
        return std::unexpected(aside.error());
      }
      if (::mkdirat(held.get(), name.c_str(), 0700) != 0) return fs::fail_at(at, errno);
    } else if (!S_ISDIR(st.st_mode)) {
      return fs::fail_at(at, ENOTDIR);
    }
    fs::Fd next(
        ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fs::fail_at(at, errno);
    struct stat mine {};
    if (::fstat(next.get(), &mine) != 0) return fs::fail_at(at, errno);
    if (mine.st_uid != ::geteuid())
      return fail_message(fmt::format("{}属于其他用户：{}", what, at.string()));
    if ((mine.st_mode & 077) != 0 && ::fchmod(next.get(), 0700) != 0) return fs::fail_at(at, errno);
    if (i + 1 == parts.size()) TZ_CHECK(mend_entries(next.get(), at, judged_by_reader, 0));
    held = std::move(next);
  }
  return held;
}

Status mend_own_folder(const std::filesystem::path& folder, std::string_view what,
                       std::initializer_list<std::string_view> judged_by_reader) {
  TZ_CHECK(
      open_own_folders(folder.parent_path(), folder.filename(), what, false, judged_by_reader));
  return {};
}

Result<std::filesystem::path> resolve_projects_root(const std::filesystem::path& root) {
  TZ_CHECK(check_projects_root(root));
  TZ_CHECK(check_links_on(root, "项目根目录"));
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
