#include "app/operations/trash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <ctime>
#include "core/fs.h"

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

// The Path= value: the absolute path with every byte outside the unreserved set %-escaped.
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

}  // namespace

Status move_to_trash(const stdfs::path& path) {
  if (!path.is_absolute())
    return fail_message(fmt::format("not an absolute path: {}", path.string()));
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec)))
    return std::unexpected(Error::io(IoError::from_errno(ENOENT)));
  TZ_TRY(trash, home_trash());
  stdfs::create_directories(trash / "files", ec);
  if (!ec) stdfs::create_directories(trash / "info", ec);
  if (ec) return std::unexpected(Error::io(IoError::from_errno(ec.value())));
  const std::string base = path.filename().string();
  // The info file is created exclusively first: it reserves the name against other programs
  // trashing a path of the same name at the same time.
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    const stdfs::path info = trash / "info" / (name + ".trashinfo");
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail_errno(errno);
    }
    fs::Fd held(fd);
    const std::string text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                         escaped(path.string()), deletion_date());
    if (!fs::write_all(fd, text) || ::fsync(fd) != 0) {
      const int err = errno;
      stdfs::remove(info, ec);
      return fail_errno(err ? err : EIO);
    }
    if (::rename(path.c_str(), (trash / "files" / name).c_str()) != 0) {
      const int err = errno;
      stdfs::remove(info, ec);
      return fail_errno(err);
    }
    return {};
  }
  return fail_message("too many trashed paths of this name");
}

}  // namespace tz::app::operations
