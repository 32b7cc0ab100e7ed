#pragma once
// The files under the application-data root that both programs rewrite (project-index.json,
// settings.json). A read-modify-write holds the file's process-wide mutex and an advisory lock
// on "{file}.lock" beside it, so neither a thread nor the other program can slip a write in
// between. Reads and writes go to the file itself, or through a symbolic link only to a regular
// file inside the folder that holds it (the application-data root); a link anywhere else is
// refused, never followed and never replaced by a file of ours.
#include <filesystem>
#include <mutex>

#include "core/errors/error.h"
#include "core/files/file_lock.h"

namespace tz::project {

class SharedFileGuard {
 public:
  // Takes `process_lock`, then the advisory lock of `file` (creating its folder when missing).
  static Result<SharedFileGuard> acquire(std::mutex& process_lock,
                                         const std::filesystem::path& file);

 private:
  SharedFileGuard(std::unique_lock<std::mutex> process, fs::FileLock file)
      : process_(std::move(process)), file_(std::move(file)) {}
  // Released in reverse order: the other program's turn comes before this process's next one.
  std::unique_lock<std::mutex> process_;
  fs::FileLock file_;
};

// Where a read or write of `file` goes: the path itself unless it is a symbolic link; for a link
// its resolved destination when that lies below the canonical folder of `file` and is a regular
// file or nothing yet, else UnsupportedPath naming `file`.
Result<std::filesystem::path> shared_file_target(const std::filesystem::path& file);

}  // namespace tz::project
