/*
 * Adopts a sparse reconstruction found in a project's working folders and continues it in the
 * collection executor. hand_off_working_set has three ways out: resume an interrupted training,
 * return an empty optional when the state does not qualify, or adopt. Adoption first proves
 * frames, model and source identity, then fills copies of the state and metadata, installs a
 * checked model copy, builds the dataset and resolves the preset. Only then are the two project
 * records written, and the executor starts from them. The name list from frame_names and the
 * ProvenSet feed most of these steps, so they are made first.
 */
#include "pipeline/roads/handoff/handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "core/records/crypto.h"
#include "core/text/time.h"
#include "engines/trainer/launch.h"
#include "media/images/image_sequence.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/planning/splat_budget.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/roads/collection/driver.h"
#include "pipeline/roads/reshoot/incremental/normalization.h"
#include "pipeline/roads/video/saved_training.h"
#include "pipeline/run/road_run.h"
#include "pipeline/run/training_steps.h"
#include "pipeline/training/working_set.h"
#include "presets/await_blocking.h"
#include "presets/trainer_profile.h"
#include "sfm/inputs/reshoot_snapshot.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/validator.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;
using project::ProjectMetadata;

namespace {

Error io_from(const std::error_code& ec) {
  return Error::io(IoError::from_errno(ec.value()));
}

// Whether the state is a road's working set that may be handed to the shared executor.
bool applicable(const ProjectMetadata& metadata, const PipelineStateFile& state) {
  // The policy test also protects later code: hand_off_working_set and resolve_preset dereference
  // generation_policy without testing it again.
  if (state.inputs || !state.generation_policy || state.brush_complete) return false;
  // Metadata and state must agree. A project whose metadata has no re-shoot is accepted only if
  // its state has none either; one that has it needs a state record with a recipe.
  if (!metadata.reshoot) return !state.reshoot;
  if (!state.reshoot || !state.reshoot->recipe) return false;
  const auto& r = *state.reshoot;
  const auto& recipe = *r.recipe;
  // These recipes are declined with false, which the caller turns into an empty optional, not into
  // an error.
  if (recipe.warm_parameters || recipe.init_sha256 || recipe.init_georeference) return false;
  if (recipe.normal_parameters_version != 1u) return false;
  // All five steps must be complete. A re-shoot that stopped after feature extraction, for
  // example, still lacks its matching flag and is declined.
  return r.source_snapshot_complete && r.supplemental_frames_complete &&
         r.supplemental_features_complete && r.incremental_matching_complete &&
         r.incremental_reconstruction_complete;
}

// The names the working set must hold, in order.
Result<std::vector<std::string>> frame_names(const project::ProjectPaths& paths,
                                             const PipelineStateFile& state) {
  // With a recipe the names come from the record and not from the disk, source images first and
  // new ones after them. Three source names and two new ones give five, and the caller compares
  // that number with the extracted frame count.
  if (state.reshoot && state.reshoot->recipe) {
    const auto& recipe = *state.reshoot->recipe;
    std::vector<std::string> names = recipe.source_names;
    names.insert(names.end(), recipe.new_names.begin(), recipe.new_names.end());
    return names;
  }
  // Without a recipe the frames folder itself is the list, so a lost or extra image shows up as a
  // wrong count in the caller.
  TZ_TRY(files, media::list_images(paths.frames));
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& f : files) names.push_back(f.filename().string());
  return names;
}

// What one run of prove_working_set found, held by value so that the later steps use the model
// that was checked and do not read it again.
struct ProvenSet {
  sfm::Model model;
  WorkingSetTable frames;
  sfm::ReconstructionReport report;
};

// The model read and the working set proven against it, on the blocking pool.
Result<ProvenSet> prove_working_set(const PipelineRunner& runner,
                                    const project::ProjectPaths& paths, const stdfs::path& model,
                                    const std::vector<std::string>& names) {
  // The token is taken before the job starts and handed to the working set check, so a cancelled
  // run can end during that long step.
  const CancellationToken token = runner.child_token();
  return presets::await_blocking([&]() -> Result<ProvenSet> {
    // The order matters: the table is checked against read.first, which is moved into the result
    // at the end. The validator reads the model folder itself and takes the number of expected
    // names as its count of input images.
    TZ_TRY(read, sfm::read_model_with_observation_policy(model, sfm::ObservationPolicy::Strict));
    TZ_TRY(table, validate_working_set(paths, read.first, names, token));
    TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(names.size(), model));
    return ProvenSet{std::move(read.first), std::move(table), report};
  });
}

