#pragma once
// The trainer side of a collection run, between the validated sparse model and the candidate:
// the re-shoot connection model, the training dataset (work/brush/dataset, its identity bound to
// the saved trainer recipe), the trainer's initialisation (the sparse points, or the warm start
// from a re-shoot source's frozen Gaussian model, through the dataset's initialisation receipt),
// the resolution plan, the fine splat budget and the trainer preset, the runtime estimate, and one
// trained attempt with its out-of-memory retry into the attempt's training folder. Every decision
// that a resumed run must find again is written to state.json before the trainer starts.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/errors/error.h"
#include "pipeline/roads/collection/context.h"
#include "pipeline/roads/collection/stages/run.h"
#include "pipeline/training/brush_initialization/contract.h"
#include "pipeline/training/input_dataset.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kWarmStartMismatch =
    "Warm reshoot initialization no longer matches its immutable snapshot";
inline constexpr std::string_view kInitializationChanged = "Initialization snapshot changed";
inline constexpr std::string_view kSplatBudgetTooSmall =
    "Saved Splat budget cannot contain the validated initialization without discarding points";

// The connection model (once per run), then the dataset of `reconstruction`, its identity bound
// to the saved recipe (`force`: this run prepared the sources or mapped), "referenceImage" and
// stage "trainingSplats" recorded.
Result<Dataset> prepare_collection_dataset(CollectionContext& context, const StageRun& run,
                                           const ValidatedReconstruction& reconstruction,
                                           bool force);

// The warm start of a re-shoot whose plan seeds training from the frozen source's Gaussian
// model: the model the plan names must still be the one the recipe recorded; it is copied (or
// moved into the GPS frame) into a staging file, checked again and installed as the dataset's
// "init.ply" (an equal one already there is kept). The contract the trainer starts from.
Result<InitializationContract> prepare_collection_warm_start(CollectionContext& context,
                                                             const Dataset& dataset);

// One trained attempt into `folder`: initialisation, presets and budget, the estimate, the
// trainer run with its out-of-memory retry. The candidate PLY.
Result<stdfs::path> train_collection_attempt(CollectionContext& context, const Dataset& dataset,
                                             const ValidatedReconstruction& reconstruction,
                                             const stdfs::path& folder,
                                             project::PipelineStateFile& state);

}  // namespace tz::pipeline::collection
