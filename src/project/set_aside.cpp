/*
 * Moves a damaged file out of the way under a new name beside it, so that the caller can go on
 * with defaults while the old content is kept. It returns the new path, or the error that stopped
 * the rename.
 */
#include "project/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "project/identity.h"

namespace tz::project {

Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path,
                                                std::string_view what, std::string_view reason) {
  const int64_t nanos = timefmt::unix_nanos(now_utc());
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  // The fraction is padded to nine digits: a remainder of 5 nanoseconds is written 000000005, so
  // names from the same second sort by time.
  const std::string base =
      fmt::format("{}.corrupt-{}.{:09}Z", path.string(), stamp, nanos % 1'000'000'000);
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path target = n == 0 ? base : fmt::format("{}-{}", base, n);
    // RENAME_NOREPLACE makes the check and the move one step, so an earlier kept file is not
    // overwritten. A taken name gives EEXIST and the loop tries base-1, base-2 and so on up to
    // base-999.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      (void)fs::fsync_dir(path.parent_path().empty() ? "." : path.parent_path());
      spdlog::warn("{} {} is damaged ({}); kept it as {} and continue with defaults", what,
                   path.string(), reason, target.string());
      return target;
    }
    if (errno != EEXIST) {
      // Saved before logging, since later calls may change errno.
      int err = errno;
      spdlog::error("{} {} is damaged ({}) and could not be set aside: {}", what, path.string(),
                    reason, IoError::from_errno(err).display());
      return fail_errno(err);
    }
  }
  return fail_errno(EEXIST);
}

}  // namespace tz::project
