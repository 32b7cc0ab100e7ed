/*
 * Takes and probes flock locks on files, and holds the parts of the task service that deal with
 * the run lock and the runner factory. A lock is owned by the returned descriptor, so whoever
 * keeps that descriptor keeps the lock. Because a lock file can be replaced by another one at the
 * same path, taking a lock ends with a check that the path still leads to the locked file.
 */
#include "tasks/service/run/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/records/crypto.h"
#include "project/store/roots.h"
#include "tasks/registry.h"

namespace tz::tasks {

namespace {

ServiceError io_failure(int err) {
  return ServiceError::from_io(IoError::from_errno(err));
}

ServiceError from_error(Error e) {
  const IoError* io = e.io_error();
  return io ? ServiceError::from_io(*io) : ServiceError::from_error(std::move(e));
}

// Puts a new empty file of this user's alone (0600) in place of the lock file at `path`.
ServiceResult<void> replace_with_private_file(const std::filesystem::path& path) {
  // The new file lies in the same folder so that rename can swap it in as one step, and the random
  // id keeps two processes from choosing the same name.
  const std::filesystem::path fresh =
      path.parent_path() / fmt::format(".{}.{}.new", path.filename().string(), crypto::uuid_v4());
  auto fd = fs::create_exclusive(fresh, 0600);
  if (!fd) return std::unexpected(from_error(std::move(fd).error()));
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(fresh.c_str());
    return std::unexpected(io_failure(err));
  }
  return {};
}

}  // namespace

ServiceResult<fs::Fd> try_lock_file(const std::filesystem::path& path,
                                    const LockRefusalError& refuse) {
  if (path.has_parent_path())
    if (auto made = fs::make_dirs(path.parent_path()); !made) {
      const IoError* io = made.error().io_error();
      return std::unexpected(io ? ServiceError::from_io(*io) : io_failure(EIO));
    }
  // A few rounds: another process of this user's may replace an open file at the same time.
  for (int round = 0;; ++round) {
    // O_NOFOLLOW makes a link at the path an error instead of locking its target.
    auto fd = fs::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(from_error(std::move(fd).error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_failure(errno));
    // 0644 & 077 is 044, so that file is replaced; 0600 gives 0 and goes on to the lock. Rounds 0
    // to 7 may replace. Round 8 tries the lock on whatever is there, and the check after it still
    // refuses a file that is not private.
    if (round < 8 && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
      if (auto replaced = replace_with_private_file(path); !replaced)
        return std::unexpected(std::move(replaced).error());
      continue;
    }
    int rc;
    do {
      rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      return std::unexpected(
          refuse(LockRefusal{err == EWOULDBLOCK, IoError::from_errno(err).display()}));
    }
    // The lock counts only on the file the path still names.
    struct stat now {};
    // If the path was replaced between open and flock, this lock sits on a file that later callers
    // will not open. The descriptor then closes, which drops the lock, and the next round opens
    // the path again.
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        (now.st_mode & 077) == 0 && now.st_uid == ::geteuid())
      return std::move(*fd);
    if (round >= 8) return std::unexpected(io_failure(EAGAIN));
  }
}

bool lock_held_elsewhere(const std::filesystem::path& path) {
  auto fd = fs::open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return false;
  // A shared lock conflicts only with an exclusive one, so two probes do not report each other.
  // The lock belongs to the open file, so one this process holds through another descriptor counts
  // as held too.
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) == 0) return false;  // released when fd closes
  return errno == EWOULDBLOCK;
}

ServiceResult<fs::Fd> claim(const std::filesystem::path& base) {
  if (auto folder = ensure_records_folder(base); !folder)
    return std::unexpected(std::move(folder).error());
  // The refusal gives TASK_BUSY whether or not `held` is set; folder and file failures keep their
  // own codes.
  return try_lock_file(base / "owner.lock", [](const LockRefusal& r) {
    return ServiceError("TASK_BUSY",
                        fmt::format("CLI task records are already in use: {}", r.text));
  });
}

TaskService TaskService::with_run_lock(std::filesystem::path path) && {
  lock_path_ = std::move(path);
  return std::move(*this);
}

TaskService TaskService::with_pipeline_factory(PipelineFactory factory) && {
  {
    std::lock_guard lock(shared_->execution.factory_mutex);
    shared_->execution.factory = std::move(factory);
  }
  return std::move(*this);
}

Result<std::filesystem::path> TaskService::desktop_execution_lock() {
  TZ_TRY(root, project::app_data_root());
  return root / "generation.lock";
}

bool TaskService::execution_settled(const std::optional<Uuid>& run_id) const {
  std::lock_guard lock(shared_->execution.held_lock_mutex);
  // With a lock held for run A, asking about A gives false; asking about run B or passing no id
  // gives true.
  return !(shared_->execution.held_lock && run_id &&
           shared_->execution.held_lock->run_id == *run_id);
}

}  // namespace tz::tasks
