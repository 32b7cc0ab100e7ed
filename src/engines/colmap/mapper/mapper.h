#pragma once
// The mapper stage: the entry points of the reconstruction roads (`map`, `map_from_existing`,
// `map_reshoot`), the bundle-adjustment policy that decides between Ceres and Caspar and writes
// the decision into the command and the step log, the single run with its Caspar-to-Ceres
// fallback, and the hand-over to the initialisation recovery.
#include <cstdint>
#include <optional>
#include <utility>

#include "engines/colmap/assessment/ba_backend.h"
#include "engines/colmap/mapper/mapper_initialization.h"

namespace tz::engines {

struct BaPolicyInputs {
  std::optional<uint32_t> saved_ba_policy;
  std::optional<uint32_t> gpu_index;
  bool optimization_enabled = false;
  bool fresh_route = false;
  bool panorama_cameras = false;
  bool gps_priors = false;
};

Result<std::pair<ColmapArgs, BaSelection>> with_ba_policy(ColmapArgs command,
                                                          const stdfs::path& colmap,
                                                          const stdfs::path& database,
                                                          const stdfs::path& working_directory,
                                                          const stdfs::path& log_path,
                                                          const BaPolicyInputs& policy);
Result<std::pair<ColmapArgs, BaSelection>> with_ba(
    ColmapArgs command, std::optional<uint32_t> gpu_index, const stdfs::path& colmap,
    const stdfs::path& database, const stdfs::path& log_path, bool optimization_enabled);

struct MapperCommandRun {
  ColmapArgs command;
  stdfs::path log_path;
  stdfs::path colmap;
  stdfs::path database;
  stdfs::path output_path;
  stdfs::path working_directory;
  process::UpdateCallback on_update;
};
Status run_mapper_with_ba(MapperCommandRun run, const BaPolicyInputs& policy,
                          const process::ProcessManager& manager);

// One run, then the initialisation recovery.
Status run_mapper_with_ceres_fallback(MapperRun run, const process::ProcessManager& manager);
// One run with the fallback; the flag tells whether Caspar stayed in use.
std::pair<Status, bool> run_mapper_with_ceres_fallback_once(const MapperRun& run,
                                                            const process::ProcessManager& manager);
Status reset_mapper_output(const stdfs::path& output);

struct MapInputs {
  stdfs::path log_path;
  stdfs::path colmap;
  stdfs::path database;
  stdfs::path image_folder;
  stdfs::path output_folder;
  process::UpdateCallback on_update;
  bool tri_ignore_two_view_tracks = false;
  std::optional<uint32_t> gpu_index;
  bool optimization_enabled = false;
};

struct ReshootMapInputs {
  MapInputs base;
  std::optional<stdfs::path> input_model;
  stdfs::path image_list;
  std::optional<stdfs::path> constant_camera_list;
  bool panorama_init = false;
  std::optional<uint32_t> saved_ba_policy;
  bool fresh_route = false;
  bool panorama_cameras = false;
  bool gps_priors = false;
};

Status map(const MapInputs& in, const process::ProcessManager& manager);
Status map_from_existing(const MapInputs& in, const stdfs::path& input_model,
                         const process::ProcessManager& manager);
Status map_reshoot(const ReshootMapInputs& in, const process::ProcessManager& manager);

}  // namespace tz::engines
