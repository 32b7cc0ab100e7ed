#pragma once
// The program's roads table: the video road, the multi-source road with its joint bridge, the
// re-shoot roads with their migration, and the recoveries the dispatcher runs before any of them
// (the legacy bridge, the joint bridge, prepared frames, continuation). Whoever starts a run hands
// this table to its runner (`PipelineRunner::with_work_order_roads`); a runner without one has
// no road to take.
#include <memory>

#include "pipeline/run/work_order/work_order.h"

namespace tz::pipeline {

std::shared_ptr<const WorkOrderRoads> default_work_order_roads();

}  // namespace tz::pipeline
