#pragma once
// An advisory lock that processes take on a lock file of their own (flock, exclusive) around a
// read-modify-write of a file they share. The lock file is created when missing and never
// removed, so every process locks the same inode; it is opened without following a link.
#include <filesystem>

#include "core/errors/error.h"
#include "core/files/fs.h"

namespace tz::fs {

class FileLock {
 public:
  // Waits until no other open description of the lock file holds the lock.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

}  // namespace tz::fs