// Ids in the model's own order; frozen_part records them as the images that stay fixed.
std::vector<uint32_t> image_ids(const sfm::Model& model) {
  std::vector<uint32_t> ids;
  for (const auto& im : model.images) ids.push_back(im.id);
  return ids;
}

std::vector<uint32_t> camera_ids(const sfm::Model& model) {
  std::vector<uint32_t> ids;
  for (const auto& c : model.cameras) ids.push_back(c.id);
  return ids;
}

// The re-shoot's frozen source: the snapshot ensured and verified, its pixels proven, the plan
// built, the base database kept, and the "__source" checkpoint.
struct FrozenPart {
  project::ExecutionPlan plan;
  SourceCheckpoint source;
};

// Works on the caller's copies of the metadata and state, because ensure_snapshot may change both.
// The snapshot is verified on disk after that call, and its identity, frame and panorama flag are
// taken from the verified result.
Result<FrozenPart> frozen_part(PipelineRunner& runner, const project::ProjectPaths& paths,
                               ProjectMetadata& metadata, PipelineStateFile& state,
                               const ProvenSet& proven, const HandoffServices& services) {
  const auto& recipe = *state.reshoot->recipe;
  const std::set<std::string> new_names(recipe.new_names.begin(), recipe.new_names.end());
  // At least one new image must be registered in the model. If ten were shot and none appears
  // among the model's images, the hand-off fails, since the re-shoot would add nothing to train
  // on.
  const bool new_registered =
      std::any_of(proven.model.images.begin(), proven.model.images.end(),
                  [&](const auto& im) { return new_names.contains(im.name); });
  if (recipe.source_names.empty() || recipe.new_names.empty() || !new_registered)
    return fail(invalid_working_set());
  if (!services.ensure_snapshot) return fail(invalid_working_set());
  TZ_CHECK(services.ensure_snapshot(metadata, state));
  const stdfs::path folder = paths.work / kSnapshotFolder;
  TZ_TRY(snapshot, sfm::verify_snapshot(folder));
  const CancellationToken token = runner.child_token();
  TZ_CHECK(presets::await_blocking(
      [&] { return verify_frozen_source_pixels(paths, recipe.source_names, snapshot, token); }));
  TZ_TRY(source_model, sfm::read_model_with_observation_policy(folder / "colmap" / "sparse",
                                                               sfm::ObservationPolicy::Strict));
  // The plan and the checkpoint below use the recipe as it stands after ensure_snapshot, which
  // received the state by mutable reference.
  if (!state.reshoot || !state.reshoot->recipe) return fail(invalid_working_set());
  const auto& current = *state.reshoot->recipe;
  // A warm training starts from the source's splats, so it needs the snapshot's PLY. A cold one
  // passes without it.
  if (current.actual.training == project::TrainingMode::Warm && !snapshot.source_ply)
    return fail(invalid_working_set());
  project::SnapshotModel seed;
  seed.relativePath = std::string(kSnapshotModelPath);
  seed.sha256 = snapshot.content_identity;
  seed.coordinateFrameId = snapshot.coordinate_frame_id;
  // The fixed ids are read from the snapshot's model, not from the working model, so ids that
  // exist only in the working model stay out of both lists.
  seed.fixedCameras = camera_ids(source_model.first);
  seed.fixedImages = image_ids(source_model.first);
  seed.hasErp = snapshot.has_erp;
  // The plan is complete here; the checkpoint starts empty and is filled in below.
  FrozenPart part{project::ExecutionPlan::reshoot(current, std::move(seed)), {}};

  // The base copy of the working database is made once and never replaced.
  const stdfs::path base = paths.colmap / kBaseDatabase;
  std::error_code ec;
  // exists() returns false both for a missing file and for a failed query. Only ec tells them
  // apart, so it is tested before anything is copied.
  if (!stdfs::exists(base, ec)) {
    if (ec) return fail(io_from(ec));
    // The copy is taken from the database inside the verified snapshot.
    TZ_CHECK(reshoot_runner::copy_reshoot_file(folder / "colmap" / "database.db", base,
                                               runner.child_token()));
  }
  // Frames and cameras come from the proven working model, while the names and the identity come
  // from the recipe, so the checkpoint describes the source images as they stand in the joint
  // model.
  part.source = source_checkpoint(std::string(kReshootSourceId), current.options.source_identity,
                                  current.source_names, proven.frames, proven.model.cameras,
                                  current.panorama_frames);
  return part;
}

