#pragma once
// The joint bridge stage of a collection. After mapping, a video source that registered too few
// of its frames gets bridge frames planned between its registered frames; one attempt
// (attempt.h) registers them into a private copy of the collection in work/joint-bridge, and a
// result that registers at least as many images is published into the working set
// (publication.h). Any other outcome, a failed attempt included, goes back to the initial model:
// the run continues with it and the user is told why, so that a resumed run does not fail on the
// same attempt again. Only a cancelled attempt is left "running", to be attempted again with the
// same frames.
//
// The stage is re-entrant: a publication left pending by an interrupted run is finished first,
// a planning is saved before any file of an attempt is produced, and a left-over bridge folder is
// moved aside through the retry cache before the next attempt.
#include <string_view>

#include "core/errors/error.h"
#include "pipeline/roads/collection/context.h"
#include "pipeline/roads/collection/stages_table.h"

namespace tz::pipeline::joint_bridge {

// "Bridge Backfill 未采用，继续使用初始模型：" followed by the reason.
inline constexpr std::string_view kNotAdopted = "Bridge Backfill 未采用，继续使用初始模型：";
inline constexpr std::string_view kInitialModelChanged =
    "Bridge initial model changed during the attempt";

// The stage over the collection's context; `record_artifacts` records the stage manifests into
// the state before it is written (empty: nothing is recorded).
Status collection_bridge(collection::CollectionContext& context,
                         const collection::StageFn& record_artifacts);

// The stage as a slot of the collection's stage table.
collection::StageFn collection_bridge_stage(collection::StageFn record_artifacts);

}  // namespace tz::pipeline::joint_bridge
