#include "core/files/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/records/crypto.h"
#include "core/files/fs.h"

namespace tz::fs {

namespace {

// Creates the missing folders on the way to `folder`, appending each one made to `created`.
Status make_dirs_tracked(const stdfs::path& folder, std::vector<stdfs::path>& created) {
  stdfs::path cur;
  for (const auto& part : folder) {
    cur /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), 0777) == 0) {
      created.push_back(cur);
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

Result<Staging> Staging::beside(const stdfs::path& destination, std::string_view prefix) {
  TZ_TRY(dest, destination_folder(destination));
  Staging s;
  TZ_CHECK(make_dirs_tracked(dest.parent_path(), s.created_));
  const stdfs::path path = dest.parent_path() / (std::string(prefix) + crypto::uuid_v4());
  if (::mkdir(path.c_str(), 0700) != 0) return fail_at(path, errno);
  s.path_ = path;
  return s;
}

Staging::Staging(Staging&& o) noexcept
    : path_(std::exchange(o.path_, {})), created_(std::exchange(o.created_, {})) {}

Staging::~Staging() {
  std::error_code ec;
  if (!path_.empty()) stdfs::remove_all(path_, ec);
  remove_empty(created_);
}

Installation::~Installation() {
  if (committed_) return;
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
  remove_empty(folders_);
}

Status Installation::make_dirs(const stdfs::path& folder) {
  return make_dirs_tracked(folder, folders_);
}

Status Installation::move_files(const stdfs::path& from, const stdfs::path& to) {
  TZ_CHECK(make_dirs(to));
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
    const stdfs::path target = to / source.filename();
    // link(2) neither replaces nor follows whatever already has the target name.
    if (::link(source.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (err != EXDEV && err != EPERM && err != EMLINK) return fail_at(target, err);
      TZ_CHECK(copy_file_exclusive(source, target));
    }
    files_.push_back(target);
  }
  return {};
}

}  // namespace tz::fs
