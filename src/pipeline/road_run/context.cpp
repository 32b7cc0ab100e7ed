#include "pipeline/road_run/context.h"

#include <system_error>

namespace tz::pipeline {

Result<stdfs::path> RoadRun::authorize_external_path(const stdfs::path& path) const {
  if (authorize) return authorize(path);
  std::error_code ec;
  const auto status = stdfs::status(path, ec);
  if (ec || !(stdfs::is_regular_file(status) || stdfs::is_directory(status)))
    return fail(Error::unsupported_path(path));
  auto canonical = stdfs::canonical(path, ec);
  if (ec) return fail(Error::unsupported_path(path));
  return canonical;
}

}  // namespace tz::pipeline
