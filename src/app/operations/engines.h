#pragma once
// The engine checks the desktop and its agents ask for before a generation: the four programs'
// statuses and whether COLMAP can run on CUDA here. Neither fails as a whole: a missing or
// broken program is reported inside the answer.
#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/paths.h"

namespace tz::app::operations {

// FFmpeg, FFprobe, COLMAP and the trainer, checked concurrently, COLMAP's acceleration measured
// afresh. An error only when a status cannot be written (a path that is not UTF-8).
Result<json::Value> check_engines(const engines::EnginePaths& paths);

// The COLMAP acceleration status under its own probe, requirements from the engines manifest.
json::Value check_colmap_acceleration(const engines::EnginePaths& paths);

}  // namespace tz::app::operations
