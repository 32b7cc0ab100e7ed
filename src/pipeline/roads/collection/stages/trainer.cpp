#include "pipeline/roads/collection/stages/trainer.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/planning/splat_budget.h"
#include "pipeline/recovery/retry_archive/archive.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/roads/collection/driver.h"
#include "pipeline/roads/collection/stages/gps.h"
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "pipeline/run/training_steps.h"
#include "pipeline/training/brush_initialization/owned_dataset.h"
#include "pipeline/training/initialization_receipt.h"
#include "presets/await_blocking.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

// The progress record's training sub-steps.
constexpr uint32_t kSubstageTraining = 1;
constexpr uint32_t kSubstagePreparation = 5;
constexpr uint32_t kSubstageValidation = 6;
constexpr uint32_t kSubstageCheckpoint = 7;

constexpr std::string_view kSavingCheckpoint = "正在保存生成检查点";
constexpr std::string_view kWarmStartCopy = "正在准备原模型训练副本";
constexpr std::string_view kTransformDiagnostic =
    "training_preparation_operation=transform_initialization\npath_role=training_initialization\n"
    "io_substep=read_transform_and_write";
constexpr std::string_view kCopyDiagnostic =
    "training_preparation_operation=copy_initialization\npath_role=training_initialization\n"
    "io_substep=copy";

void training_stage(const CollectionContext& context, uint32_t substage, std::string_view message,
                    std::optional<float> fraction = std::nullopt) {
  context.runner.events().set_substage_code(substage);
  context.stage(PipelineStage::TrainingSplats, std::string(message), fraction);
}

// state.json written for training, on the blocking pool.
Status write_for_training(CollectionContext& context) {
  return presets::await_blocking([&context] { return context.write_state_for_training(); });
}

// The training dataset's identity, read on the blocking pool.
Result<std::string> dataset_identity(const stdfs::path& dataset) {
  return presets::await_blocking([&dataset] { return read_training_dataset_identity(dataset); });
}

bool warm_seed(const CollectionContext& context) {
  return context.inputs.executionPlan && context.inputs.executionPlan->trainingSeed.kind ==
                                             project::TrainingSeed::Kind::GaussianSnapshot;
}

Error warm_mismatch() {
  return Error::message(std::string(kWarmStartMismatch));
}

// The staged copy of the frozen source's model in this run's frame: moved by the GPS transform
// when the collection was aligned, else copied byte for byte.
Status stage_source_model(const CollectionContext& context, const stdfs::path& source,
                          const stdfs::path& staged, bool transformed,
                          const CancellationToken& token) {
  if (transformed) {
    const sfm::gps::Similarity transform = *context.state.gps->transform;
    auto moved = presets::await_blocking([&]() -> Result<splat::PlyInfo> {
      return export_gps_transformed_ply(source, staged, transform, token);
    });
    if (!moved) return fail(std::move(moved.error()).with_io_diagnostic(kTransformDiagnostic));
    return {};
  }
  if (Status copied = reshoot_runner::copy_reshoot_file(source, staged, token); !copied)
    return fail(std::move(copied.error()).with_io_diagnostic(kCopyDiagnostic));
  return {};
}

// Whether anything (a link included) is at `path`; a failed query is an I/O error.
Result<bool> entry_exists(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status st = stdfs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::io_errno(ec.value()));
  return !ec && st.type() != stdfs::file_type::not_found;
}

// Puts the staged model in place as the dataset's "init.ply": an equal one already there is
// kept; otherwise the dataset's owned initialisations are archived first and the staged file
// renamed into place. Every step is checked against the receipt of owned identities.
Status install_staged_initialization(const CollectionContext& context, const Dataset& dataset,
                                     const stdfs::path& staged,
                                     const InitializationContract& contract,
                                     const CancellationToken& token) {
  const project::ProjectPaths& paths = context.paths;
  TZ_CHECK(owned_path(paths.root, staged));
  TZ_TRY(owned, known_owned(dataset.path, {contract.identity}, paths, context.state, token));
  TZ_CHECK(persist_receipt(owned, paths, context.state, dataset.path));
  const stdfs::path init = dataset.path / "init.ply";
  TZ_CHECK(owned_path(paths.root, init));
  TZ_TRY(present, entry_exists(init));
  if (present) {
    TZ_TRY(existing, reshoot_runner::validate_ply(init, token));
    if (existing.info.splat_count == contract.identity.splatCount &&
        existing.sh_degree == contract.identity.shDegree &&
        existing.sha256 == contract.identity.sha256)
      return prepare_owned_dataset(paths.root, dataset.path, owned, contract, token);
  }
  TZ_CHECK(prepare_owned_dataset(paths.root, dataset.path, owned, std::nullopt, token));
  if (token.cancelled()) return fail(Error::cancelled());
  TZ_TRY(still_present, entry_exists(init));
  if (still_present) return fail(invalid_initialization());
  TZ_CHECK(retry_archive::rename_entry(token, staged, init, {}));
  return verify_start(paths, dataset.path, contract, token);
}

