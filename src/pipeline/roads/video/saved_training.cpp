/*
 * Resumes a prepared but unfinished splat training from the dataset on disk and carries it through
 * to publication. The tail first proves that dataset, and for a warm re-shoot its initialisation,
 * against what the state recorded; a mismatch ends the run before the trainer starts. What it
 * proves is gathered in its own copy of the state, which is written to state.json before training
 * and again before publication, so that each of these steps starts from a durable record. Digests
 * tie the stages together: dataset identity, initialisation digest, then the manifest of the
 * trained candidate.
 */
#include "pipeline/roads/video/saved_training.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/files/fs.h"
#include "core/records/crypto.h"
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
#include "splat/ply/ply_export.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

// One camera with this model id is enough to switch the tail to the panorama dataset folder.
constexpr int32_t kEquirectangularModel = 17;
// The copy in `work` from which a missing init.ply is restored. The tail spells the same name out
// in its ownership check, so the two must change together.
constexpr std::string_view kKeptInitialization = "legacy-training-init.ply";

// The georeference of the state's GPS checkpoint: its similarity, once georeferencing finished.
std::optional<sfm::gps::Similarity> finished_georeference(const project::PipelineStateFile& state) {
  // A checkpoint with any other status, or without a transform, counts as no georeference at all,
  // and the comparison with the recipe then expects none there either.
  if (state.gps && state.gps->status == "complete" && state.gps->transform)
    return *state.gps->transform;
  return std::nullopt;
}

// The source's published model moved by `similarity` into a new check file in `work`, whose
// digest must be the initialisation's; the check file is removed whatever the result.
Status check_transformed_source(const RoadRun& run, const project::ProjectPaths& paths,
                                const stdfs::path& source, const sfm::gps::Similarity& similarity,
                                const std::string& expected) {
  const InitializationCheck check(paths.work /
                                  fmt::format(".legacy-init-check-{}.ply", crypto::uuid_v4()));
  // O_EXCL makes the open fail when the name is already taken, so an existing file is not taken
  // over for the check.
  TZ_TRY(created, fs::open(check.path(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  (void)created;
  const CancellationToken token = run.cancel.child();
  const splat::GaussianTransform transform = similarity.engine_transform();
  TZ_CHECK(run_blocking("{}", [&]() -> Result<splat::PlyInfo> {
    return splat::export_transformed_ply_to(source, check.path(), transform, {}, {},
                                            [token] { return token.cancelled(); });
  }));
  TZ_TRY(moved, reshoot_runner::validate_ply(check.path(), run.cancel.child()));
  // The digests must be equal, so the export has to reproduce the initialisation exactly. A change
  // in what the exporter writes would turn down trainings that were saved before it.
  if (moved.sha256 != expected) return fail(unrestorable());
  return {};
}

// The initialisation a warm re-shoot's saved training starts from, proven against what the
// re-shoot recorded (its digest, and the source's published model in the recorded frame), kept
// in `work` and recorded as "legacyInitializationSha256" in the state.
Result<InitializationContract> prove_warm_initialization(const RoadRun& run,
                                                         const project::ProjectPaths& paths,
                                                         const project::ProjectMetadata& metadata,
                                                         project::PipelineStateFile& state,
                                                         const project::ReshootRecipe& recipe,
                                                         const stdfs::path& dataset) {
  auto& training = state.brush_training;
  const stdfs::path init = dataset / "init.ply";
  const stdfs::path kept = paths.work / std::string(kKeptInitialization);
  // With a digest on record the kept copy is the reference: it must still match, and only then may
  // it replace a missing init.ply. Without one, the branch further down proves init.ply from the
  // recipe and makes the kept copy.
  if (training.legacy_initialization_sha256) {
    TZ_TRY(copy, reshoot_runner::validate_ply(kept, run.cancel.child()));
    if (copy.sha256 != *training.legacy_initialization_sha256) return fail(unrestorable());
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is not
    // replaced by the copy.
    if (!stdfs::exists(stdfs::symlink_status(init, ec)))
      TZ_CHECK(reshoot_runner::copy_reshoot_file(kept, init, run.cancel.child()));
  }
  TZ_TRY(ply, reshoot_runner::validate_ply(init, run.cancel.child()));
  if (recipe.warm_parameters && recipe.warm_parameters->sh_degree != ply.sh_degree)
    return fail(unrestorable());
  if (training.legacy_initialization_sha256) {
    // An init.ply that was already there was not restored above, so it may still differ from the
    // kept copy.
    if (*training.legacy_initialization_sha256 != ply.sha256) return fail(unrestorable());
  } else {
    // The frame the initialisation lives in must be the one the re-shoot recorded.
    const std::optional<sfm::gps::Similarity> similarity = finished_georeference(state);
    std::optional<json::Value> recorded;
    if (recipe.init_georeference) {
      auto parsed = json::parse(*recipe.init_georeference);
      if (!parsed) return fail(unrestorable());
      recorded = std::move(*parsed);
    }
    const std::optional<json::Value> current =
        similarity ? std::optional(similarity->to_json()) : std::nullopt;
    // Two absent frames compare equal and pass; one absent and one present fail; two present ones
    // must be equal as JSON values.
    if (current != recorded) return fail(unrestorable());
    // The recorded `init_sha256` is checked against a different file in each case. With a
    // georeference it must match the source's published model, which is then moved and compared
    // with init.ply; without one it must match init.ply itself.
    if (similarity) {
      if (!metadata.reshoot) return fail(unrestorable());
      // The source path comes from the metadata and is authorised before anything is read from it.
      TZ_TRY(source, run.authorize_external_path(metadata.reshoot->source_final_ply));
      TZ_TRY(original, reshoot_runner::validate_ply(source, run.cancel.child()));
      if (!recipe.init_sha256 || original.sha256 != *recipe.init_sha256)
        return fail(unrestorable());
      TZ_CHECK(check_transformed_source(run, paths, source, *similarity, ply.sha256));
    } else if (!recipe.init_sha256 || *recipe.init_sha256 != ply.sha256) {
      return fail(unrestorable());
    }
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(kept, ec)))
      TZ_CHECK(reshoot_runner::copy_reshoot_file(init, kept, run.cancel.child()));
    // A kept copy that already existed was not overwritten, so it is hashed here before its digest
    // is trusted for later resumes.
    TZ_TRY(digest, hash_file(kept, run.cancel.child()));
    if (digest != ply.sha256) return fail(unrestorable());
    // Set only after all proofs have passed, and only in memory; the caller writes the state.
    training.legacy_initialization_sha256 = ply.sha256;
  }
  return InitializationContract{
      {ply.sha256, ply.info.splat_count, ply.sh_degree},
      recipe.init_georeference.value_or(std::string("legacy-verified-training-frame"))};
}

}  // namespace

