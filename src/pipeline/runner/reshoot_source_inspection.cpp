/*
 * Forwards a source's inspection to the reshoot_source function of the same name, with services
 * built afresh from the runner on each call.
 */
#include "pipeline/runner/reshoot_source_inspection.h"

#include "pipeline/runner/work_order/reshoot_roads.h"

namespace tz::pipeline {

Result<reshoot_source::ReshootSourceInfo> inspect_reshoot_source_v2(const PipelineRunner& runner,
                                                                    const project::Uuid& source) {
  return reshoot_source::inspect_reshoot_source_v2(source, reshoot_inspection_services(runner));
}

}  // namespace tz::pipeline
