/*
 * Turns the matched images of a collection into one accepted reconstruction. A mapper pass fills
 * an attempt folder whose number comes from the state, the best model there is compared with the
 * frozen base model when the plan is incremental, and the accepted model becomes
 * "colmap/authoritative". A refused pass changes plan and recipe through a fallback, resets the
 * state and maps again; a later reconciliation judges the accepted model by which sources
 * registered in it. A fallback writes its plan into the state, so the plan has to reach the
 * working checkpoint before that checkpoint is stored again.
 */
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "presets/await_blocking.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <cmath>
#include <unordered_set>

#include "core/records/crypto.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/mapper/mapper.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/collection/sources/images.h"
#include "pipeline/roads/collection/stages/sfm/list_files.h"
#include "pipeline/roads/collection/stages/sfm/matching.h"
#include "project/reshoot/reshoot.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

// Keeps the order of the sources and drops no duplicates, so the size is the sum of the sources'
// image counts; the model choice is given that sum.
std::vector<std::string> all_names(const InputCheckpoint& checkpoint) {
  std::vector<std::string> names;
  for (const SourceCheckpoint& source : checkpoint.sources)
    names.insert(names.end(), source.names.begin(), source.names.end());
  return names;
}

stdfs::path authoritative(const StageRun& run) {
  return run.paths.colmap / "authoritative";
}

// Asked anew on each pass, since a fallback can change the plan's kind. Without an incremental
// plan there is no base model, and the frame comparison is skipped with it.
std::optional<stdfs::path> base_model_for(const StageRun& run, const InputCheckpoint& checkpoint) {
  if (checkpoint.executionPlan && checkpoint.executionPlan->reconstruction.kind ==
                                      project::ReconstructionPlan::Kind::Incremental)
    return run.paths.colmap / "base-model";
  return std::nullopt;
}

// The working checkpoint takes the plan the fallback wrote into the state, the state is reset
// for a new reconstruction and saved, and the runner learns that a fallback is in force.
// `diagnostic`, why the pass was not accepted, goes to the program's log.
Status begin_retry(const StageRun& run, project::PipelineStateFile& state,
                   InputCheckpoint& checkpoint, bool notice, const std::string& diagnostic) {
  spdlog::warn("Collection reconstruction falls back to a full reconstruction: {}", diagnostic);
  TZ_TRY(stored, input_checkpoint_of(state));
  // The plan must be copied before the reset below, which stores the working checkpoint over the
  // one in the state; the fallback's new plan would otherwise be lost.
  if (stored) checkpoint.executionPlan = stored->executionPlan;
  prepare_collection_reconstruction_retry(state, checkpoint);
  // Saved before the runner is told, so a run that stops from here on resumes with the fallback
  // already in force.
  TZ_CHECK(run.save(state));
  if (run.services.on_algorithm_fallback) run.services.on_algorithm_fallback();
  if (notice) run.run.warn(PipelineStage::Reconstructing, kFallbackNotice);
  return {};
}

// Mapper passes until one is accepted into "colmap/authoritative": a pass that moved the frozen
// frame falls back once to a full reconstruction, else fails with `frame_changed`.
Status map_until_accepted(const StageRun& run, project::PipelineStateFile& state,
                          InputCheckpoint& checkpoint, std::string_view frame_changed,
                          bool notice) {
  while (true) {
    const std::optional<stdfs::path> base = base_model_for(run, checkpoint);
    TZ_TRY(transparent, collection_mapper(run, base, checkpoint, state));
    state.actual_transparency = transparent;
    // The folder name is computed from the state a second time, so the fallback count must not
    // change between the mapper pass and this choice.
    TZ_TRY(selected, engines::select_reconstruction_model(sparse_attempt(run.paths, state),
                                                          all_names(checkpoint).size()));
    if (!selected) return fail_message(std::string(kNoUsableModel));
    if (base) {
      TZ_TRY(same_frame, collection_coordinates_match(*base, selected->path));
      if (!same_frame) {
        // The fallback is written to the state alone, and `begin_retry` brings it into the working
        // checkpoint. When none is granted, the caller's message ends the stage.
        if (!apply_collection_fallback(state, CollectionFallback::CoordinateFrame))
          return fail_message(std::string(frame_changed));
        TZ_CHECK(
            begin_retry(run, state, checkpoint, notice,
                        fmt::format("the frozen source's cameras or coordinate frame moved in {}",
                                    selected->path.filename().string())));
        continue;
      }
    }
    TZ_TRY(model,
           sfm::read_model_with_observation_policy(selected->path, sfm::ObservationPolicy::Strict));
    // The model is written before the completion flag is set and saved, so an interrupted write
    // leaves the stage to be run again.
    TZ_CHECK(model.first.write(authoritative(run)));
    state.reconstruction_complete = true;
    set_input_checkpoint(state, checkpoint);
    return run.save(state);
  }
}

