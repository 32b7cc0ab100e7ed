#pragma once
// Keeping the checkpoints of state.json honest: the frame and COLMAP caches of an older
// preparation format moved into work/cache-archive before anything reads them, every stage flag
// checked against what lies on disk behind it (and the stage recomputed), a working folder
// emptied before a stage writes it again, and the once-per-project answer whether the prepared
// frames really carry transparency. None of them writes state.json; the caller does.
#include <filesystem>

#include "core/errors/error.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

// work/cache-archive of the project.
stdfs::path cache_archive_root(const project::ProjectPaths& paths);

// Moves frames, colmap_frames, masks, colmap, brush and reshoot-masks into one new
// "colmap-input-vunknown-{uuid}" folder when the frame or re-shoot checkpoint belongs to another
// COLMAP input version. A failed move puts back what was moved and removes the archive folder.
Status archive_incompatible_colmap_input_cache(const project::ProjectPaths& paths,
                                               const project::PipelineStateFile& state);

// Clears every stage flag whose files no longer hold, then sets the stage to the furthest one the
// flags prove. A reconstruction that no longer holds also resets the bridge backfill record,
// which describes that reconstruction.
Status normalize_checkpoints(const project::ProjectPaths& paths, project::PipelineStateFile& state);

// Removes the path with everything under it (when it exists) and creates it again.
Status reset_directory(const stdfs::path& path);

// Whether the prepared frames carry real transparency, computed once and kept in the state.
Result<bool> actual_transparency(const RoadRun& run, const project::ProjectPaths& paths,
                                 project::PipelineStateFile& state, bool masks_written);

}  // namespace tz::pipeline::video_road
