/*
 * Carries a collection run from a validated reconstruction to a trained model.
 * prepare_collection_dataset builds the training dataset, ties the training recipe to its identity
 * and checkpoints the state. train_collection_attempt then prepares the initialisation, settles
 * resolution, splat budget and preset, and starts the trainer in the attempt's own folder. The
 * preset is kept in the state, so an attempt that finds one there trains with it instead of
 * choosing again. Cancellation and errors end either step early, before the later checkpoints are
 * written.
 */
#include "pipeline/collection/stages/trainer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "media/generation_policy.h"
#include "pipeline/collection/driver.h"
#include "pipeline/collection/stages/mapping.h"
#include "pipeline/planning/estimate.h"
#include "pipeline/planning/splat_budget.h"
#include "pipeline/reshoot_runner/connection.h"
#include "pipeline/training/initialization_receipt.h"
#include "pipeline/training/runner_steps.h"
#include "project/catalog.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

// The progress record's training sub-steps.
constexpr uint32_t kSubstageTraining = 1;
constexpr uint32_t kSubstagePreparation = 5;
constexpr uint32_t kSubstageValidation = 6;
constexpr uint32_t kSubstageCheckpoint = 7;

constexpr std::string_view kSavingCheckpoint = "正在保存生成检查点";

// An initialisation more than this many times the sparse points overrides the panorama recipe.
constexpr uint64_t kInitialPointsOverrideFactor = 40;

void training_stage(const CollectionContext& context, uint32_t substage, std::string_view message,
                    std::optional<float> fraction = std::nullopt) {
  context.runner.events().set_substage_code(substage);
  context.stage(PipelineStage::TrainingSplats, std::string(message), fraction);
}

Status write_for_training(CollectionContext& context) {
  return context.write_state_for_training();
}

// The trainer's memory as the hardware plan knows it.
std::optional<uint64_t> trainer_memory_mb(const CollectionContext& context) {
  const auto hardware = context.runner.resolved_hardware();
  // No hardware plan means unknown memory, which is passed on as no value and not as zero.
  if (!hardware) return std::nullopt;
  return hardware->brushTotalMemoryMb;
}

// The trainer starts from the sparse points: the dataset's owned initialisation files are
// archived and the receipt written, so no earlier initialisation reaches the trainer.
Status prepare_initialization(CollectionContext& context, const Dataset& dataset) {
  if (context.inputs.executionPlan && context.inputs.executionPlan->trainingSeed.kind ==
                                          project::TrainingSeed::Kind::GaussianSnapshot) {
    if (!context.state.reshoot || !context.state.reshoot->recipe)
      return fail_message(std::string(kMissingRecipe));
    // The warm start from the frozen source's Gaussian model is not built into this program;
    // training cold would silently give up the re-shoot's promise, so the run stops.
    return fail_message("Warm reshoot initialization is not available in this run");
  }
  return prepare_saved(context.paths, context.state, dataset.path, std::nullopt,
                       context.cancel.child());
}

// A plan already in the context's state wins, so a continued run keeps its training size.
// Otherwise the dataset's longest edge is given for both dimensions.
Result<presets::PlannerResolutionPlan> resolution_plan(const CollectionContext& context,
                                                       std::optional<uint64_t> memory,
                                                       const Dataset& dataset) {
  if (context.state.resolution_plan) return *context.state.resolution_plan;
  // High trains as large as the plan allows whatever the memory says, once a size is known.
  if (context.quality() == presets::Quality::High && memory)
    memory = std::numeric_limits<uint64_t>::max();
  return presets::resolve_planner_resolution_plan(context.quality(), memory, dataset.max_edge,
                                                  dataset.max_edge, true);
}

// The trainer takes one limit, the long edge: a plan of 1920 by 1080 gives 1920, and so does 1080
// by 1920.
uint32_t plan_resolution(const presets::PlannerResolutionPlan& plan) {
  return std::max(plan.working_width, plan.working_height);
}

