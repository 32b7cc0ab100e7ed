#pragma once
// Exclusive advisory locks on whole lock files (flock, never waiting): the machine-wide
// generation.lock that a run holds for its length, and the owner.lock through which one
// command-line process at a time claims a task-records folder. A lock lives exactly as long as
// its open file (close-on-exec, so engine processes never inherit it) and dies with the process
// that holds it, whatever ends that process; the file itself stays.
#include <filesystem>
#include <functional>
#include <string>

#include "core/errors/service_error.h"
#include "core/files/fs.h"

namespace tz::tasks {

// Why a lock was not taken: `held` when another open file holds it, else the lock call failed;
// `text` is the operating system's text.
struct LockRefusal {
  bool held = false;
  std::string text;
};
using LockRefusalError = std::function<ServiceError(const LockRefusal&)>;

// Creates the folder of `path` with its ancestors (0700), opens the file for reading and writing
// (created 0600 when missing, never truncated) and tries the lock. The lock is taken only on a
// file no one else can open: one that another user owns or others may open (the 0644 an older
// build wrote, through which a read-only open could hold the lock) is first replaced by a fresh
// file of this user's alone, and the lock held is the one on the file the path names. Folder and
// file failures give "IO_ERROR"; a lock that is not taken gives what `refuse` makes of the
// refusal.
ServiceResult<fs::Fd> try_lock_file(const std::filesystem::path& path,
                                    const LockRefusalError& refuse);

// True when some other open file description holds the lock on `path` (a missing file is not
// held). Used to leave alone the work of a generation running in another process.
bool lock_held_elsewhere(const std::filesystem::path& path);

// The command-line guard: claims {base}/owner.lock for this process, or "TASK_BUSY" "CLI task
// records are already in use: {}". Closing the returned file releases the claim.
ServiceResult<fs::Fd> claim(const std::filesystem::path& base);

}  // namespace tz::tasks