// Copies the model into a fresh staging folder, proves the copy, and installs it as
// work/colmap/authoritative; an older authoritative copy is moved aside, never deleted.
Result<stdfs::path> install_authoritative(const PipelineRunner& runner,
                                          const project::ProjectPaths& paths,
                                          const stdfs::path& model) {
  // The identity is taken before the copy and compared twice afterwards: with the copy, which
  // catches a bad or incomplete one, and with the original again, which catches a model that
  // changed while it was being copied.
  TZ_TRY(identity, video_road::model_identity(model, runner.token()));
  // The staging folder lies beside the target, so installing it is a rename inside one folder and
  // not a second copy. The random name keeps it apart from folders left by earlier attempts.
  const stdfs::path staging =
      paths.colmap / fmt::format(".legacy-authoritative-{}", crypto::uuid_v4());
  std::error_code ec;
  stdfs::create_directories(staging, ec);
  if (ec) return fail(io_from(ec));
  TZ_TRY(files, sfm::reusable_model_files(model));
  for (const auto& file : files)
    TZ_CHECK(
        reshoot_runner::copy_reshoot_file(file, staging / file.filename(), runner.child_token()));
  TZ_TRY(copied, video_road::model_identity(staging, runner.token()));
  TZ_TRY(again, video_road::model_identity(model, runner.token()));
  if (copied != identity || again != identity) return fail(invalid_working_set());
  const stdfs::path authoritative = paths.colmap / kAuthoritativeModel;
  // The older folder has to move away first, because renaming a folder onto one that has content
  // fails.
  if (stdfs::exists(authoritative, ec)) {
    stdfs::rename(authoritative,
                  paths.colmap / fmt::format("legacy-authoritative-{}", crypto::uuid_v4()), ec);
    if (ec) return fail(io_from(ec));
  }
  // Reached with an error when exists() itself failed: it then returned false and the branch above
  // was skipped.
  if (ec) return fail(io_from(ec));
  // The finished folder appears under its final name in one step, so a half-copied model is never
  // found there.
  stdfs::rename(staging, authoritative, ec);
  if (ec) return fail(io_from(ec));
  return authoritative;
}

