/*
 * Serves the engine checks as JSON: the combined check runs under the ReuseRecent acceleration
 * policy, while the COLMAP check is called directly without one.
 */
#include "app/operations/engines.h"

#include "engines/check_all.h"
#include "engines/colmap/check.h"

namespace tz::app::operations {

Result<json::Value> check_engines(const engines::EnginePaths& paths) {
  return engines::statuses_to_json(
      engines::check_all_with_policy(paths, engines::AccelerationProbePolicy::ReuseRecent));
}

json::Value check_colmap_acceleration(const engines::EnginePaths& paths) {
  return engines::check_colmap_acceleration(paths).to_json();
}

}  // namespace tz::app::operations