// Equality is exact, parameters included: a frozen camera that was refined by the smallest amount
// no longer counts as the same.
bool same_camera(const sfm::ColmapCamera& a, const sfm::ColmapCamera& b) {
  return a.id == b.id && a.model_id == b.model_id && a.model == b.model && a.width == b.width &&
         a.height == b.height && a.params == b.params;
}

bool same_pose(const sfm::ModelImage& a, const sfm::ModelImage& b) {
  double dot = 0;
  for (size_t i = 0; i < 4; ++i) dot += a.qvec[i] * b.qvec[i];
  // q and -q are the same rotation, hence the absolute value. For unit quaternions the dot product
  // is the cosine of half the angle between them, so 1e-10 allows about 2.8e-5 radians. The
  // comparison is negated so that a NaN counts as a different pose.
  if (!(std::abs(1.0 - std::abs(dot)) <= 1e-10)) return false;
  // The tolerance grows with the first pose's coordinate and does not fall below 1e-8: for a
  // coordinate of 9 it is (9 + 1) * 1e-8 = 1e-7.
  for (size_t i = 0; i < 3; ++i)
    if (!(std::abs(a.tvec[i] - b.tvec[i]) <= (std::abs(a.tvec[i]) + 1.0) * 1e-8)) return false;
  return true;
}

// Unregistered sources and a moved frame are the same request to the plan; the difference between
// them stays in the callers' messages.
project::FallbackKind plan_kind(CollectionFallback kind) {
  return kind == CollectionFallback::Training ? project::FallbackKind::Training
                                              : project::FallbackKind::Reconstruction;
}

// The pointer refers into the state's own map, so it is valid just as long as that entry; null
// means that the stage has no manifest.
const project::ArtifactManifest* manifest(const project::PipelineStateFile& state,
                                          const std::string& stage) {
  const auto& entries = state.artifact_manifests.entries;
  const auto found = entries.find(stage);
  return found == entries.end() ? nullptr : &found->second;
}

// Whether the saved manifests prove that the prepared inputs led to this reconstruction.
bool reconstruction_chain_holds(const project::PipelineStateFile& state,
                                const InputCheckpoint& checkpoint) {
  const auto* prepared = manifest(state, "prepared");
  const auto* reconstruction = manifest(state, "reconstruction");
  // Signs of work beyond the bare reconstruction, such as a training dataset manifest, a finished
  // training or a reference image, make the proof fail, as does a manifest version other than 2.
  if (state.artifact_manifests.version != 2 || !checkpoint.prepared ||
      !state.reconstruction_complete || state.brush_complete || checkpoint.referenceImage ||
      manifest(state, "trainingDataset") || !prepared || !reconstruction)
    return false;
  // An imported reconstruction follows the prepared inputs directly, so a single link replaces the
  // chain through features and matching.
  if (checkpoint.importedReconstruction)
    return prepared->artifact_identity == reconstruction->upstream_identity;
  // Each stage must name the one before it as its upstream, from prepared through features and
  // matching to reconstruction. A stage regenerated under a new identity breaks the chain.
  const auto* features = manifest(state, "features");
  const auto* matching = manifest(state, "matching");
  return state.features_complete && state.matching_complete && features && matching &&
         prepared->artifact_identity == features->upstream_identity &&
         features->artifact_identity == matching->upstream_identity &&
         matching->artifact_identity == reconstruction->upstream_identity;
}

}  // namespace

// The stored plan wins over the recipe. A checkpoint that is absent or cannot be read is treated
// like one without a plan, so the recipe is asked next, and with neither the count is 0.
uint32_t mapper_attempt(const project::PipelineStateFile& state) {
  if (auto stored = input_checkpoint_of(state); stored && *stored && (*stored)->executionPlan)
    return (*stored)->executionPlan->fallback.reconstructionFallbacksUsed;
  if (state.reshoot && state.reshoot->recipe)
    return state.reshoot->recipe->reconstruction_fallbacks;
  return 0;
}