// The trainer preset of the dataset, with the resolution plan it was chosen under; the fine
// splat budget is prepared on the way.
Status resolve_preset(PipelineRunner& runner, const project::ProjectPaths& paths,
                      const ProjectMetadata& metadata,
                      const engines::ColmapAccelerationStatus& acceleration,
                      PipelineStateFile& state, const InputCheckpoint& inputs,
                      const Dataset& dataset, const sfm::ReconstructionReport& report) {
  const media::GenerationPolicy& policy = *state.generation_policy;
  const presets::Quality quality = metadata.quality;
  // The starting count is the number of sparse points unless the plan seeds from a Gaussian
  // snapshot. With 50,000 sparse points and a seed of 800,000 splats, the preset gets both
  // numbers, 800,000 as the initial one.
  uint64_t initial_points = report.points3d;
  if (inputs.executionPlan &&
      inputs.executionPlan->trainingSeed.kind == project::TrainingSeed::Kind::GaussianSnapshot) {
    const auto& seed = inputs.executionPlan->trainingSeed;
    if (!seed.relative_path) return fail(invalid_working_set());
    // The seed's path is a record value: only a plain path below work is followed.
    TZ_TRY(relative, sfm::portable_relative_path(*seed.relative_path));
    TZ_TRY(ply, splat::inspect_gaussian_ply(paths.work / relative));
    initial_points = ply.splat_count;
  }
  const auto launch = engines::BrushGpuLaunchPolicy::from_hardware_plan(runner.resolved_hardware());
  // Stays empty when no figure is known, for instance on a perspective dataset without a GPU, and
  // is passed on like that.
  std::optional<uint64_t> memory;
  if (dataset.has_erp)
    memory = launch.known_training_memory_mb(acceleration);
  else if (acceleration.on_gpu() && acceleration.device)
    memory = acceleration.device->totalMemoryMb;

  // A plan saved earlier is reused as it is. A new one is stored only at the end, once the preset
  // has been resolved, so a failure leaves no plan behind.
  const bool had_plan = state.resolution_plan.has_value();
  presets::PlannerResolutionPlan plan;
  if (had_plan) {
    plan = *state.resolution_plan;
  } else {
    // High quality plans with the largest possible number in place of the measured memory. The
    // measured value still goes to the preset calls below.
    const std::optional<uint64_t> planning_memory =
        quality == presets::Quality::High
            ? std::optional<uint64_t>(std::numeric_limits<uint64_t>::max())
            : memory;
    plan = presets::resolve_planner_resolution_plan(quality, planning_memory, dataset.max_edge,
                                                    dataset.max_edge, false);
  }
  // High takes the longer working edge, so 3840 by 2160 gives 3840. The other qualities take the
  // planned initial limit, raised to 1 if it is 0.
  const uint32_t resolution = quality == presets::Quality::High
                                  ? std::max(plan.working_width, plan.working_height)
                                  : std::max<uint32_t>(plan.brush_initial_max_resolution, 1);

  FineBudgetRequest budget;
  budget.model_folder = dataset.path / "sparse" / "0";
  budget.images_folder = dataset.path / "images";
  budget.training_resolution = resolution;
  budget.quality = quality;
  // Panorama datasets skip the budget; their preset call below does not take one.
  budget.skip = dataset.has_erp;
  // Must run before the preset is chosen, because the perspective call reads fine_splat_budget
  // from the state.
  TZ_CHECK(prepare_fine_splat_budget(runner, budget, state));

  Result<presets::ResolvedBrushTrainingPreset> preset =
      dataset.has_erp
          ? panorama_training(quality, memory, dataset.max_edge, report.points3d, initial_points)
          : training_with_max_resolution(policy, quality, memory, plan, report.points3d,
                                         initial_points, state.brush_training.fine_splat_budget,
                                         resolution);
  if (!preset) return fail(std::move(preset.error()));
  state.brush_training.resolved = *preset;
  // Written once: if the preset is resolved again later, this field still holds the first one.
  if (!state.brush_training.initial_resolved) state.brush_training.initial_resolved = *preset;
  if (!had_plan) state.resolution_plan = plan;
  return {};
}

// The registered names are gathered as a set, so a name counts once. Needs inputs.sources to be
// filled already.
void record_adoption(InputCheckpoint& inputs, const sfm::Model& model) {
  std::set<std::string> registered;
  for (const auto& im : model.images) registered.insert(im.name);
  record_source_adoption(inputs, registered);
}

}  // namespace

