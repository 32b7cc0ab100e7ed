#pragma once
// All four engine checks at once: FFmpeg, FFprobe, COLMAP and the trainer, run concurrently.
// Always four statuses, in that order, whatever fails.
#include <chrono>
#include <vector>

#include "engines/colmap/acceleration.h"
#include "engines/health.h"
#include "engines/paths.h"

namespace tz::engines {

std::vector<EngineStatus> check_all_with_policy(const EnginePaths& paths,
                                                AccelerationProbePolicy policy);

// The four checks (ReuseRecent) shared by every caller of the process: a result younger than
// `max_age` for the same paths is answered again; callers that come while a check runs wait for
// that one instead of starting their own, or, when an older result for the same paths exists, get
// that one at once. For status answers asked often by many clients.
std::vector<EngineStatus> check_all_shared(const EnginePaths& paths,
                                           std::chrono::milliseconds max_age);

}  // namespace tz::engines