uint32_t trainer_attempt(const project::PipelineStateFile& state) {
  if (state.reshoot && state.reshoot->recipe) return state.reshoot->recipe->training_fallbacks;
  return 0;
}

// With no fallback used this is "sparse-attempt-0", and with a count of 1 "sparse-attempt-1", so
// the models of a retry do not mix with those of the refused pass.
stdfs::path sparse_attempt(const project::ProjectPaths& paths,
                           const project::PipelineStateFile& state) {
  return paths.colmap / fmt::format("sparse-attempt-{}", mapper_attempt(state));
}

// Looks in the folder of the current trainer attempt, so output from before a training fallback is
// not offered again.
std::optional<stdfs::path> collection_candidate(const project::ProjectPaths& paths,
                                                const project::PipelineStateFile& state) {
  return video_road::reusable_brush_candidate(
      paths.brush / fmt::format("collection-training-{}", trainer_attempt(state)));
}

Result<bool> collection_mapper(const StageRun& run, const std::optional<stdfs::path>& base_model,
                               const InputCheckpoint& checkpoint,
                               const project::PipelineStateFile& state) {
  run.set_source(std::nullopt);
  const std::vector<std::string> names = all_names(checkpoint);
  // The names come from state.json: each must stay a plain name inside the image folders.
  for (const std::string& name : names)
    if (!sfm::is_safe_image_name(name))
      return fail_message(fmt::format("Unsafe prepared image name: {}", name));
  // Of the routes at the end of this function, just the re-shoot one is handed this list.
  const stdfs::path image_list = run.paths.colmap / "mapper-images.txt";
  TZ_CHECK(write_image_list(image_list, names));
  // The job holds its own copies of the folder, the names and a child cancel token, and refers to
  // no local variable here. It inspects `frames`, while the mapper reads `colmap_frames`.
  TZ_TRY(transparent, presets::await_blocking(
                          kMapperTransparencyJob,
                          [frames = run.paths.frames, names, cancel = run.run.cancel.child()] {
                            return has_transparency(frames, names, cancel);
                          },
                          presets::failure_message()));
  const stdfs::path attempt = sparse_attempt(run.paths, state);
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is moved aside too. The random
  // suffix gives each set-aside folder its own name, and models of an earlier run cannot be picked
  // as the result of this pass.
  if (stdfs::symlink_status(attempt, ec).type() != stdfs::file_type::not_found && !ec) {
    stdfs::rename(attempt, stdfs::path(attempt.string() + ".previous-" + crypto::uuid_v4()), ec);
    if (ec) return fail(Error::io_errno(ec.value()));
  }
  run.run.stage(PipelineStage::Reconstructing, "正在还原拍摄场景", 0.0);

  bool erp = false;
  for (const SourceCheckpoint& source : checkpoint.sources)
    erp = erp || source.projection == media::VideoProjection::Equirectangular;
  // The plan's own flag counts as well, for a checkpoint in which no source carries that
  // projection.
  if (!erp && checkpoint.executionPlan) erp = checkpoint.executionPlan->sourceHasErp;

  engines::MapInputs in;
  in.log_path = run.colmap_log();
  in.colmap = run.run.engines.colmap;
  in.database = run.database();
  in.image_folder = run.paths.colmap_frames;
  in.output_folder = attempt;
  in.on_update = run.observer(PipelineStage::Reconstructing, names.size());
  // In COLMAP this option makes triangulation skip tracks seen in just two images; it is turned on
  // when transparency was found.
  in.tri_ignore_two_view_tracks = transparent;
  if (run.colmap_on_gpu()) in.gpu_index = run.gpu_index();
  in.optimization_enabled = state.planner_enabled;

  const bool cross_source = checkpoint.executionPlan && checkpoint.executionPlan->matching ==
                                                            project::MatchPlan::ReshootCrossSource;
  // Equirectangular or cross-source material takes the re-shoot mapper, with or without a base
  // model. Other material starts from the base model if there is one, and is mapped from nothing
  // if not.
  if (erp || cross_source) {
    engines::ReshootMapInputs reshoot;
    // `in` is moved from here and must not be read again in this branch; the other two branches
    // still use it whole.
    reshoot.base = std::move(in);
    reshoot.input_model = base_model;
    reshoot.image_list = image_list;
    // The base model's cameras are listed as constant because `collection_coordinates_match` later
    // accepts no change in them.
    if (base_model) {
      const stdfs::path fixed = run.paths.colmap / "fixed-cameras.txt";
      TZ_CHECK(write_model_camera_ids(*base_model, fixed));
      reshoot.constant_camera_list = fixed;
    }
    reshoot.panorama_init = erp;
    reshoot.panorama_cameras = erp;
    reshoot.saved_ba_policy = state.ba_policy_version;
    reshoot.fresh_route = !base_model;
    TZ_CHECK(engines::map_reshoot(reshoot, *run.run.processes));
  } else if (base_model) {
    TZ_CHECK(engines::map_from_existing(in, *base_model, *run.run.processes));
  } else {
    TZ_CHECK(engines::map(in, *run.run.processes));
  }
  // The state is read-only here, so the caller has to record the flag.
  return transparent;
}

