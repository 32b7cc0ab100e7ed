/*
 * Guards a read-modify-write of a shared file and decides which path it really touches. acquire
 * takes the two locks, and shared_file_target resolves a symbolic link or refuses it. The two are
 * independent, so a caller that needs both calls both.
 */
#include "project/shared/shared_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files/fs.h"

namespace tz::project {

Result<SharedFileGuard> SharedFileGuard::acquire(std::mutex& process_lock,
                                                 const std::filesystem::path& file) {
  std::unique_lock process(process_lock);
  // The lock file lives in this folder, so the folder must exist before the lock can be taken.
  TZ_CHECK(fs::make_dirs(file.parent_path()));
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  TZ_TRY(lock, fs::FileLock::acquire(lock_file));
  return SharedFileGuard(std::move(process), std::move(lock));
}

Result<std::filesystem::path> shared_file_target(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return file;
    return fail_errno(errno);
  }
  if (!S_ISLNK(st.st_mode)) return file;
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return fail(Error::unsupported_path(file));
  // A relative link is resolved against root; an absolute one replaces root in the join below.
  const std::filesystem::path link = std::filesystem::read_symlink(file, ec);
  if (ec) return fail_errno(ec.value());
  // The link's destination with every link on the way resolved; a destination that does not
  // exist yet (the file was set aside, say) is created there by the next write.
  const std::filesystem::path target = std::filesystem::weakly_canonical(root / link, ec);
  if (ec) return fail(Error::unsupported_path(file));
  const std::filesystem::path rel = target.lexically_relative(root);
  // With root /a, a target /a/s/x gives "s/x" and passes, while /b/x gives "../b/x" and is
  // refused.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return fail(Error::unsupported_path(file));
  struct stat target_st {};
  if (::lstat(target.c_str(), &target_st) == 0) {
    if (!S_ISREG(target_st.st_mode)) return fail(Error::unsupported_path(file));
  } else if (errno != ENOENT) {
    return fail_errno(errno);
  }
  return target;
}

}  // namespace tz::project
