/*
 * Moves or copies a damaged file to a fresh name beside it, so that its bytes survive when a
 * replacement is written. The three public functions differ only in how they place the file:
 * rename by path, rename inside an open folder, or exclusive copy. Each hands that step as a
 * callback to first_free_name, which makes up the names and retries on a collision. The outcome is
 * logged here and also returned, so a caller can stop when the old file could not be kept.
 */
#include "project/shared/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "project/records/identity.h"

namespace tz::project {

namespace {

// "{path}.corrupt-{UTC time}" and, when taken, "-1", "-2" ... after it; `place` tries one name
// and fails with EEXIST when something is there.
Result<std::filesystem::path> first_free_name(
    const std::filesystem::path& path,
    const std::function<Status(const std::filesystem::path&)>& place) {
  // Whole seconds go into the calendar stamp and the remainder into nine zero-padded digits:
  // 1'000'000'005 ns gives second 1 and ".000000005".
  const int64_t nanos = timefmt::unix_nanos(now_utc());
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  const std::string base =
      fmt::format("{}.corrupt-{}.{:09}Z", path.string(), stamp, nanos % 1'000'000'000);
  // The bare name is tried first, then "-1" to "-999".
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path target = n == 0 ? base : fmt::format("{}-{}", base, n);
    auto placed = place(target);
    // The file already has its new name here, so a failed folder sync does not turn the result
    // into an error.
    if (placed) {
      (void)fs::fsync_dir(path.parent_path().empty() ? "." : path.parent_path());
      return target;
    }
    const IoError* io = placed.error().io_error();
    // Only a taken name is worth another try; a different error would meet the next name too.
    if (!io || io->code != EEXIST) return std::unexpected(placed.error());
  }
  return fail_errno(EEXIST);
}

}  // namespace

Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path,
                                                std::string_view what, std::string_view reason) {
  auto moved = first_free_name(path, [&](const std::filesystem::path& target) -> Status {
    // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST, which
    // first_free_name needs; a plain rename would replace it.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    return fail_errno(errno);
  });
  if (!moved) {
    spdlog::error("{} {} is damaged ({}) and could not be set aside: {}", what, path.string(),
                  reason, moved.error().display());
    return moved;
  }
  spdlog::warn("{} {} is damaged ({}); kept it as {} and continue with defaults", what,
               path.string(), reason, moved->string());
  return moved;
}

Result<std::filesystem::path> set_aside_in(int dirfd, const std::filesystem::path& dir,
                                           const std::string& name, std::string_view what,
                                           std::string_view reason) {
  const std::filesystem::path path = dir / name;
  auto moved = first_free_name(path, [&](const std::filesystem::path& target) -> Status {
    // Both names are relative to dirfd, so only the last component of target is passed; dir serves
    // for building names and log texts.
    if (::renameat2(dirfd, name.c_str(), dirfd, target.filename().c_str(), RENAME_NOREPLACE) == 0)
      return {};
    return fail_errno(errno);
  });
  if (!moved) {
    spdlog::error("{} {} ({}) could not be set aside: {}", what, path.string(), reason,
                  moved.error().display());
    return moved;
  }
  spdlog::warn("{} {} ({}) is never used; kept it as {}", what, path.string(), reason,
               moved->string());
  return moved;
}

Result<std::filesystem::path> keep_copy_of_damaged(const std::filesystem::path& path,
                                                   std::string_view what, std::string_view reason) {
  auto copied = first_free_name(path, [&](const std::filesystem::path& target) {
    return fs::copy_file_exclusive(path, target);
  });
  if (!copied) {
    spdlog::error("{} {} holds unreadable values ({}) and could not be copied aside: {}", what,
                  path.string(), reason, copied.error().display());
    return copied;
  }
  spdlog::warn("{} {} holds unreadable values ({}); kept a copy as {} before replacing it", what,
               path.string(), reason, copied->string());
  return copied;
}

}  // namespace tz::project