// The test runs one way: the candidate may hold further cameras and images. A model that cannot be
// read is an error and not a mismatch, so it does not set off a fallback.
Result<bool> collection_coordinates_match(const stdfs::path& base, const stdfs::path& candidate) {
  TZ_TRY(a, sfm::read_model_with_observation_policy(base, sfm::ObservationPolicy::Strict));
  TZ_TRY(b, sfm::read_model_with_observation_policy(candidate, sfm::ObservationPolicy::Strict));
  for (const auto& camera : a.first.cameras) {
    bool found = false;
    for (const auto& other : b.first.cameras) found = found || same_camera(camera, other);
    if (!found) return false;
  }
  for (const auto& image : a.first.images) {
    // Images are paired by id, and each base image scans the whole candidate: 500 base images
    // against 800 make 400,000 id comparisons.
    const sfm::ModelImage* match = nullptr;
    for (const auto& other : b.first.images)
      if (other.id == image.id) match = &other;
    if (!match || match->camera_id != image.camera_id || match->name != image.name ||
        !same_pose(image, *match))
      return false;
  }
  return true;
}

bool apply_collection_fallback(project::PipelineStateFile& state, CollectionFallback kind) {
  auto stored = input_checkpoint_of(state);
  if (!stored || !*stored || !state.reshoot) return false;
  // Plan and recipe are changed as copies and put back together once the fallback is granted, so a
  // refusal leaves the state as it was. Nothing is saved to disk here.
  InputCheckpoint inputs = std::move(**stored);
  std::optional<project::ReshootRecipe> recipe = state.reshoot->recipe;
  if (!project::apply_execution_plan_fallback(inputs.executionPlan, recipe, plan_kind(kind)))
    return false;
  state.reshoot->recipe = std::move(recipe);
  set_input_checkpoint(state, inputs);
  return true;
}

void prepare_collection_reconstruction_retry(project::PipelineStateFile& state,
                                             InputCheckpoint& checkpoint) {
  // `features_complete` and `matching_complete` stay untouched, so the retry maps again from the
  // matches already in the database.
  state.reconstruction_complete = false;
  state.brush_complete = false;
  state.validated_output.reset();
  state.gps.reset();
  state.stage = PipelineStage::Reconstructing;
  checkpoint.referenceImage.reset();
  checkpoint.sourceAdoption.clear();
  checkpoint.unused.clear();
  set_input_checkpoint(state, checkpoint);
}

Status run_collection_mapping(const StageRun& run, project::PipelineStateFile& state,
                              InputCheckpoint& checkpoint) {
  // The first mapping shows the fallback notice to the user; the reconciliation passes false and
  // leaves it to the log and the runner's callback.
  return map_until_accepted(run, state, checkpoint, kReshootNotRegistered, true);
}

Status run_collection_mapping_stage(const StageRun& run, project::PipelineStateFile& state,
                                    InputCheckpoint& checkpoint) {
  if (state.reconstruction_complete) return {};
  state.stage = PipelineStage::Reconstructing;
  return run_collection_mapping(run, state, checkpoint);
}

