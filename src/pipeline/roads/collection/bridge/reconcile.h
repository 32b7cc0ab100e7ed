#pragma once
// The resume step of the joint bridge as the work-order dispatcher calls it: an adoption left
// pending by an interrupted run is re-validated and finished (see adoption.h). This header
// stays free of the input checkpoint's types so that the dispatcher's side can include it.
#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline {
class PipelineRunner;
}

namespace tz::pipeline::joint_bridge {

// True when a pending adoption was completed (the state then holds the published checkpoint
// and status "completed", and is written); false when there was nothing to complete.
Result<bool> reconcile_collection_bridge(const CancellationToken& cancel,
                                         const project::ProjectManager& manager,
                                         const project::ProjectPaths& paths,
                                         project::PipelineStateFile& state);

// The same as the dispatcher's state step (WorkOrderRoads::reconcile_collection_bridge), with the
// runner's cancellation token; a completed adoption puts its telemetry back into the runner's
// planner metrics.
Status reconcile_collection_bridge_step(PipelineRunner& runner,
                                        const project::ProjectManager& manager,
                                        const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state);

}  // namespace tz::pipeline::joint_bridge
