#include "engines/check_all.h"

#include <future>

#include "core/pool.h"
#include "engines/colmap/check.h"

namespace tz::engines {

std::vector<EngineStatus> check_all_with_policy(const EnginePaths& paths,
                                                AccelerationProbePolicy policy) {
  // Each check owns its process manager; they share nothing and run side by side.
  auto ffmpeg =
      pool::spawn([p = paths.ffmpeg] { return check_basic(p, EngineKind::Ffmpeg, {"-version"}); });
  auto ffprobe = pool::spawn(
      [p = paths.ffprobe] { return check_basic(p, EngineKind::Ffprobe, {"-version"}); });
  auto colmap = pool::spawn(
      [p = paths.colmap, root = paths.root, policy] { return check_colmap(p, root, policy); });
  auto brush = pool::spawn([p = paths.brush] { return check_brush(p); });
  std::vector<EngineStatus> out;
  out.push_back(ffmpeg.get());
  out.push_back(ffprobe.get());
  out.push_back(colmap.get());
  out.push_back(brush.get());
  return out;
}

}  // namespace tz::engines
