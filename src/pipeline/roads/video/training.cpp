#include "pipeline/roads/video/training.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/files/fs.h"
#include "engines/ffmpeg/extraction/extraction_checks.h"
#include "engines/trainer/launch.h"
#include "engines/trainer/trainer.h"
#include "pipeline/publication/candidates.h"
#include "pipeline/roads/video/checkpoints.h"
#include "pipeline/roads/video/saved_training.h"
#include "pipeline/training/working_set.h"
#include "presets/trainer_profile.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

Error io_from(const std::error_code& ec) {
  return Error::io(IoError::from_errno(ec.value()));
}

}  // namespace

// images/ holds hard links (or copies) of the COLMAP images, sparse/0 copies of the model files.
Status build_training_dataset(const project::ProjectPaths& paths, const stdfs::path& model,
                              const stdfs::path& dataset) {
  TZ_CHECK(reset_directory(dataset));
  TZ_CHECK(reset_directory(dataset / "images"));
  TZ_CHECK(engines::mirror_images(paths.colmap_frames, dataset / "images"));
  TZ_CHECK(reset_directory(dataset / "sparse" / "0"));
  TZ_TRY(files, sfm::reusable_model_files(model));
  for (const auto& file : files) {
    std::error_code ec;
    stdfs::copy_file(file, dataset / "sparse" / "0" / file.filename(), ec);
    if (ec) return fail(io_from(ec));
  }
  return {};
}

Result<std::optional<PipelineResult>> train_and_publish(const RoadRun& run,
                                                        HandoffRequest request) {
  const auto& paths = *request.paths;
  auto& state = request.state;
  // An earlier run prepared this training and stopped before its output was recorded.
  if (saved_training_pending(state))
    return saved_legacy_training_tail(run, *request.manager, paths, *request.metadata,
                                      request.model.folder, std::move(state));
  const auto& report = request.model.report;
  const auto dataset = paths.brush / "dataset";
  TZ_CHECK(build_training_dataset(paths, request.model.folder, dataset));
  TZ_CHECK(run.check_cancelled());

  std::optional<uint64_t> memory;
  if (request.acceleration.device) memory = request.acceleration.device->totalMemoryMb;
  const auto resolved =
      presets::resolve_brush_training_preset(request.metadata->quality, state.planner_enabled,
                                             memory, request.source_long_edge, report.points3d);

  // The prepared training is recorded before the trainer starts, so that a resumed run continues
  // it from the same dataset and preset. An equirectangular model (a panorama project, or a
  // panorama re-shoot, whose panoramas are recorded with its recipe) is trained here on its
  // prepared panoramas, a dataset the saved-training proof (which expects the face dataset) does
  // not cover: such a training is prepared again on resume.
  TZ_TRY(cameras, sfm::read_cameras(request.model.folder));
  const bool equirectangular = std::any_of(cameras.begin(), cameras.end(), [](const auto& c) {
    return c.model_id == sfm::kEquirectangularModelId;
  });
  if (!state.panorama && !equirectangular) {
    const CancellationToken identity_token = run.cancel.child();
    TZ_TRY(identity, run_blocking("{}", [&] {
             return saved_dataset_identity(dataset, request.model.folder, identity_token);
           }));
    state.brush_training.resolved = resolved;
    state.brush_training.legacy_dataset_identity = identity;
    TZ_CHECK(request.manager->write_state(paths.state_json, state));
  }

  engines::TrainRequest train;
  train.trainer = run.engines.trainer;
  train.dataset = dataset;
  // A re-shoot trains in the folder of its attempt pair, where a resume looks for the output.
  train.export_dir = trainer_folder(paths, state);
  TZ_CHECK(fs::make_dirs(train.export_dir));
  train.preset = resolved.preset;
  train.policy = engines::BrushGpuLaunchPolicy::from_hardware_plan(state.resolved_hardware);
  train.log_path = paths.logs / "brush.log";
  train.progress = run.observer(PipelineStage::TrainingSplats, PipelineEngine::Brush,
                                ObserverCode::Trainer, resolved.preset.total_steps);
  run.stage(PipelineStage::TrainingSplats, "正在训练 Gaussian Splat", 0.0);
  run.log(PipelineStage::TrainingSplats, "[Brush] training the reconstructed working set");
  TZ_TRY(output, engines::train(train, *run.processes));
  TZ_TRY(ply, splat::inspect_gaussian_ply(output));

  // The output is recorded; from here on there is no prepared training left to continue, and
  // the dataset goes only once the record is durable.
  state.brush_complete = true;
  state.brush_training.resolved.reset();
  state.brush_training.legacy_dataset_identity.reset();
  state.stage = PipelineStage::TrainingSplats;
  TZ_CHECK(request.manager->write_state(paths.state_json, state));
  std::error_code ec;
  stdfs::remove_all(dataset, ec);
  run.log(PipelineStage::TrainingSplats,
          fmt::format("[Brush] trainer output recorded: {} splats", ply.splat_count));
  run.stage(PipelineStage::TrainingSplats, "训练完成", 1.0);

  const auto validated = validated_output(output, ply, report);
  TZ_TRY(result, publish_work_order(run, *request.manager, paths, *request.metadata, state, output,
                                    validated, request.attempt_id, request.warning));
  return std::optional<PipelineResult>(std::move(result));
}

}  // namespace tz::pipeline::video_road