// The finished earlier projects of the catalogue as the estimate reads them.
std::vector<RuntimeSample> estimate_samples() {
  std::vector<RuntimeSample> out;
  for (const project::RuntimeSample& earlier : project::runtime_samples()) {
    // Both values are read without a further check below, and a project lacking either cannot
    // relate time to frames.
    if (!earlier.metadata.duration_ms || !earlier.frame_count) continue;
    const project::PipelineStateFile& s = earlier.state;
    RuntimeSample sample;
    sample.trainer_preset = s.brush_training.resolved;
    if (s.resolution_plan) sample.working_long_edge = plan_resolution(*s.resolution_plan);
    sample.resolution_policy_version = s.resolution_policy_version;
    sample.frames = *earlier.frame_count;
    sample.duration_ms = *earlier.metadata.duration_ms;
    // The 1 keeps a video recorded with zero width and height from giving a long edge of 0.
    if (s.video) sample.source_long_edge = std::max<uint32_t>({s.video->width, s.video->height, 1});
    sample.input_type = earlier.metadata.input_type;
    sample.quality = earlier.metadata.quality;
    out.push_back(std::move(sample));
  }
  return out;
}

// The estimate of the trainer stage: from the frame plan of a single video source, else from
// the image count.
uint64_t estimate_training_ms(const CollectionContext& context,
                              const ValidatedReconstruction& reconstruction, const Dataset& dataset,
                              const presets::ResolvedBrushTrainingPreset& preset) {
  const std::vector<RuntimeSample> samples = estimate_samples();
  const auto& sources = context.inputs.sources;
  const std::optional<uint32_t> version = context.state.resolution_policy_version;
  // With several sources, or a source without a video or a frame plan, there is no single plan to
  // estimate from, so the image count is used.
  if (sources.size() == 1 && sources.front().frames && sources.front().video)
    return estimate_calibrated_brush_stage_ms(*sources.front().video,
                                              sources.front().frames->to_plan(), context.quality(),
                                              samples, preset, version, dataset.max_edge);
  // An otherwise empty plan whose frame estimate is the number of reconstruction inputs stands in
  // for the video's plan.
  media::FramePlan plan = media::FramePlan::empty();
  plan.estimated_frames = reconstruction.report.input_images;
  return estimate_calibrated_brush_stage_ms_for_images(reconstruction.report.input_images, plan,
                                                       context.quality(), samples, preset, version,
                                                       dataset.max_edge);
}

// The trainer exports into the brush folder of the paths it is given; a collection attempt
// exports into its own training folder.
project::ProjectPaths attempt_paths(const project::ProjectPaths& paths, const stdfs::path& folder) {
  // Works on a copy, so the context keeps its own brush folder and only this trainer run exports
  // elsewhere.
  project::ProjectPaths out = paths;
  out.brush = folder;
  return out;
}

}  // namespace

// Expects a validated reconstruction, and passes force on to the binding of the training recipe.
// On success the context's inputs, stage and recipe all describe the returned dataset.
Result<Dataset> prepare_collection_dataset(CollectionContext& context, const StageRun& run,
                                           const ValidatedReconstruction& reconstruction,
                                           bool force) {
  set_input_checkpoint(context.state, context.inputs);
  TZ_CHECK(reshoot_runner::record_reshoot_connection_model(
      reconstruction.model, context.state, context.manager, context.paths, context.cancel));
  TZ_CHECK(context.check_cancelled());

  training_stage(context, kSubstagePreparation, kPreparingImages);
  // Panorama records and image names are flattened in the same source order, so the dataset sees
  // the sources in the order the inputs list them.
  std::vector<media::PanoramaFrameRecord> panoramas;
  for (const SourceCheckpoint& source : context.inputs.sources)
    panoramas.insert(panoramas.end(), source.panoramaRecords.begin(), source.panoramaRecords.end());
  std::vector<std::string> names;
  for (const SourceCheckpoint& source : context.inputs.sources)
    names.insert(names.end(), source.names.begin(), source.names.end());
  TZ_TRY(dataset, input_dataset(context.runner, reconstruction.model, std::move(panoramas),
                                std::move(names), context.paths, context.quality()));
  // The identity can be read only once the dataset has been built, and the recipe is bound to it
  // before anything is checkpointed.
  TZ_TRY(identity, read_training_dataset_identity(dataset.path));
  TZ_CHECK(bind_collection_training_recipe(context.state, identity, force));
  context.inputs.referenceImage = dataset.reference;

  // Done a second time because the reference image became known only after the first call; without
  // it the checkpoint would hold the inputs as they were before the dataset.
  set_input_checkpoint(context.state, context.inputs);
  context.state.stage = PipelineStage::TrainingSplats;
  training_stage(context, kSubstageCheckpoint, kSavingCheckpoint);
  // Artifacts are recorded before the state is written, so a failed capture returns without
  // writing a state that claims this stage.
  TZ_CHECK(run.record_artifacts(context.state));
  TZ_CHECK(write_for_training(context));
  return dataset;
}

