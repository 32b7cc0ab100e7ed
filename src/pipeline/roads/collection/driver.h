#pragma once
// The executor of a multi-source work order (run_inputs_with_reconstruction): it takes the input
// checkpoint and the generation policy from the state, settles the execution plan, and then runs
// dispatcher passes until a stage publishes the model. Every pass takes its decision from the
// persisted flags and records alone, in this order: reuse of a completed trained candidate,
// source preparation, focal preflight and features, matching, mapping, and finally joint bridge,
// reconciliation, GPS and the training tail. So a resumed run continues at the first unfinished
// stage, and takes the same decisions as the first run did.
#include <optional>

#include "core/errors/error.h"
#include "pipeline/publication/result.h"
#include "pipeline/roads/collection/context.h"
#include "pipeline/roads/collection/stages_table.h"
#include "pipeline/run/runner.h"
#include "pipeline/run/work_order/work_order.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kMissingInputCheckpoint = "Missing input checkpoint";
inline constexpr std::string_view kMissingPolicy =
    "Missing saved generation policy for the shared work order";
inline constexpr std::string_view kMissingRecipe = "Missing reshoot recipe";

Result<PipelineResult> run_inputs_with_reconstruction(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
    project::PipelineStateFile state, const EngineVerification& verification,
    const std::optional<ValidatedReconstruction>& validated, const CollectionStages& stages);

// The material-inputs road of the work-order dispatcher over `stages` (no validated model).
RoadFn collection_road(CollectionStages stages);

}  // namespace tz::pipeline::collection
