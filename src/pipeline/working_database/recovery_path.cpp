/*
 * Matches the root's components against the start of the path, then examines each remaining
 * component on disk, stopping at the first refusal.
 */
#include "pipeline/working_database/recovery_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"

namespace tz::pipeline::working_database {
namespace {

namespace stdfs = std::filesystem;

std::unexpected<Error> refuse(const char* text) {
  return fail(Error::io(IoError::custom(text, EACCES)));
}

}  // namespace

Status validate_recovery_path(const stdfs::path& root, const stdfs::path& path) {
  constexpr const char* kUnsafe = "Unsafe COLMAP database recovery path";
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return refuse(kUnsafe);
  }
  // A path equal to the root is refused too, because something must lie below it.
  if (p == path.end()) return refuse(kUnsafe);
  stdfs::path walk = root;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == "." || *p == ".." || p->has_root_name() || p->has_root_directory())
      return refuse(kUnsafe);
    walk /= *p;
    struct stat st {};
    // lstat reports on a link itself where stat would follow it, and a missing component fails
    // here with its errno.
    if (::lstat(walk.c_str(), &st) != 0) return fs::fail_at(walk, errno);
    if (S_ISLNK(st.st_mode)) return refuse("Redirected COLMAP database recovery path");
  }
  return {};
}

}  // namespace tz::pipeline::working_database
