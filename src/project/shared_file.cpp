/*
 * Takes the thread lock and then the file lock for a shared file, and separately works out where
 * its reads and writes go when the path is a symbolic link.
 */
#include "project/shared_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"

namespace tz::project {

Result<SharedFileGuard> SharedFileGuard::acquire(std::mutex& process_lock,
                                                 const std::filesystem::path& file) {
  std::unique_lock process(process_lock);
  TZ_CHECK(fs::make_dirs(file.parent_path()));
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  TZ_TRY(lock, fs::FileLock::acquire(lock_file));
  return SharedFileGuard(std::move(process), std::move(lock));
}

Result<std::filesystem::path> shared_file_target(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // A missing file is no error: the path is returned as it stands, so a first write can create
    // it.
    if (errno == ENOENT) return file;
    return fail_errno(errno);
  }
  if (!S_ISLNK(st.st_mode)) return file;
  std::error_code ec;
  // canonical needs the destination to exist, so a dangling link is refused here.
  const std::filesystem::path target = std::filesystem::canonical(file, ec);
  if (ec) return fail(Error::unsupported_path(file));
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return fail(Error::unsupported_path(file));
  const std::filesystem::path rel = target.lexically_relative(root);
  struct stat target_st {};
  // The folder itself and anything outside it are refused: "../x" starts with "..", while "sub/x"
  // passes if it is a regular file.
  if (rel.empty() || rel == "." || *rel.begin() == ".." ||
      ::stat(target.c_str(), &target_st) != 0 || !S_ISREG(target_st.st_mode))
    return fail(Error::unsupported_path(file));
  return target;
}

}  // namespace tz::project
