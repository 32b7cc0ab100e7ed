#pragma once
// The artifact manifests of a collection: after each stage that finishes work, the stages the
// state says are complete are captured through the run's artifact recorder (on the blocking
// pool, reusing what is unchanged since the last capture) and the state's "artifactManifests"
// replaced by the result. Only the in-memory state changes; the stage writes state.json next.
#include "core/errors/error.h"
#include "pipeline/roads/collection/context.h"

namespace tz::pipeline::collection {

Status record_collection_artifacts(CollectionContext& context);

}  // namespace tz::pipeline::collection