Status reconcile_collection_reconstruction(const StageRun& run, project::PipelineStateFile& state,
                                           InputCheckpoint& checkpoint, presets::Quality quality) {
  if (checkpoint.importedReconstruction) return {};
  // Each round judges the authoritative model afresh. `expandedMatching` limits the widening to
  // one, and a further round needs a fallback that is still granted.
  while (true) {
    TZ_CHECK(run.check_cancelled());
    TZ_TRY(registered_images, sfm::read_registered_images(authoritative(run)));
    std::unordered_set<std::string> registered;
    for (const auto& image : registered_images) registered.insert(image.name);
    // Both count sources, not images, and one registered image is enough for a source to have
    // joined. With three new sources, one of them without a registered image, `fresh` is 3 and
    // `unregistered` is 1.
    size_t fresh = 0, unregistered = 0;
    for (const SourceCheckpoint& source : checkpoint.sources) {
      if (source.id == kReshootSourceId || source.names.empty()) continue;
      ++fresh;
      bool any = false;
      for (const std::string& name : source.names) any = any || registered.contains(name);
      if (!any) ++unregistered;
    }

    // One missing source is enough to widen the matching, even when others joined. The cleared
    // flags are saved first, so an interruption during matching does not leave a state that calls
    // the old matches and model complete.
    if (unregistered > 0 && !checkpoint.expandedMatching) {
      state.matching_complete = false;
      state.reconstruction_complete = false;
      state.brush_complete = false;
      state.validated_output.reset();
      state.gps.reset();
      state.stage = PipelineStage::Matching;
      set_input_checkpoint(state, checkpoint);
      TZ_CHECK(run.save(state));
      TZ_CHECK(run_collection_matching(run, checkpoint, quality, true));
      // Set after the matching succeeded and saved together with `matching_complete`, so a resumed
      // run goes on to the mapper and does not widen a second time.
      checkpoint.expandedMatching = true;
      state.matching_complete = true;
      state.stage = PipelineStage::Reconstructing;
      set_input_checkpoint(state, checkpoint);
      TZ_CHECK(run.save(state));
      TZ_CHECK(map_until_accepted(run, state, checkpoint, kFrozenFrameChanged, false));
      continue;
    }
    // This is also the way out when the collection has no new source at all, as both counts are
    // then 0.
    if (unregistered == 0) return {};
    const bool none_joined = unregistered == fresh;
    bool ask_fallback = false;
    // Without a plan, a partial join is accepted, and so is a total miss when there is no recipe
    // to change. With a plan, a total miss asks for a fallback if some new source is required;
    // otherwise the result stands where partial success is allowed. What remains fails without a
    // fallback, such as one of three sources missing when partial success is not allowed.
    if (!checkpoint.executionPlan) {
      if (!none_joined || !state.reshoot || !state.reshoot->recipe) return {};
      ask_fallback = true;
    } else if (none_joined && checkpoint.executionPlan->success.requireAnyNewSource) {
      ask_fallback = true;
    } else if (checkpoint.executionPlan->success.allowPartialNewSources) {
      return {};
    }
    if (!ask_fallback || !apply_collection_fallback(state, CollectionFallback::Unregistered))
      return fail_message(std::string(kNewSourcesNotJoined));
    TZ_CHECK(
        begin_retry(run, state, checkpoint, false,
                    fmt::format("{} of {} new images were not registered", unregistered, fresh)));
    TZ_CHECK(map_until_accepted(run, state, checkpoint, kFrozenFrameChanged, false));
  }
}

Status bind_collection_training_recipe(project::PipelineStateFile& state,
                                       const std::string& identity, bool force) {
  auto& training = state.brush_training;
  if (!training.resolved) return {};
  if (training.dataset_identity == identity) return {};
  // Checked before `force`, so a pending retry cache refuses the new identity in either case.
  if (!state.retry_cache_pending.empty()) return fail_message(std::string(kRecipeIncompatible));
  if (force) {
    training.dataset_identity = identity;
    return {};
  }
  TZ_TRY(stored, input_checkpoint_of(state));
  // Without `force`, the new identity is accepted when the saved manifests link the prepared
  // inputs to this reconstruction. The state changes in memory, and saving it is left to the
  // caller.
  if (stored && reconstruction_chain_holds(state, *stored)) {
    training.dataset_identity = identity;
    return {};
  }
  return fail_message(std::string(kRecipeIncompatible));
}

}  // namespace tz::pipeline::collection
