#pragma once
// The saved training tail: a training that an earlier run of the project prepared (the dataset
// in work/brush/dataset and the resolved trainer preset recorded in state.json) but did not
// finish is continued instead of being prepared again. What lies on disk must still be exactly
// what that run prepared (the dataset against the sparse model, and for a warm re-shoot its
// initialisation against the recorded digest, the source's published model and the recorded
// georeference); any doubt ends the run with the refusal of `unrestorable` and leaves the project
// and its earlier results untouched.
#include <optional>

#include "core/errors/error.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/road_run/context.h"
#include "pipeline/run/runner.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

// The training of the state was prepared and not finished: a resolved preset, no input
// checkpoint, no complete trainer output.
bool saved_training_pending(const project::PipelineStateFile& state);

// None: not applicable (the state holds no saved training). The trainer runs as every training
// of `runner` does, with its out-of-memory retry.
Result<std::optional<PipelineResult>> saved_legacy_training_tail(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
    const stdfs::path& model, project::PipelineStateFile state);

}  // namespace tz::pipeline::video_road