Result<presets::PlannerResolutionPlan> resolution_plan(const CollectionContext& context,
                                                       const Dataset& dataset) {
  if (context.state.resolution_plan) return *context.state.resolution_plan;
  return presets::resolve_planner_resolution_plan(context.quality(), context.planning_memory_mb(),
                                                  dataset.max_edge, dataset.max_edge, true);
}

uint32_t plan_resolution(const presets::PlannerResolutionPlan& plan) {
  return std::max(plan.working_width, plan.working_height);
}

// The trainer exports into the brush folder of the paths it is given; a collection attempt
// exports into its own training folder.
project::ProjectPaths attempt_paths(const project::ProjectPaths& paths, const stdfs::path& folder) {
  project::ProjectPaths out = paths;
  out.brush = folder;
  return out;
}

// The trainer preset of a run that has none saved: the generation policy's preset at the
// resolution plan for a perspective dataset, the panorama preset for an equirectangular one; its
// maximum resolution is the plan's working long edge.
Result<presets::ResolvedBrushTrainingPreset> choose_collection_preset(
    const project::PipelineStateFile& state, presets::Quality quality,
    std::optional<uint64_t> memory_mb, const presets::PlannerResolutionPlan& plan,
    const Dataset& dataset, uint64_t sparse_points, uint64_t initial_points) {
  const uint32_t resolution = plan_resolution(plan);
  presets::ResolvedBrushTrainingPreset preset;
  if (!dataset.has_erp) {
    if (!state.generation_policy) return fail_message(std::string(kMissingPolicy));
    TZ_TRY(chosen, training_with_max_resolution(
                       *state.generation_policy, quality, memory_mb, plan, sparse_points,
                       initial_points, state.brush_training.fine_splat_budget, resolution));
    preset = std::move(chosen);
  } else {
    TZ_TRY(chosen,
           panorama_training(quality, memory_mb, dataset.max_edge, sparse_points, initial_points));
    preset = std::move(chosen);
  }
  preset.preset.max_resolution = resolution;
  return preset;
}

// The saved or chosen preset must keep every Gaussian the trainer starts from.
Status check_initialization_fits(const presets::ResolvedBrushTrainingPreset& preset,
                                 uint64_t initial_points) {
  if (preset.preset.max_splats && *preset.preset.max_splats < initial_points)
    return fail_message(std::string(kSplatBudgetTooSmall));
  return {};
}

}  // namespace

// The warm start from the frozen source's Gaussian model: the model the execution plan names
// must still be the one the recipe recorded, its staged copy must keep its splats and SH degree,
// and the installed copy becomes the contract the trainer starts from.
Result<InitializationContract> prepare_collection_warm_start(CollectionContext& context,
                                                             const Dataset& dataset) {
  const project::PipelineStateFile& state = context.state;
  if (!state.reshoot || !state.reshoot->recipe) return fail_message(std::string(kMissingRecipe));
  const project::ReshootRecipe& recipe = *state.reshoot->recipe;
  const project::TrainingSeed& seed = context.inputs.executionPlan->trainingSeed;
  training_stage(context, kSubstagePreparation, kWarmStartCopy);
  ApplicationActivity activity = context.runner.application_activity(
      PipelineStage::TrainingSplats, std::string(kWarmStartCopy), std::nullopt);
  const CancellationToken token = context.cancel.child();
  if (!seed.relative_path || !seed.sha256 || !seed.coordinate_frame_id)
    return fail(warm_mismatch());
  const stdfs::path source = context.paths.work / stdfs::path(*seed.relative_path);
  TZ_CHECK(owned_path(context.paths.root, source));
  TZ_TRY(original, reshoot_runner::validate_ply(source, token));
  if (original.sha256 != *seed.sha256 || recipe.init_sha256 != seed.sha256 ||
      recipe.init_georeference != seed.coordinate_frame_id)
    return fail(warm_mismatch());

  TZ_TRY(staging_file, staging_path(context.paths));
  const StagedInitialization staged(staging_file);
  const bool transformed =
      state.gps && state.gps->status == "complete" && state.gps->transform.has_value();
  TZ_CHECK(stage_source_model(context, source, staged.path(), transformed, token));
  TZ_TRY(copy, reshoot_runner::validate_ply(staged.path(), token));
  if (copy.info.splat_count != original.info.splat_count || copy.sh_degree != original.sh_degree ||
      (!transformed && copy.sha256 != original.sha256))
    return fail_message(std::string(kInitializationChanged));

  InitializationContract contract{{copy.sha256, copy.info.splat_count, copy.sh_degree},
                                  *seed.coordinate_frame_id};
  TZ_CHECK(install_staged_initialization(context, dataset, staged.path(), contract, token));
  activity.finish();
  return contract;
}