// Ordinary images follow the state's generation policy, which must be present. Datasets with
// equirectangular images use the panorama preset instead and need no policy. The plan's long edge
// is the resolution limit in both cases.
Result<presets::ResolvedBrushTrainingPreset> choose_collection_preset(
    const project::PipelineStateFile& state, presets::Quality quality,
    std::optional<uint64_t> memory_mb, const presets::PlannerResolutionPlan& plan,
    const Dataset& dataset, uint64_t sparse_points, uint64_t initial_points) {
  const uint32_t resolution = plan_resolution(plan);
  presets::ResolvedBrushTrainingPreset preset;
  // The fine splat budget is read from the state here, so it has to be prepared before this call.
  if (!dataset.has_erp) {
    if (!state.generation_policy) return fail_message(std::string(kMissingPolicy));
    TZ_TRY(chosen, training_with_max_resolution(
                       *state.generation_policy, quality, memory_mb, plan, sparse_points,
                       initial_points, state.brush_training.fine_splat_budget, resolution));
    preset = std::move(chosen);
  } else {
    const bool high = quality == presets::Quality::High;
    // High passes 0 initial points to the panorama resolver because its splat caps are replaced
    // just below; other qualities give the real count and keep the resolver's caps.
    TZ_TRY(chosen, presets::resolve_panorama_training_preset(
                       quality, true, memory_mb, dataset.max_edge, high ? 0 : initial_points));
    preset = std::move(chosen);
    if (high) {
      // For High the caps come from the sparse and initial point counts, and the memory-based cap
      // is cleared so that the recipe does not carry two competing limits.
      TZ_TRY(caps, media::sparse_budget_caps(sparse_points, initial_points));
      preset.configured_max_splats = caps.configured_max_splats;
      preset.preset.max_splats = caps.max_splats;
      if (!preset.panorama) preset.panorama.emplace();
      preset.panorama->recipe_version = 2;
      preset.panorama->memory_max_splats.reset();
      // With 10,000 sparse points the override begins at 400,001 initial points; exactly 400,000
      // does not set it. train_collection_attempt passes the same number for both, so 10,000
      // against 10,000 leaves it off.
      preset.panorama->initial_points = initial_points;
      preset.panorama->initial_points_override =
          initial_points > kInitialPointsOverrideFactor * sparse_points;
    }
  }
  // Set last, over whatever limit the resolver chose, so the trainer follows the resolution plan.
  preset.preset.max_resolution = resolution;
  return preset;
}

// A preset without a cap always fits, and a cap equal to the initial points is still enough:
// 50,000 admits 50,000 points but not 50,001.
Status check_initialization_fits(const presets::ResolvedBrushTrainingPreset& preset,
                                 uint64_t initial_points) {
  if (preset.preset.max_splats && *preset.preset.max_splats < initial_points)
    return fail_message(std::string(kSplatBudgetTooSmall));
  return {};
}

