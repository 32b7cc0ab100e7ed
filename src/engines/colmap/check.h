#pragma once
// The COLMAP engine check: runs the six subcommands the pipeline uses with "-h", checks their
// options, the command-line family and the locked build, decides whether the build has CUDA,
// settles or probes the acceleration status and asks the bundle-adjustment selection which
// backend it would use. The result is one EngineStatus of kind colmap; it never fails.
#include <filesystem>
#include <string_view>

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

EngineStatus check_colmap(const std::filesystem::path& colmap,
                          const std::filesystem::path& engines_dir, AccelerationProbePolicy policy);

// The acceleration status alone: ProbeNow and ReuseRecent respectively.
ColmapAccelerationStatus check_colmap_acceleration(const EnginePaths& paths);
ColmapAccelerationStatus check_colmap_acceleration_cached(const EnginePaths& paths);

}  // namespace tz::engines
