#include "pipeline/roads/collection/driver.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "pipeline/materials/access/invocation_access.h"

namespace tz::pipeline::collection {

namespace {

using project::PipelineStage;

Status run_stage(const StageFn& fn, std::string_view name, CollectionContext& ctx) {
  if (!fn) return fail(missing_stage(name));
  TZ_CHECK(ctx.check_cancelled());
  return fn(ctx);
}

// A stage that returned without recording its completion would make the next pass run it again
// for ever; the run stops instead.
Status require_recorded(bool flag, std::string_view name) {
  if (flag) return {};
  return fail_message(fmt::format("Collection stage did not record its completion: {}", name));
}

bool has_frozen_source(const InputCheckpoint& inputs) {
  return std::any_of(inputs.sources.begin(), inputs.sources.end(),
                     [](const SourceCheckpoint& s) { return s.id == kFrozenSourceId; });
}

// The materials whose files are no longer the ones confirmed (a folder that can no longer be
// listed within itself counts as changed).
std::vector<std::string> changed_materials(const CollectionContext& ctx) {
  std::vector<std::string> changed;
  for (const auto& m : ctx.inputs.request.items) {
    if (!m.identity) continue;
    auto now = m.source.identity();
    if (!now || *now != *m.identity) changed.push_back(m.id);
  }
  return changed;
}

// The request's access first, then its identities: a path the run may not read is refused as
// such, even when its material has also changed.
Status authorize_request(const CollectionContext& ctx) {
  TZ_TRY(paths, ctx.inputs.request.authorized_paths());
  InputsAccessRequest access;
  access.read_paths = std::move(paths);
  TZ_CHECK(ctx.runner.authorize_external_inputs(access));
  if (ctx.inputs.request.mode == GenerationInputs::Mode::Materials) {
    if (auto changed = changed_materials(ctx); !changed.empty())
      return fail(material_changed(changed.front()));
  }
  return ctx.inputs.request.check_identities();
}

// The frame summary of the prepared sources and, in a re-shoot, the counts of old and new images.
void record_frame_counts(CollectionContext& ctx) {
  uint64_t total = 0, frozen = 0;
  std::vector<media::PanoramaFrameRecord> panoramas;
  for (const auto& s : ctx.inputs.sources) {
    total += s.names.size();
    if (s.id == kFrozenSourceId) frozen += s.names.size();
    panoramas.insert(panoramas.end(), s.panoramaRecords.begin(), s.panoramaRecords.end());
  }
  project::FrameState frames;
  frames.extracted_frames = total;
  frames.initial_extracted_frames = total;
  // The prepared images follow the current COLMAP input layout (dedicated copies in
  // work/colmap_frames); without the version the project could never serve as a re-shoot source
  // and its frame record would read as an older preparation format.
  frames.colmap_input_version = project::kColmapInputVersion;
  ctx.state.frames = frames;
  if (!ctx.state.reshoot) return;
  auto& reshoot = *ctx.state.reshoot;
  reshoot.source_image_count = frozen;
  reshoot.reshoot_frame_count = total - frozen;
  reshoot.colmap_input_version = 2;
  reshoot.source_snapshot_complete = true;
  reshoot.supplemental_frames_complete = true;
  if (ctx.metadata.reshoot) {
    ctx.metadata.reshoot->source_image_count = frozen;
    ctx.metadata.reshoot->reshoot_frame_count = total - frozen;
  }
  if (reshoot.recipe) {
    reshoot.recipe->new_names = ctx.inputs.new_capture_names();
    reshoot.recipe->panorama_frames = std::move(panoramas);
  }
}

// The run's two shared flags for this pass: the panorama substage code is on when a prepared
// source is a 360° one (or, before any is prepared, when the plan says the source model is), and
// the image-set names are used when no prepared source is a video.
void set_input_flags(const CollectionContext& ctx) {
  const auto& sources = ctx.inputs.sources;
  bool panorama = std::any_of(sources.begin(), sources.end(), [](const SourceCheckpoint& s) {
    return s.projection == media::VideoProjection::Equirectangular;
  });
  if (!panorama && ctx.inputs.executionPlan) panorama = ctx.inputs.executionPlan->sourceHasErp;
  const bool images_only =
      std::none_of(sources.begin(), sources.end(),
                   [](const SourceCheckpoint& s) { return s.video.has_value(); });
  ctx.runner.events().set_substage_code(panorama ? 1 : 0);
  ctx.runner.events().set_panorama_images(images_only);
}

// Removes what this project prepared from the material `id`: its images, COLMAP copies and masks
// (names of the project's own prefix) and its checkpoint.
void discard_source(CollectionContext& ctx, const std::string& id) {
  for (const auto& s : ctx.inputs.sources) {
    if (s.id != id) continue;
    for (const auto& name : s.names)
      for (const auto& made : {ctx.paths.frames / name, ctx.paths.colmap_frames / name,
                               ctx.paths.masks / (name + ".png")})
        ::unlink(made.c_str());
  }
  std::erase_if(ctx.inputs.sources, [&](const SourceCheckpoint& s) { return s.id == id; });
}

// After preparation every material must still be the one confirmed. One that is not is refused
// by its id, and nothing prepared from it stays in the project (what was prepared came from the
// files the run opened, but the material is no longer the confirmed one).
Status confirm_prepared_materials(CollectionContext& ctx) {
  if (ctx.inputs.request.mode == GenerationInputs::Mode::Colmap)
    return ctx.inputs.request.check_identities();
  const std::vector<std::string> changed = changed_materials(ctx);
  if (changed.empty()) return {};
  for (const auto& id : changed) discard_source(ctx, id);
  if (auto saved = ctx.write_state(); !saved) return saved;
  return fail(material_changed(changed.front()));
}

Status prepare_sources(CollectionContext& ctx, const CollectionStages& stages) {
  TZ_CHECK(authorize_request(ctx));
  ctx.stage(PipelineStage::ExtractingFrames, std::string(kPreparingImages), 0.0f);
  const bool colmap = ctx.inputs.request.mode == GenerationInputs::Mode::Colmap;
  if (colmap) {
    TZ_CHECK(run_stage(stages.prepare_imported_model, "prepare_imported_model", ctx));
  } else {
    if (ctx.reshoot_project() && !has_frozen_source(ctx.inputs)) {
      TZ_CHECK(run_stage(stages.prepare_frozen_source, "prepare_frozen_source", ctx));
    }
    TZ_CHECK(run_stage(stages.prepare_materials, "prepare_materials", ctx));
  }
  TZ_CHECK(confirm_prepared_materials(ctx));
  ctx.inputs.prepared = true;
  if (!colmap) ctx.inputs.reshootEligible = true;
  ctx.inputs.recoverySources.clear();
  record_frame_counts(ctx);
  if (stages.record_artifacts) TZ_CHECK(stages.record_artifacts(ctx));
  TZ_CHECK(ctx.write_state());
  if (ctx.metadata.reshoot) TZ_CHECK(ctx.write_metadata());
  return {};
}

Result<PipelineResult> finish(CollectionContext& ctx, const CollectionStages& stages) {
  if (!stages.train_and_publish) return fail(missing_stage("train_and_publish"));
  TZ_CHECK(ctx.check_cancelled());
  return stages.train_and_publish(ctx);
}

}  // namespace

Result<PipelineResult> run_inputs_with_reconstruction(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
    project::PipelineStateFile state, const EngineVerification& verification,
    const std::optional<ValidatedReconstruction>& validated, const CollectionStages& stages) {
  TZ_TRY(stored, input_checkpoint_of(state));
  if (!stored) return fail_message(std::string(kMissingInputCheckpoint));
  if (!state.generation_policy) return fail_message(std::string(kMissingPolicy));
  InputCheckpoint inputs = std::move(*stored);
  CollectionContext ctx = CollectionContext::begin(runner, manager, paths, metadata, state, inputs,
                                                   verification, validated);

  // Entry: the execution plan of this run.
  if (!ctx.reshoot_project()) {
    if (!inputs.executionPlan) inputs.executionPlan = project::ExecutionPlan::ordinary();
  } else {
    TZ_CHECK(run_stage(stages.ensure_reshoot_snapshot, "ensure_reshoot_snapshot", ctx));
    if (!inputs.executionPlan) {
      if (!state.reshoot || !state.reshoot->recipe)
        return fail_message(std::string(kMissingRecipe));
      TZ_CHECK(run_stage(stages.build_reshoot_plan, "build_reshoot_plan", ctx));
      if (!inputs.executionPlan) return fail(missing_stage("build_reshoot_plan"));
      TZ_CHECK(ctx.write_state());
      TZ_CHECK(ctx.write_metadata());
    }
  }

  for (;;) {
    ctx.cancel = runner.child_token();
    if (ctx.cancel.cancelled()) return fail(Error::cancelled());
    ctx.image_names.clear();
    for (const auto& s : inputs.sources)
      ctx.image_names.insert(ctx.image_names.end(), s.names.begin(), s.names.end());

    if (state.brush_complete) {
      if (!stages.completed_candidate) return fail(missing_stage("completed_candidate"));
      TZ_TRY(candidate, stages.completed_candidate(ctx));
      if (candidate) {
        if (!stages.publish_candidate) return fail(missing_stage("publish_candidate"));
        return stages.publish_candidate(ctx, *candidate);
      }
    }
    runner.events().source(std::nullopt);
    set_input_flags(ctx);

    const bool imported =
        inputs.importedReconstruction || inputs.request.mode == GenerationInputs::Mode::Colmap;
    if (!inputs.prepared || (imported && !state.reconstruction_complete)) {
      TZ_CHECK(prepare_sources(ctx, stages));
      ctx.rebuilt_inputs = true;
      continue;
    }
    if (!imported && !state.features_complete) {
      TZ_CHECK(run_stage(stages.focal_preflight, "focal_preflight", ctx));
      TZ_CHECK(run_stage(stages.features, "features", ctx));
      TZ_CHECK(require_recorded(state.features_complete, "features"));
      continue;
    }
    if (!imported && !state.matching_complete) {
      TZ_CHECK(run_stage(stages.matching, "matching", ctx));
      TZ_CHECK(require_recorded(state.matching_complete, "matching"));
      continue;
    }
    if (!imported && !state.reconstruction_complete) {
      TZ_CHECK(run_stage(stages.mapping, "mapping", ctx));
      TZ_CHECK(require_recorded(state.reconstruction_complete, "mapping"));
      ctx.rebuilt_inputs = true;
      continue;
    }
    if (validated) return finish(ctx, stages);
    if (!imported) {
      if (!inputs.executionPlan) return fail_message("Collection execution plan is missing");
      const auto& bridge = inputs.executionPlan->bridge;
      if (bridge.enabled && bridge.maxJointRounds > 0) {
        TZ_CHECK(run_stage(stages.bridge, "bridge", ctx));
      }
      TZ_CHECK(run_stage(stages.reconcile_after_bridge, "reconcile_after_bridge", ctx));
      // Reconciliation may send the run back (a retry of the reconstruction clears the flags).
      if (!state.matching_complete || !state.reconstruction_complete) continue;
    }
    TZ_CHECK(run_stage(stages.gps, "gps", ctx));
    if (!state.reconstruction_complete) continue;
    return finish(ctx, stages);
  }
}

RoadFn collection_road(CollectionStages stages) {
  return [stages = std::move(stages)](
             PipelineRunner& runner, const project::ProjectManager& manager,
             const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
             project::PipelineStateFile state, const EngineVerification& verification) {
    return run_inputs_with_reconstruction(runner, manager, paths, metadata, std::move(state),
                                          verification, std::nullopt, stages);
  };
}

}  // namespace tz::pipeline::collection
