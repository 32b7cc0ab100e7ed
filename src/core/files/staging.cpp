#include "core/files/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/files/fs.h"
#include "core/files/private_umask.h"
#include "core/records/crypto.h"

namespace tz::fs {

namespace {

stdfs::path held_path(int fd) {
  return stdfs::path("/proc/self/fd") / std::to_string(fd);
}

// An export's folder just made gets the user's mode through its own descriptor: the name is
// opened without following a link and only a folder of this user's is changed.
Status give_folder_mode(const stdfs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_at(folder, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_at(folder, errno);
  if (st.st_uid != ::geteuid()) return fail(Error::unsupported_path(folder));
  if (::fchmod(fd.get(), export_folder_mode()) != 0) return fail_at(folder, errno);
  return {};
}

// Creates the missing folders on the way to `folder`, appending each one made to `created`.
Status make_dirs_tracked(const stdfs::path& folder, std::vector<stdfs::path>& created,
                         OutputModes modes) {
  stdfs::path cur;
  for (const auto& part : folder) {
    cur /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), 0777) == 0) {
      created.push_back(cur);
      if (modes == OutputModes::Export) TZ_CHECK(give_folder_mode(cur));
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return fail_at(cur, err);
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return fail_at(cur, errno);
    if (!S_ISDIR(st.st_mode)) return fail_at(cur, ENOTDIR);
  }
  return {};
}

void remove_empty(const std::vector<stdfs::path>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
}

bool inside_or_same(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Result<stdfs::path> absolute_normal(const stdfs::path& p) {
  stdfs::path abs = p;
  if (p.is_relative()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (ec) return fail_at(".", ec.value());
    abs = cwd / p;
  }
  stdfs::path normal = abs.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool is_root(const stdfs::path& normal) {
  return !normal.has_relative_path();
}

Result<stdfs::path> destination_folder(const stdfs::path& p) {
  TZ_TRY(normal, absolute_normal(p));
  if (is_root(normal)) return fail(Error::unsupported_path(normal));
  return normal;
}

bool overlaps(const stdfs::path& a, const stdfs::path& b) {
  if (inside_or_same(a, b) || inside_or_same(b, a)) return true;
  std::error_code ea, eb;
  const stdfs::path ca = stdfs::weakly_canonical(a, ea), cb = stdfs::weakly_canonical(b, eb);
  if (ea || eb) return false;
  return inside_or_same(ca, cb) || inside_or_same(cb, ca);
}

Result<Staging> Staging::beside(const stdfs::path& destination, std::string_view prefix,
                                OutputModes modes) {
  TZ_TRY(dest, destination_folder(destination));
  Staging s;
  TZ_CHECK(make_dirs_tracked(dest.parent_path(), s.created_, modes));
  const stdfs::path path = dest.parent_path() / (std::string(prefix) + crypto::uuid_v4());
  if (::mkdir(path.c_str(), 0700) != 0) return fail_at(path, errno);
  s.path_ = path;
  // Held from here on. Whoever may rename names beside it could have put another folder at the
  // name in between: only a folder of this user's alone is taken.
  s.fd_ = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.fd_) {
    const int err = errno;
    s.path_.clear();
    return fail_at(path, err);
  }
  struct stat st {};
  if (::fstat(s.fd_.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    s.path_.clear();
    s.fd_ = Fd();
    return fail(Error::unsupported_path(path));
  }
  s.device_ = st.st_dev;
  s.inode_ = st.st_ino;
  s.held_ = held_path(s.fd_.get());
  return s;
}

Staging::Staging(Staging&& o) noexcept
    : path_(std::exchange(o.path_, {})),
      held_(std::exchange(o.held_, {})),
      fd_(std::move(o.fd_)),
      device_(o.device_),
      inode_(o.inode_),
      created_(std::exchange(o.created_, {})) {}

Staging::~Staging() {
  if (fd_) {
    std::error_code ec;
    std::vector<stdfs::path> entries;
    for (stdfs::directory_iterator it(held_, ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec))
      entries.push_back(it->path());
    for (const auto& e : entries) stdfs::remove_all(e, ec);
    // The name goes only while it still names the folder this run made.
    struct stat st {};
    if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
      ::rmdir(path_.c_str());
    fd_ = Fd();
  }
  remove_empty(created_);
}

Status Staging::give_export_modes() const {
  // Names per file below the folder; a file with a name elsewhere too is a link to someone
  // else's file (a user's photo), whose mode is not the run's to change.
  std::map<std::pair<dev_t, ino_t>, nlink_t> names;
  std::vector<stdfs::path> files;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(held_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++names[{st.st_dev, st.st_ino}];
    files.push_back(it->path());
  }
  if (ec) return fail_at(path_, ec.value());
  for (const stdfs::path& file : files) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail_at(file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_at(file, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != names[{st.st_dev, st.st_ino}])
      continue;
    if (::fchmod(fd.get(), export_file_mode()) != 0) return fail_at(file, errno);
  }
  return {};
}

Installation::~Installation() {
  if (committed_) return;
  // Only what this installation put there goes: a name that now holds another file stays.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    const int dir = held_[it->folder].get();
    struct stat st {};
    if (::fstatat(dir, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == it->device && st.st_ino == it->inode)
      ::unlinkat(dir, it->name.c_str(), 0);
  }
  held_.clear();
  remove_empty(folders_);
}

Status Installation::make_dirs(const stdfs::path& folder) {
  return make_dirs_tracked(folder, folders_, modes_);
}

Status Installation::move_files(const stdfs::path& from, const stdfs::path& to) {
  TZ_CHECK(make_dirs(to));
  // The destination as it is now, never through a link: another user who may write beside it
  // could have put a link to a folder of theirs at its name.
  Fd dir(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fail(Error::unsupported_path(to));
    return fail_at(to, err);
  }
  const size_t folder = held_.size();
  const stdfs::path through = held_path(dir.get());
  held_.push_back(std::move(dir));
  const int to_fd = held_.back().get();

  std::vector<stdfs::path> entries;
  {
    std::error_code ec;
    stdfs::directory_iterator it(from, ec);
    if (ec) return fail_at(from, ec.value());
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail_at(from, ec.value());
      entries.push_back(it->path());
    }
    if (ec) return fail_at(from, ec.value());
  }
  std::sort(entries.begin(), entries.end());
  for (const stdfs::path& source : entries) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return fail_at(source, errno);
    if (!S_ISREG(st.st_mode)) return fail(Error::unsupported_path(source));
    const std::string name = source.filename().string();
    const stdfs::path target = to / name;
    // link(2) neither replaces nor follows whatever already has the target name.
    if (::linkat(AT_FDCWD, source.c_str(), to_fd, name.c_str(), 0) != 0) {
      const int err = errno;
      if (err != EXDEV && err != EPERM && err != EMLINK) return fail_at(target, err);
      if (auto copied = copy_file_exclusive(source, through / name); !copied)
        return fail_at(target, copied.error());
      Fd copy(::openat(to_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat made {};
      if (!copy || ::fstat(copy.get(), &made) != 0) return fail_at(target, errno);
      files_.push_back({folder, name, made.st_dev, made.st_ino});
      if (modes_ == OutputModes::Export && ::fchmod(copy.get(), st.st_mode & 0777) != 0)
        return fail_at(target, errno);
      continue;
    }
    files_.push_back({folder, name, st.st_dev, st.st_ino});
  }
  return {};
}

}  // namespace tz::fs
