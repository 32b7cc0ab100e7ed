/*
 * Opens the lock file, waits in flock through signal interruptions, and returns the descriptor
 * that keeps the lock held.
 */
#include "core/files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tz::fs {

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  TZ_TRY(fd, fs::open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return FileLock(std::move(fd));
}

}  // namespace tz::fs