Result<Dataset> prepare_collection_dataset(CollectionContext& context, const StageRun& run,
                                           const ValidatedReconstruction& reconstruction,
                                           bool force) {
  set_input_checkpoint(context.state, context.inputs);
  TZ_CHECK(reshoot_runner::record_reshoot_connection_model(
      reconstruction.model, context.state, context.manager, context.paths, context.cancel));
  TZ_CHECK(context.check_cancelled());

  training_stage(context, kSubstagePreparation, kPreparingImages);
  std::vector<media::PanoramaFrameRecord> panoramas;
  for (const SourceCheckpoint& source : context.inputs.sources)
    panoramas.insert(panoramas.end(), source.panoramaRecords.begin(), source.panoramaRecords.end());
  std::vector<std::string> names;
  for (const SourceCheckpoint& source : context.inputs.sources)
    names.insert(names.end(), source.names.begin(), source.names.end());
  TZ_TRY(dataset, input_dataset(context.runner, reconstruction.model, std::move(panoramas),
                                std::move(names), context.paths, context.quality()));
  TZ_TRY(identity, dataset_identity(dataset.path));
  TZ_CHECK(bind_collection_training_recipe(context.state, identity, force));
  context.inputs.referenceImage = dataset.reference;

  set_input_checkpoint(context.state, context.inputs);
  context.state.stage = PipelineStage::TrainingSplats;
  training_stage(context, kSubstageCheckpoint, kSavingCheckpoint);
  TZ_CHECK(run.record_artifacts(context.state));
  TZ_CHECK(write_for_training(context));
  return dataset;
}

Result<stdfs::path> train_collection_attempt(CollectionContext& context, const Dataset& dataset,
                                             const ValidatedReconstruction& reconstruction,
                                             const stdfs::path& folder,
                                             project::PipelineStateFile& state) {
  // A training fallback rewrote the execution plan in the state; the working checkpoint follows
  // it, or the next write would put the plan of the failed attempt back.
  TZ_TRY(stored, input_checkpoint_of(state));
  if (stored) context.inputs = std::move(*stored);

  // Initialisation: the sparse points of the validated model, or the frozen source's model.
  uint64_t initial_points = reconstruction.report.points3d;
  TZ_TRY(identity, dataset_identity(dataset.path));
  state.brush_training.dataset_identity = identity;
  TZ_CHECK(write_for_training(context));
  context.inputs.initShDegree.reset();
  set_input_checkpoint(state, context.inputs);
  std::optional<InitializationContract> contract;
  if (warm_seed(context)) {
    TZ_TRY(installed, prepare_collection_warm_start(context, dataset));
    initial_points = installed.identity.splatCount;
    context.inputs.initShDegree = installed.identity.shDegree;
    set_input_checkpoint(state, context.inputs);
    contract = std::move(installed);
  } else {
    TZ_CHECK(
        prepare_saved(context.paths, state, dataset.path, std::nullopt, context.cancel.child()));
  }
  TZ_CHECK(context.check_cancelled());

  // Presets and budget.
  training_stage(context, kSubstageValidation, "正在校验训练图片和相机数据");
  const std::optional<uint64_t> memory = context.trainer_memory_mb();
  TZ_TRY(plan, resolution_plan(context, dataset));
  FineBudgetRequest budget;
  budget.model_folder = dataset.path / "sparse" / "0";
  budget.images_folder = dataset.path / "images";
  budget.training_resolution = plan_resolution(plan);
  budget.quality = context.quality();
  // Faces cut from panoramas are not the sparse model's own views: no budget is derived.
  budget.skip = dataset.has_erp;
  TZ_CHECK(prepare_fine_splat_budget(context.runner, budget, state));

  auto& training = state.brush_training;
  const bool reused = training.resolved.has_value();
  presets::ResolvedBrushTrainingPreset preset;
  if (reused) {
    preset = *training.resolved;
  } else {
    TZ_TRY(chosen, choose_collection_preset(state, context.quality(), memory, plan, dataset,
                                            reconstruction.report.points3d, initial_points));
    preset = std::move(chosen);
  }
  TZ_CHECK(check_initialization_fits(preset, initial_points));
  training.resolved = preset;
  if (!training.initial_resolved) training.initial_resolved = preset;
  TZ_TRY(bound, dataset_identity(dataset.path));
  training.dataset_identity = bound;
  if (!reused) state.resolution_plan = plan;
  context.runner.notify(RunnerUpdate{RunnerUpdate::TrainingHandoff{}});
  if (const auto& tracker = context.runner.planner_tracker())
    tracker->prepare_brush(training.initial_resolved, training.resolved, training.oom_retry_used);
  training_stage(context, kSubstageCheckpoint, kSavingCheckpoint);
  TZ_CHECK(write_for_training(context));

  // Training. The trainer run takes no runtime estimate of the stage (it reads none), so none is
  // made here; the estimate a user sees is the one shown before the run.
  context.stage(PipelineStage::TrainingSplats, "训练图片准备完成，即将启动训练", 1.0f);
  context.runner.events().set_substage_code(kSubstageTraining);
  TrainerRunInputs inputs;
  inputs.dataset = dataset.path;
  inputs.contract = std::move(contract);
  inputs.initial_points = initial_points;
  inputs.quality = context.quality();
  inputs.preset = std::move(preset);
  return train_brush_with_oom_retry(context.runner, context.manager,
                                    attempt_paths(context.paths, folder), state, std::move(inputs));
}

}  // namespace tz::pipeline::collection
