#include "pipeline/roads/video/saved_training.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/files/fs.h"
#include "pipeline/artifacts/checks/normalization.h"
#include "pipeline/publication/candidates.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/run/road_run.h"
#include "pipeline/run/training_steps.h"
#include "pipeline/training/brush_initialization/contract.h"
#include "pipeline/training/initialization_receipt.h"
#include "pipeline/training/working_set.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/validator.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

constexpr int32_t kEquirectangularModel = 17;

}  // namespace

bool saved_training_pending(const project::PipelineStateFile& state) {
  return !state.inputs && !state.brush_complete && state.brush_training.resolved.has_value();
}

Result<std::optional<PipelineResult>> saved_legacy_training_tail(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
    const stdfs::path& model_folder, project::PipelineStateFile state) {
  using Outcome = std::optional<PipelineResult>;
  if (!saved_training_pending(state)) return Outcome();
  const RoadRun run = road_run_of(runner);
  const project::ReshootRecipe* recipe =
      state.reshoot && state.reshoot->recipe ? &*state.reshoot->recipe : nullptr;
  if (metadata.reshoot && !recipe) return fail(unrestorable());
  if (recipe) {
    const bool cold = recipe->actual.training == project::TrainingMode::Cold;
    if (!recipe->warm_parameters && !cold && recipe->normal_parameters_version != 1u)
      return fail(unrestorable());
    // A warm re-shoot's initialisation is seeded from the source's model; that proof is not
    // made here, so only a cold re-shoot's training is continued.
    if (!cold) return fail(unrestorable());
  }

  TZ_TRY(read,
         sfm::read_model_with_observation_policy(model_folder, sfm::ObservationPolicy::Strict));
  const sfm::Model& model = read.first;
  // The re-shoot's connection to its source is proven again for the model it trains from.
  if (recipe)
    TZ_CHECK(reshoot_runner::record_reshoot_connection_model(model_folder, state, manager, paths,
                                                             run.cancel.child()));
  const bool equirectangular = std::any_of(model.cameras.begin(), model.cameras.end(), [](auto& c) {
    return c.model_id == kEquirectangularModel;
  });
  const stdfs::path dataset =
      equirectangular ? paths.work / "panorama-training" : paths.brush / "dataset";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(dataset, ec))) return fail(unrestorable());
  TZ_CHECK(check_dataset_boundary(paths.root, dataset));
  TZ_CHECK(owned_path(paths.root, dataset / "init.ply"));
  TZ_CHECK(owned_path(paths.root, paths.work / "legacy-training-init.ply"));

  const CancellationToken identity_token = run.cancel.child();
  TZ_TRY(identity, run_blocking("{}", [&] {
           return saved_dataset_identity(dataset, model_folder, identity_token);
         }));
  auto& training = state.brush_training;
  if (training.legacy_dataset_identity && *training.legacy_dataset_identity != identity)
    return fail(unrestorable());
  // Without an initialisation contract the trainer starts from the model's points.
  const uint64_t initial_points = model.points.size();
  const auto& max_splats = training.resolved->preset.max_splats;
  if (max_splats && initial_points > *max_splats) return fail(unrestorable());

  training.legacy_dataset_identity = identity;
  TZ_CHECK(manager.write_state(paths.state_json, state));
  TZ_CHECK(prepare_saved(paths, state, dataset, std::nullopt, run.cancel.child()));

  run.stage(PipelineStage::TrainingSplats, "训练图片准备完成，即将启动训练", 0.0);
  run.log(PipelineStage::TrainingSplats, "[Brush] continuing the saved training of an earlier run");
  TrainerRunInputs inputs;
  inputs.dataset = dataset;
  inputs.initial_points = initial_points;
  inputs.quality = metadata.quality;
  inputs.preset = *training.resolved;
  // A re-shoot trains in the folder of its attempt pair.
  project::ProjectPaths trainer_paths = paths;
  trainer_paths.brush = trainer_folder(paths, state);
  TZ_CHECK(fs::make_dirs(trainer_paths.brush));
  // The run's trainer road: its process observer, planner figures and lifecycle updates, and the
  // out-of-memory retry recorded in state.json before it starts.
  TZ_TRY(trained,
         train_brush_with_oom_retry(runner, manager, trainer_paths, state, std::move(inputs)));

  TZ_CHECK(splat::validate_training_ply(trained, run.cancel.child()));
  if (!state.frames || !state.frames->extracted_frames) return fail(unrestorable());
  TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(
                     *state.frames->extracted_frames, model_folder));
  TZ_TRY(ply, splat::inspect_gaussian_ply(trained));
  project::ProjectOutput validated = validated_output(trained, ply, report);
  // The output as it will be published, not the trainer's candidate.
  validated.final_ply = publication_destination(paths);
  state.validated_output = validated;
  state.brush_complete = true;
  const CancellationToken manifest_token = run.cancel.child();
  TZ_TRY(manifest, run_blocking("{}", [&] {
           return record_saved_legacy_candidate(paths, state, std::nullopt, trained,
                                                manifest_token);
         }));
  state.artifact_manifests.entries["brushCandidate"] = std::move(manifest);
  TZ_CHECK(manager.write_state(paths.state_json, state));
  TZ_TRY(result, publish_work_order(run, manager, paths, metadata, state, trained, validated,
                                    "legacy-saved-training", std::nullopt));
  return Outcome(std::move(result));
}

}  // namespace tz::pipeline::video_road
