/*
 * Decides which outside paths a run may read; a hook supplied by the run decides alone, and the
 * checks here apply only without one.
 */
#include "pipeline/road_run/context.h"

#include <system_error>

#include "pipeline/materials/access/invocation_access.h"

namespace tz::pipeline {

Result<stdfs::path> RoadRun::authorize_external_path(const stdfs::path& path) const {
  if (authorize) return authorize(path);
  std::error_code ec;
  const auto status = stdfs::status(path, ec);
  if (ec || !(stdfs::is_regular_file(status) || stdfs::is_directory(status)))
    return fail(Error::unsupported_path(path));
  // Canonical resolves links, so the caller gets the real location.
  auto canonical = stdfs::canonical(path, ec);
  if (ec) return fail(Error::unsupported_path(path));
  return canonical;
}

Result<fs::OpenedInput> RoadRun::open_external_input(const stdfs::path& path) const {
  if (open_input) return open_input(path);
  return open_outside_input(std::nullopt, path);
}

}  // namespace tz::pipeline
