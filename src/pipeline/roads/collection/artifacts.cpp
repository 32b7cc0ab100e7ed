/*
 * Puts the collection's current inputs into the state first, so that the recorder sees them when
 * it captures the stages.
 */
#include "pipeline/roads/collection/artifacts.h"

#include "pipeline/run/training_steps.h"

namespace tz::pipeline::collection {

Status record_collection_artifacts(CollectionContext& context) {
  set_input_checkpoint(context.state, context.inputs);
  return pipeline::record_collection_artifacts(context.runner, context.paths, context.state);
}

}  // namespace tz::pipeline::collection
