#pragma once
// The re-shoot stages of a collection. At the run's entry the read-only snapshot of the source
// project ("work/reshoot-snapshot-v3") is created or re-verified and bound to the project's
// records; the execution plan of the re-shoot is built from the recipe and the snapshot's model;
// and before every material the frozen source "__source" is copied unchanged out of the
// snapshot: its model and database become the collection's base model and base database, its
// images keep their snapshot names.
#include <cstdint>
#include <string_view>

#include "core/errors/error.h"
#include "pipeline/roads/collection/context.h"
#include "project/checkpoints/execution_plan.h"

namespace tz::pipeline::collection {

// "正在准备原项目文件": the activity of copying the frozen source.
inline constexpr std::string_view kPreparingSourceFiles = "正在准备原项目文件";

// The ensure_reshoot_snapshot stage: sets ctx.frozen_source.
Status ensure_collection_reshoot_snapshot(CollectionContext& ctx);
// The build_reshoot_plan stage: the checkpoint's plan from the state's recipe.
Status build_collection_reshoot_plan(CollectionContext& ctx);
// The prepare_frozen_source stage.
Status prepare_frozen_source(CollectionContext& ctx);

// The seed model of a re-shoot plan: the project's bound snapshot's sparse model, its digest and
// coordinate frame, its camera ids and registered image ids as fixed, and its panorama flag.
Result<project::SnapshotModel> reshoot_seed_model(const project::ProjectPaths& paths,
                                                  const project::PipelineStateFile& state);

// The source frame index of a frozen image without a saved record: the number of a "frame_"
// stem ("frame_000123.jpg" is 123, a "+" before the digits allowed), else its position.
uint64_t frozen_frame_index(std::string_view name, uint64_t position);

}  // namespace tz::pipeline::collection
