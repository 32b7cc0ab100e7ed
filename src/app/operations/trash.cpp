#include "app/operations/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "project/settings/projects_root.h"

namespace tz::app::operations {

namespace stdfs = std::filesystem;

Result<stdfs::path> home_trash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && data[0] == '/')
    return stdfs::path(data) / "Trash";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return stdfs::path(home) / ".local" / "share" / "Trash";
  return fail_message("no home folder for the trash");
}

namespace {

// The Path= value: the path with every byte outside the unreserved set %-escaped.
std::string escaped(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Local time to the second, the form a .trashinfo DeletionDate takes: 2027-01-01T05:47:34.
std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

Status io_errno(int err) {
  return std::unexpected(Error::io(IoError::from_errno(err)));
}

Result<struct stat> lstat_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(Error::io(IoError::from_errno(errno)));
  return st;
}

// What names the trash in its refusals: "回收站属于其他用户：{}", "回收站允许其他用户写入：{}",
// "回收站的上级目录可被其他用户替换：{}".
constexpr std::string_view kTrashName = "回收站";

// Whether someone other than this user may write into the folder `st` describes.
bool others_may_write(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
}

// A trash folder takes what the user deletes: it is this user's alone, or it is not used.
Status own_closed(const stdfs::path& p, const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return fail_message(fmt::format("{}属于其他用户：{}", kTrashName, p.string()));
  if (others_may_write(st))
    return fail_message(fmt::format("{}允许其他用户写入：{}；请执行 chmod go-w {} 后重试",
                                    kTrashName, p.string(), p.string()));
  return {};
}

// A real folder (never a link) of this user's alone, made with `mode` when missing.
Status real_folder(const stdfs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return io_errno(errno);
  TZ_TRY(st, lstat_of(p));
  if (!S_ISDIR(st.st_mode)) return fail_message(fmt::format("not a real folder: {}", p.string()));
  return own_closed(p, st);
}

Status trash_folders(const stdfs::path& trash) {
  TZ_CHECK(real_folder(trash / "files", 0700));
  return real_folder(trash / "info", 0700);
}

// The top folder of the path's mount: the highest of the path and its ancestors on its device.
stdfs::path mount_top(const stdfs::path& path, dev_t dev) {
  stdfs::path top = path;
  while (top.has_relative_path()) {
    struct stat st {};
    if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
    top = top.parent_path();
  }
  return top;
}

struct Trash {
  stdfs::path folder;
  stdfs::path top;  // empty for the home trash, whose Path= values are absolute
};

Result<Trash> trash_of(const stdfs::path& path) {
  if (!path.is_absolute())
    return fail_message(fmt::format("not an absolute path: {}", path.string()));
  TZ_TRY(own, lstat_of(path));
  TZ_TRY(home, home_trash());
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (!ec) {
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0 && st.st_dev == own.st_dev) {
      // The home trash is used only as the user's alone, below folders no one else can swap:
      // one open to others would hand what is deleted to whoever put their folders in it.
      TZ_TRY(named, lstat_of(home));
      if (S_ISDIR(named.st_mode)) TZ_CHECK(own_closed(home, named));
      TZ_CHECK(project::check_own_folder(home, kTrashName));
      TZ_CHECK(trash_folders(home));
      return Trash{home, {}};
    }
  }
  const stdfs::path top = mount_top(path, own.st_dev);
  const std::string uid = std::to_string(::getuid());
  auto on_volume = [&](const stdfs::path& folder) -> Result<Trash> {
    TZ_TRY(st, lstat_of(folder));
    if (st.st_dev != own.st_dev)
      return fail_message(fmt::format("the trash {} is on another file system", folder.string()));
    TZ_CHECK(trash_folders(folder));
    return Trash{folder, top};
  };
  // The administrator's shared trash: a real folder with the sticky bit.
  if (auto shared = lstat_of(top / ".Trash");
      shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX)) {
    const stdfs::path mine = top / ".Trash" / uid;
    if (real_folder(mine, 0700)) {
      auto st = lstat_of(mine);
      if (st && st->st_uid == ::getuid())
        if (auto t = on_volume(mine)) return t;
    }
  }
  const stdfs::path mine = top / (".Trash-" + uid);
  if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_message(fmt::format("no trash on the file system of {}: {}", path.string(),
                                    IoError::from_errno(errno).display()));
  TZ_TRY(st, lstat_of(mine));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail_message(fmt::format("the trash {} is not this user's own folder", mine.string()));
  TZ_CHECK(own_closed(mine, st));
  return on_volume(mine);
}

struct Moved {
  stdfs::path from, to, info;
};

Result<Moved> move_into(const stdfs::path& path, const Trash& trash) {
  std::error_code ec;
  const std::string base = path.filename().string();
  const std::string recorded =
      trash.top.empty() ? path.string() : path.lexically_relative(trash.top).string();
  // The info file is created exclusively first: it reserves the name against other programs
  // trashing a path of the same name at the same time.
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    const stdfs::path info = trash.folder / "info" / (name + ".trashinfo");
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail_errno(errno);
    }
    fs::Fd held(fd);
    const std::string text =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped(recorded), deletion_date());
    if (!fs::write_all(fd, text) || ::fsync(fd) != 0) {
      const int err = errno;
      stdfs::remove(info, ec);
      return fail_errno(err ? err : EIO);
    }
    const stdfs::path to = trash.folder / "files" / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      stdfs::remove(info, ec);
      if (err == EEXIST) continue;  // a file without its info file holds the name
      return fail_errno(err);
    }
    return Moved{path, to, info};
  }
  return fail_message("too many trashed paths of this name");
}

}  // namespace

Result<stdfs::path> trash_for(const stdfs::path& path) {
  TZ_TRY(t, trash_of(path));
  return t.folder;
}

Status move_to_trash(const stdfs::path& path) {
  TZ_TRY(trash, trash_of(path));
  TZ_CHECK(move_into(path, trash));
  return {};
}

Status move_all_to_trash(const std::vector<stdfs::path>& paths) {
  std::vector<Trash> trashes;
  for (const auto& p : paths) {
    TZ_TRY(t, trash_of(p));
    trashes.push_back(std::move(t));
  }
  std::vector<Moved> done;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto moved = move_into(paths[i], trashes[i]);
    if (!moved) {
      // Back where they were, newest first; a path that cannot go back stays in the trash,
      // restorable from its info file.
      for (auto it = done.rbegin(); it != done.rend(); ++it)
        if (::renameat2(AT_FDCWD, it->to.c_str(), AT_FDCWD, it->from.c_str(), RENAME_NOREPLACE) ==
            0)
          ::unlink(it->info.c_str());
      return std::unexpected(std::move(moved).error());
    }
    done.push_back(std::move(*moved));
  }
  return {};
}

}  // namespace tz::app::operations
