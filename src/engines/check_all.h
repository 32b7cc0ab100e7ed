#pragma once
// All four engine checks at once: FFmpeg, FFprobe, COLMAP and the trainer, run concurrently.
// Always four statuses, in that order, whatever fails.
#include <vector>

#include "engines/colmap/acceleration.h"
#include "engines/health.h"
#include "engines/paths.h"

namespace tz::engines {

std::vector<EngineStatus> check_all_with_policy(const EnginePaths& paths,
                                                AccelerationProbePolicy policy);

}  // namespace tz::engines