// The state comes by value and the metadata by reference. When a working set is adopted, the
// caller's metadata changes only after both records have been written, so an earlier error leaves
// it as it was.
Result<std::optional<PipelineResult>> hand_off_working_set(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, ProjectMetadata& metadata, const stdfs::path& model,
    const engines::ColmapAccelerationStatus& acceleration, PipelineStateFile state,
    const HandoffServices& services) {
  // An interrupted training of this working set is continued, not prepared again.
  if (state.brush_training.resolved && !state.inputs && !state.brush_complete) {
    // The state is moved away here, so this branch has to return either way; an empty tail is
    // passed on as not applicable.
    TZ_TRY(tail, video_road::saved_legacy_training_tail(runner, manager, paths, metadata, model,
                                                        std::move(state)));
    if (!tail) return std::optional<PipelineResult>{};
    return std::optional(std::move(*tail));
  }
  // Has to come before the policy is validated, since this test proves that there is one.
  if (!applicable(metadata, state)) return std::optional<PipelineResult>{};
  TZ_CHECK(state.generation_policy->validate());
  // From here on a mismatch is an error and no longer an empty optional, because the state has
  // been recognised as a road's working set.
  if (!state.retry_cache_pending.empty()) return fail(invalid_working_set());

  TZ_TRY(names, frame_names(paths, state));
  // A cheap check before the model is read: with 120 recorded frames and 119 names the hand-off
  // stops here.
  if (!state.frames || state.frames->extracted_frames != names.size())
    return fail(invalid_working_set());
  TZ_TRY(proven, prove_working_set(runner, paths, model, names));

  const InputSource source = metadata.input_type == project::ProjectInputType::Images
                                 ? InputSource::image_folder(metadata.source_path)
                                 : InputSource::video(metadata.source_path);
  TZ_TRY(identity, source.identity());

  // Every change goes to these copies; they are written only once every proof has passed.
  PipelineStateFile next = state;
  ProjectMetadata next_metadata = metadata;
  // Points into state, not next, so it stays valid while frozen_part lets the snapshot service
  // change next.
  const project::ReshootRecipe* recipe =
      state.reshoot && state.reshoot->recipe ? &*state.reshoot->recipe : nullptr;

  std::vector<SourceCheckpoint> sources;
  std::optional<project::ExecutionPlan> plan;
  if (recipe) {
    TZ_TRY(frozen, frozen_part(runner, paths, next_metadata, next, proven, services));
    plan = std::move(frozen.plan);
    // The frozen source goes in first, ahead of the road's own material.
    sources.push_back(std::move(frozen.source));
  }

  // A re-shoot's own material covers only the new images. With three source names and two new ones
  // it gets two, while names keeps all five for the dataset.
  const std::vector<std::string>& own_names = recipe ? recipe->new_names : names;
  // The panorama records pair every prepared panorama with its source: a re-shoot keeps them
  // with its recipe; the road's own panorama project has them from its checkpoint and frames
  // (without them the training faces could not be cut).
  std::vector<media::PanoramaFrameRecord> panoramas;
  if (recipe) {
    panoramas = recipe->panorama_frames;
  } else if (state.panorama) {
    TZ_TRY(records,
           reshoot_incremental::panorama_records_of(
               state, std::string(kLegacyInputId), metadata.source_path, paths.work, paths.frames));
    panoramas = std::move(records);
  }
  SourceCheckpoint own = source_checkpoint(std::string(kLegacyInputId), identity, own_names,
                                           proven.frames, proven.model.cameras, panoramas);
  own.video = state.video;
  // A missing value and a JSON null both mean that there is no sequence. A value that cannot be
  // parsed ends the hand-off before any record is written.
  if (state.image_sequence && !state.image_sequence->is_null()) {
    TZ_TRY(sequence, media::ImageSequenceInfo::from_json(*state.image_sequence));
    own.imageSequence = std::move(sequence);
  }
  // In a re-shoot this record counts source and new frames together, as the check above requires,
  // so it would not fit a material that holds only the new ones.
  if (!metadata.reshoot) own.frames = state.frames;
  // Copied only for plain perspective photos: the new checkpoint, the panorama record and the
  // saved projection must all agree on that.
  if (metadata.input_type == project::ProjectInputType::Images &&
      own.projection == media::VideoProjection::Perspective && !state.panorama &&
      state.video_projection == media::VideoProjection::Perspective)
    own.ordinaryImagePreparationVersion = state.ordinary_image_preparation_version;

  MaterialInput material;
  material.id = std::string(kLegacyInputId);
  material.source = source;
  material.identity = identity;
  material.projection = own.projection;
  material.confirmedSmallImages = true;
  material.confirmedImageOrder = true;
  if (recipe) {
    material.cameraRelation = recipe->options.camera_relation;
    material.imageMatchingStrategy = recipe->options.image_matching_strategy;
  } else {
    material.imageMatchingStrategy = state.image_matching_strategy;
  }
  sources.push_back(std::move(own));

  // The request lists one material even for a re-shoot. The frozen source appears only among the
  // checkpoint's sources.
  InputCheckpoint inputs = InputCheckpoint::make(GenerationInputs::materials({material}));
  inputs.cameraGroupingPolicyVersion = state.camera_grouping_policy_version;
  inputs.ordinaryImagePreparationVersion = state.ordinary_image_preparation_version;
  inputs.sources = std::move(sources);
  // Comes after the sources are set and before their adopted counts are summed below.
  record_adoption(inputs, proven.model);
  inputs.executionPlan = std::move(plan);
  inputs.prepared = true;
  inputs.expandedMatching = true;
  inputs.reshootEligible = true;
  // The driver picks the next stage from these flags, so setting them makes it pass over work the
  // road has already done.
  next.features_complete = true;
  next.matching_complete = true;
  next.reconstruction_complete = true;
  next.stage = project::PipelineStage::ValidatingReconstruction;
  if (next.reshoot) {
    uint64_t registered = 0;
    // The frozen source is left out: with 40 adopted images there and 12 in the new material, the
    // count is 12.
    for (const auto& s : inputs.sources)
      if (s.id != kReshootSourceId) registered += s.adopted;
    next.reshoot->registered_reshoot_count = registered;
    if (next_metadata.reshoot) next_metadata.reshoot->registered_reshoot_count = registered;
  }

  TZ_TRY(authoritative, install_authoritative(runner, paths, model));
  // Built from the installed copy and the full name list, so source and new images both take part
  // in training.
  TZ_TRY(dataset, input_dataset(runner, authoritative, panoramas, names, paths, metadata.quality));
  TZ_TRY(dataset_identity, read_training_dataset_identity(dataset.path));
  // If an identity was saved earlier, the rebuilt dataset must match it. Without one, any dataset
  // is accepted and its identity is recorded below.
  if (next.brush_training.dataset_identity &&
      *next.brush_training.dataset_identity != dataset_identity)
    return fail(invalid_working_set());
  if (!next.brush_training.resolved)
    TZ_CHECK(resolve_preset(runner, paths, metadata, acceleration, next, inputs, dataset,
                            proven.report));
  next.brush_training.dataset_identity = dataset_identity;
  inputs.referenceImage = dataset.reference;
  // The checkpoint goes into next only now that its sources, plan and reference image are
  // complete. Until here it is passed separately, as to resolve_preset.
  set_input_checkpoint(next, inputs);

  // Runs before write_state, so the manifests are part of the saved state.
  if (services.record_collection_artifacts)
    TZ_CHECK(services.record_collection_artifacts(next));
  else
    TZ_CHECK(record_collection_artifacts(runner, paths, next));
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, next_metadata));
  TZ_CHECK(manager.write_state(paths.state_json, next));
  metadata = next_metadata;

  // The report was made from the road's model folder. It also holds for the installed copy,
  // because install_authoritative compared the two identities.
  const collection::ValidatedReconstruction validated{authoritative, proven.report,
                                                      source_adoption_warning(inputs)};
  const EngineVerification verification{acceleration, runner.resolved_hardware()};
  // A given table replaces the default as a whole. The two are not merged, so a slot left empty in
  // it stays empty.
  const collection::CollectionStages stages =
      services.stages ? *services.stages : collection::default_collection_stages();
  TZ_TRY(result,
         collection::run_inputs_with_reconstruction(
             runner, manager, paths, metadata, std::move(next), verification, validated, stages));
  return std::optional(std::move(result));
}

// The returned callable keeps a reference to the runner, which must outlive it, but owns its
// services.
video_road::TrainingHandoff training_handoff(PipelineRunner& runner, HandoffServices services) {
  return [&runner, services = std::move(services)](
             const RoadRun&,
             video_road::HandoffRequest request) -> Result<std::optional<PipelineResult>> {
    // The manager, paths and metadata pointers are dereferenced untested, so the caller has to set
    // them. The request's state is used up by the call.
    TZ_TRY(done, hand_off_working_set(runner, *request.manager, *request.paths, *request.metadata,
                                      request.model.folder, request.acceleration,
                                      std::move(request.state), services));
    if (!done) return std::optional<PipelineResult>{};
    return std::optional(*done);
  };
}

}  // namespace tz::pipeline
