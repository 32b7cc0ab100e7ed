#pragma once
// The COLMAP engine check: runs the six subcommands the pipeline uses with "-h", checks their
// options, the command-line family and the locked build, decides whether the build has CUDA,
// settles or probes the acceleration status and asks the bundle-adjustment selection which
// backend it would use. The result is one EngineStatus of kind colmap; it never fails.
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/process/process.h"

#include "engines/colmap/acceleration.h"
#include "engines/health.h"
#include "engines/paths.h"

namespace tz::engines {

// The subcommands, in the order they are run, with the options each must list.
struct ColmapCommandRequirement {
  std::string_view subcommand;
  std::vector<std::string_view> options;
};
const std::vector<ColmapCommandRequirement>& colmap_required_commands();

bool colmap_command_has_required_options(std::string_view subcommand, std::string_view help);

struct CudaRuntimeFlags {
  bool runtime = false;
  bool random = false;
};
// Recursively scans `dir` (symbolic links to folders are not followed) for the CUDA runtime and
// random-number libraries; sets flags, never clears them.
void scan_cuda_runtime(const std::filesystem::path& dir, CudaRuntimeFlags& flags);
bool runtime_contains_cuda(const std::filesystem::path& dir);

// The help output of one COLMAP subcommand ("-h"), asked once per engine build and process: the
// first caller's `run` starts the engine, and a successful answer is kept for the executable as
// it is on disk (its path, device, inode, size and change times). A rebuilt or touched engine is
// asked again; a failed or cancelled run is not kept, so the next caller tries again.
Result<process::ProcessOutput> cached_colmap_help(
    const std::filesystem::path& colmap, std::string_view subcommand,
    const std::function<Result<process::ProcessOutput>()>& run);

EngineStatus check_colmap(const std::filesystem::path& colmap,
                          const std::filesystem::path& engines_dir, AccelerationProbePolicy policy);

// The acceleration status alone: ProbeNow and ReuseRecent respectively.
ColmapAccelerationStatus check_colmap_acceleration(const EnginePaths& paths);
ColmapAccelerationStatus check_colmap_acceleration_cached(const EnginePaths& paths);

}  // namespace tz::engines
