#pragma once
// Which image folder of a finished source project its COLMAP database and sparse model were built
// from, proven against the source's records before anything of the source is reused: the
// dedicated COLMAP copies in work/colmap_frames of a current project (checked against its saved
// preparation), or for an older plain perspective project the prepared frames in work/frames
// themselves, checked frame by frame against the database and the model. Reads only; the checks
// over the images watch the run's cancellation token.
#include <filesystem>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/reshoot/source/assets.h"
#include "pipeline/run/blocking/colmap_snapshot.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"

namespace tz::pipeline::reshoot_incremental {

// The only COLMAP input version whose caches a re-shoot trusts.
inline constexpr uint32_t kColmapInputVersion = 2;

// `model` is the source's reusable sparse model, `database` its work/colmap/database.db. A
// current project's snapshot check, once begun, is not cancelled by the run.
Result<reshoot_source::ColmapInputResolution> resolve_reshoot_colmap_input(
    const std::filesystem::path& project, const std::filesystem::path& model,
    const std::filesystem::path& database, const project::ProjectMetadata& metadata,
    const project::PipelineStateFile& state);

// What a current project's COLMAP image snapshot must match, from its frame checkpoint, its
// re-shoot recipe and its preparation records; the runner's snapshot step checks the folders.
Result<ColmapInputSnapshot> current_colmap_input_snapshot(const std::filesystem::path& project,
                                                          const project::PipelineStateFile& state);

}  // namespace tz::pipeline::reshoot_incremental
