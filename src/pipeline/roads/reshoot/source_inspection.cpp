/*
 * Inspects a re-shoot source by building the runner's inspection services for this one call and
 * passing them on with the project's id.
 */
#include "pipeline/roads/reshoot/source_inspection.h"

#include "pipeline/roads/reshoot/services.h"

namespace tz::pipeline {

Result<reshoot_source::ReshootSourceInfo> inspect_reshoot_source_v2(const PipelineRunner& runner,
                                                                    const project::Uuid& source) {
  return reshoot_source::inspect_reshoot_source_v2(source, reshoot_inspection_services(runner));
}

}  // namespace tz::pipeline