// The steps build on each other: initialisation, resolution plan, budget, preset, checkpoint,
// trainer. Progress is recorded in the state passed in, while quality, inputs and paths come from
// the context. Returns what the trainer run returns.
Result<stdfs::path> train_collection_attempt(CollectionContext& context, const Dataset& dataset,
                                             const ValidatedReconstruction& reconstruction,
                                             const stdfs::path& folder,
                                             project::PipelineStateFile& state) {
  // Initialisation: the trainer starts from the sparse points of the validated model.
  const uint64_t initial_points = reconstruction.report.points3d;
  TZ_TRY(identity, read_training_dataset_identity(dataset.path));
  state.brush_training.dataset_identity = identity;
  TZ_CHECK(write_for_training(context));
  // Cleared before the inputs are copied into the state, so a degree left from an earlier
  // initialisation is not recorded for a start from sparse points.
  context.inputs.initShDegree.reset();
  set_input_checkpoint(state, context.inputs);
  TZ_CHECK(prepare_initialization(context, dataset));
  TZ_CHECK(context.check_cancelled());

  // Presets and budget.
  training_stage(context, kSubstageValidation, "正在校验训练图片和相机数据");
  const std::optional<uint64_t> memory = trainer_memory_mb(context);
  TZ_TRY(plan, resolution_plan(context, memory, dataset));
  FineBudgetRequest budget;
  // The budget is worked out on the dataset's own model and images, which are what the trainer
  // will read, and at the planned training resolution.
  budget.model_folder = dataset.path / "sparse" / "0";
  budget.images_folder = dataset.path / "images";
  budget.training_resolution = plan_resolution(plan);
  budget.quality = context.quality();
  // Must come before the preset is chosen, because choose_collection_preset takes the fine splat
  // budget from this same state.
  TZ_CHECK(prepare_fine_splat_budget(context.runner, budget, state));

  auto& training = state.brush_training;
  // A resolved preset in the state comes from earlier work on this training and is used unchanged,
  // even if the memory or the budget would now lead to another choice.
  const bool reused = training.resolved.has_value();
  presets::ResolvedBrushTrainingPreset preset;
  if (reused) {
    preset = *training.resolved;
  } else {
    TZ_TRY(chosen, choose_collection_preset(state, context.quality(), memory, plan, dataset,
                                            reconstruction.report.points3d, initial_points));
    preset = std::move(chosen);
  }
  // Also applied to a reused preset, since the current model may have more points than the cap it
  // was made with.
  TZ_CHECK(check_initialization_fits(preset, initial_points));
  training.resolved = preset;
  // The first preset is kept once and not overwritten, so later changes to the resolved one can be
  // told from the starting point.
  if (!training.initial_resolved) training.initial_resolved = preset;
  // Read again because the initialisation step has worked on the dataset folder since the first
  // reading; the state should name the folder as the trainer gets it.
  TZ_TRY(bound, read_training_dataset_identity(dataset.path));
  training.dataset_identity = bound;
  // The plan is stored only together with a preset chosen from it. A reused preset keeps its own
  // resolution limit, so the new plan must not be recorded beside it.
  if (!reused) state.resolution_plan = plan;
  context.runner.notify(RunnerUpdate{RunnerUpdate::TrainingHandoff{}});
  // The tracker is optional. It receives both presets and whether the out-of-memory retry has
  // already been used.
  if (const auto& tracker = context.runner.planner_tracker())
    tracker->prepare_brush(training.initial_resolved, training.resolved, training.oom_retry_used);
  training_stage(context, kSubstageCheckpoint, kSavingCheckpoint);
  TZ_CHECK(write_for_training(context));

  // Training.
  const uint64_t estimate = estimate_training_ms(context, reconstruction, dataset, preset);
  context.log(PipelineStage::TrainingSplats,
              fmt::format("[BrushEstimate] stageMs={} images={} longEdge={}", estimate,
                          reconstruction.report.input_images, dataset.max_edge));
  training_stage(context, kSubstageTraining, "训练图片准备完成，即将启动训练", 1.0f);
  TrainerRunInputs inputs;
  inputs.dataset = dataset.path;
  inputs.initial_points = initial_points;
  inputs.quality = context.quality();
  // Moved here because the estimate above was the last reader of the local preset; the state holds
  // its own copy.
  inputs.preset = std::move(preset);
  // The attempt's folder takes the place of the brush folder, so the export lands there. The state
  // goes along by reference for the retry logic.
  return train_brush_with_oom_retry(context.runner, context.manager,
                                    attempt_paths(context.paths, folder), state, std::move(inputs));
}

}  // namespace tz::pipeline::collection
