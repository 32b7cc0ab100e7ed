#pragma once
// The stages of a multi-source run, as a table of callables the driver calls in its fixed order.
// Each stage sets the flag or record in the state that says it has finished and writes state.json
// (CollectionContext::write_state) before it returns; the driver decides the next stage from
// those records alone, so a resumed run continues at the first unfinished stage.
//
// default_collection_stages() fills the stages this program has: source preparation, the artifact
// manifests, the focal preflight, the SfM stages and the training tail of stages/; the others
// (the re-shoot snapshot and frozen source, the joint bridge) are left to their own subsystems. A
// stage the driver reaches while its slot is empty fails the run with "Collection stage is not
// available: {name}".
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/errors/error.h"
#include "pipeline/publication/result.h"
#include "pipeline/roads/collection/context.h"

namespace tz::pipeline::collection {

using StageFn = std::function<Status(CollectionContext&)>;
using FinishFn = std::function<Result<PipelineResult>(CollectionContext&)>;

struct CollectionStages {
  // ---- source preparation ----
  // Creates or reuses the read-only snapshot of a re-shoot's source project and sets
  // context.frozen_source.
  StageFn ensure_reshoot_snapshot;
  // Builds the execution plan of a re-shoot from the state's recipe and the snapshot model, when
  // the checkpoint has none yet.
  StageFn build_reshoot_plan;
  // A "colmap" request: copies the imported model's images, writes the authoritative model and
  // sets importedReconstruction, reconstructionComplete and the imported execution plan.
  StageFn prepare_imported_model;
  // A re-shoot's frozen source ("__source"), before every material.
  StageFn prepare_frozen_source;
  // Every material of a "materials" request, in request order.
  StageFn prepare_materials;
  // The stage artifact manifests of the collection (empty: nothing is recorded).
  StageFn record_artifacts;

  // ---- reconstruction ----
  StageFn focal_preflight;         // sets the checkpoint's focal records (focal.h)
  StageFn features;                // sets featuresComplete
  StageFn matching;                // sets matchingComplete
  StageFn mapping;                 // sets reconstructionComplete
  StageFn bridge;                  // the joint bridge attempt
  StageFn reconcile_after_bridge;  // the authoritative model after the bridge
  StageFn gps;                     // GPS alignment

  // ---- training and publication ----
  // Connection-model record, input dataset, initialisation, splat budget, training, publication.
  FinishFn train_and_publish;
  // A completed, still valid trained model of this project (asked only when brushComplete).
  std::function<Result<std::optional<stdfs::path>>(CollectionContext&)> completed_candidate;
  // Publishes a completed candidate again without training.
  std::function<Result<PipelineResult>(CollectionContext&, const stdfs::path& candidate)>
      publish_candidate;
};

// The refusal of a stage whose slot is empty.
Error missing_stage(std::string_view name);

// The stages built here, every other slot empty.
CollectionStages default_collection_stages();

}  // namespace tz::pipeline::collection
