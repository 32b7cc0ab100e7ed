/*
 * Turns a re-shoot's settings into COLMAP engine requests and runs them through the run's process
 * runner: one feature extraction and two ways of extending a base model. They share the database,
 * log and image folder of a `ReshootColmapRun`, whose two pointers must be set before use.
 * Features of the listed images have to be in the database before a mapper can register them. Each
 * function reports an engine failure first and a cancellation after it.
 */
#include "pipeline/roads/reshoot/incremental/colmap_steps.h"

#include "engines/colmap/mapper/mapper.h"
#include "engines/colmap/mapper/mapper_args.h"
#include "engines/colmap/matching/features.h"
#include "presets/quality/quality_preset.h"

namespace tz::pipeline::reshoot_incremental {

namespace stdfs = std::filesystem;

Status extract_reshoot_features(const ReshootColmapRun& colmap, const stdfs::path& image_list,
                                std::optional<uint32_t> camera,
                                const std::optional<stdfs::path>& mask_folder,
                                presets::Quality quality, bool planner_enabled,
                                process::UpdateCallback on_update) {
  const presets::QualityPreset preset = presets::preset(quality);
  engines::FeatureGroupRequest request;
  request.log_path = colmap.log();
  // Passed on as it came: with a value the new images join that existing camera, and an unset one
  // leaves the request without a camera to reuse.
  request.existing_camera_id = camera;
  request.image_folder = colmap.paths->colmap_frames;
  request.image_list = image_list;
  request.mask_folder = mask_folder;
  // The image size and the feature count both follow the planner switch, so the limits always come
  // from the same set of the preset.
  request.max_image_size =
      planner_enabled ? preset.automatic_sfm_max_image_size : preset.sfm_max_image_size;
  request.max_num_features =
      planner_enabled ? preset.automatic_sfm_max_features : preset.sfm_max_features;
  request.use_gpu = colmap.acceleration.on_gpu();
  request.gpu_index = colmap.acceleration.gpu_index();
  request.colmap = colmap.run->engines.colmap;
  request.database = colmap.database();
  request.on_update = std::move(on_update);
  TZ_CHECK(engines::extract_reshoot_group(request, *colmap.run->processes));
  // A command that succeeded still returns the cancelled status if the run was cancelled
  // meanwhile, so a caller that checks it stops before the next step.
  return colmap.run->check_cancelled();
}

Status map_into_base_model(const ReshootColmapRun& colmap, const stdfs::path& base_model,
                           const stdfs::path& output, const stdfs::path& image_list,
                           const stdfs::path& constant_cameras,
                           const project::PipelineStateFile& state) {
  engines::ReshootMapInputs in;
  in.base.log_path = colmap.log();
  in.base.colmap = colmap.run->engines.colmap;
  in.base.database = colmap.database();
  in.base.image_folder = colmap.paths->colmap_frames;
  in.base.output_folder = output;
  // Off the GPU the index stays at its default, and no device is named to the mapper.
  if (colmap.acceleration.on_gpu()) in.base.gpu_index = colmap.acceleration.gpu_index();
  in.base.optimization_enabled = state.planner_enabled;
  in.input_model = base_model;
  in.image_list = image_list;
  in.constant_camera_list = constant_cameras;
  // Handing over the saved policy ties this bundle adjustment to the project's earlier choice; the
  // legacy function below passes none.
  in.saved_ba_policy = state.ba_policy_version;
  TZ_CHECK(engines::map_reshoot(in, *colmap.run->processes));
  return colmap.run->check_cancelled();
}

Status map_legacy_into_base_model(const ReshootColmapRun& colmap, const stdfs::path& base_model,
                                  const stdfs::path& output, const stdfs::path& image_list,
                                  bool optimization_enabled) {
  // Base model and output are both paths, so exchanging them would still compile; the model to
  // extend comes first.
  engines::ColmapArgs command = engines::incremental_mapper_args(
      colmap.database(), colmap.paths->colmap_frames, base_model, output, image_list);
  std::optional<uint32_t> gpu;
  if (colmap.acceleration.on_gpu()) gpu = colmap.acceleration.gpu_index();
  // Yields a pair whose two halves go into the run beside the plain command, which is therefore
  // moved only after this call.
  TZ_TRY(decorated, engines::with_ba(command, gpu, colmap.run->engines.colmap, colmap.database(),
                                     colmap.log(), optimization_enabled));
  // Filled by position, so the order must follow the members of `MapperRun`; several of them are
  // paths that could be swapped unnoticed.
  engines::MapperRun run{std::move(decorated.first),      std::move(command),
                         std::move(decorated.second),     colmap.log(),
                         colmap.run->engines.colmap,      output,
                         colmap.database().parent_path(), {}};
  TZ_CHECK(engines::run_mapper_with_ceres_fallback(std::move(run), *colmap.run->processes));
  return colmap.run->check_cancelled();
}

}  // namespace tz::pipeline::reshoot_incremental