bool saved_training_pending(const project::PipelineStateFile& state) {
  // The tail leaves `resolved` set when it finishes, so `brush_complete` is what keeps a finished
  // training from being continued again.
  return !state.inputs && !state.brush_complete && state.brush_training.resolved.has_value();
}

// `state` is the tail's own copy: what is gathered here does not reach the caller's object and
// lasts only through the writes to state.json.
Result<std::optional<PipelineResult>> saved_legacy_training_tail(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
    const stdfs::path& model_folder, project::PipelineStateFile state) {
  using Outcome = std::optional<PipelineResult>;
  if (!saved_training_pending(state)) return Outcome();
  const RoadRun run = road_run_of(runner);
  // Points into `state`, so state.reshoot must stay in place for as long as the recipe is used.
  const project::ReshootRecipe* recipe =
      state.reshoot && state.reshoot->recipe ? &*state.reshoot->recipe : nullptr;
  if (metadata.reshoot && !recipe) return fail(unrestorable());
  if (recipe) {
    const bool cold = recipe->actual.training == project::TrainingMode::Cold;
    // A recipe that is not cold and has no warm parameters passes only with
    // normal_parameters_version 1; a cold one, or one with warm parameters, passes whatever the
    // version.
    if (!recipe->warm_parameters && !cold && recipe->normal_parameters_version != 1u)
      return fail(unrestorable());
  }

  TZ_TRY(read,
         sfm::read_model_with_observation_policy(model_folder, sfm::ObservationPolicy::Strict));
  const sfm::Model& model = read.first;
  // A re-shoot's connection to its source is proven again for the model it trains from (the
  // step does nothing for a project that is no re-shoot).
  TZ_CHECK(reshoot_runner::record_reshoot_connection_model(model_folder, state, manager, paths,
                                                           run.cancel.child()));
  const bool equirectangular = std::any_of(model.cameras.begin(), model.cameras.end(), [](auto& c) {
    return c.model_id == kEquirectangularModel;
  });
  const stdfs::path dataset =
      equirectangular ? paths.work / "panorama-training" : paths.brush / "dataset";
  // A link to a folder passes here; the boundary check below refuses it by name.
  std::error_code ec;
  if (!stdfs::is_directory(dataset, ec)) return fail(unrestorable());
  TZ_CHECK(check_dataset_boundary(paths.root, dataset));
  // The warm proof may copy between these two files in either direction, so both paths are checked
  // before it runs.
  TZ_CHECK(owned_path(paths.root, dataset / "init.ply"));
  TZ_CHECK(owned_path(paths.root, paths.work / "legacy-training-init.ply"));

  const CancellationToken identity_token = run.cancel.child();
  TZ_TRY(identity, run_blocking("{}", [&] {
           return saved_dataset_identity(dataset, model_folder, identity_token);
         }));
  auto& training = state.brush_training;
  // A state without an identity is accepted, and the one computed now is recorded below; later
  // resumes are then held to it.
  if (training.legacy_dataset_identity && *training.legacy_dataset_identity != identity)
    return fail(unrestorable());
  // Without an initialisation contract the trainer starts from the model's points; a warm
  // re-shoot starts from its proven initialisation.
  uint64_t initial_points = model.points.size();
  std::optional<InitializationContract> contract;
  if (recipe && recipe->actual.training == project::TrainingMode::Warm) {
    TZ_TRY(proven, prove_warm_initialization(run, paths, metadata, state, *recipe, dataset));
    initial_points = proven.identity.splatCount;
    contract = std::move(proven);
  }
  const auto& max_splats = training.resolved->preset.max_splats;
  // No limit in the preset means no check. With a limit of 200000, 200000 initial points pass and
  // 200001 are refused. For a warm start the count is that of the initialisation, not of the
  // sparse model.
  if (max_splats && initial_points > *max_splats) return fail(unrestorable());

  training.legacy_dataset_identity = identity;
  // Written before the trainer starts, so that a run killed during training finds the dataset
  // identity and the initialisation digest to compare with.
  TZ_CHECK(manager.write_state(paths.state_json, state));
  TZ_CHECK(prepare_saved(paths, state, dataset, contract, run.cancel.child()));

  run.stage(PipelineStage::TrainingSplats, "训练图片准备完成，即将启动训练", 0.0);
  TrainerRunInputs inputs;
  inputs.dataset = dataset;
  // The contract is moved away here, so prepare_saved, which also needs it, has to come earlier.
  inputs.contract = std::move(contract);
  inputs.initial_points = initial_points;
  inputs.quality = metadata.quality;
  inputs.preset = *training.resolved;
  // A re-shoot trains in the folder of its attempt pair.
  project::ProjectPaths trainer_paths = paths;
  // Only the copy's brush folder changes; the state file, the manifest and the publication go on
  // using `paths`.
  trainer_paths.brush = trainer_folder(paths, state);
  TZ_CHECK(fs::make_dirs(trainer_paths.brush));
  // The run's trainer road: its process observer, planner figures and lifecycle updates, and the
  // out-of-memory retry recorded in state.json before it starts.
  TZ_TRY(trained,
         train_brush_with_oom_retry(runner, manager, trainer_paths, state, std::move(inputs)));

  TZ_CHECK(reshoot_runner::validate_ply(trained, run.cancel.child()));
  // The extracted frames are needed for the validation report. When they are missing the run is
  // refused before the output is marked complete here.
  if (!state.frames || !state.frames->extracted_frames) return fail(unrestorable());
  TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(
                     *state.frames->extracted_frames, model_folder));
  TZ_TRY(ply, splat::inspect_gaussian_ply(trained));
  project::ProjectOutput validated = validated_output(trained, ply, report);
  // The output as it will be published, not the trainer's candidate.
  validated.final_ply = publication_destination(paths);
  state.validated_output = validated;
  // Set in memory first, because the manifest is built from this state. If building it fails, the
  // write below is not reached and this completion is not recorded.
  state.brush_complete = true;
  const CancellationToken manifest_token = run.cancel.child();
  TZ_TRY(manifest, run_blocking("{}", [&] {
           return record_saved_legacy_candidate(paths, state, std::nullopt, trained,
                                                manifest_token);
         }));
  state.artifact_manifests.entries["brushCandidate"] = std::move(manifest);
  // The completion flag, the validated output and its manifest go out in one write ahead of
  // publication, so a run stopped while publishing no longer counts as having a pending training.
  TZ_CHECK(manager.write_state(paths.state_json, state));
  TZ_TRY(result, publish_work_order(run, manager, paths, metadata, state, trained, validated,
                                    "legacy-saved-training", std::nullopt));
  return Outcome(std::move(result));
}

}  // namespace tz::pipeline::video_road
