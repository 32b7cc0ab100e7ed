#pragma once
// The temporary-PNG focal preflight of a photo set: the PNG focal workaround is asked whether it
// applies to the prepared COLMAP frames, and when its answer differs from the decision saved in
// state.json every stage computed with the old camera parameters is invalidated (completion flags
// cleared, the colmap and brush folders moved into work/cache-archive) before the new decision is
// saved. The state is written between the two steps, so a run stopped in between repeats the
// invalidation.
#include <functional>
#include <optional>

#include "core/errors/error.h"
#include "engines/colmap/temporary_png_focal_workaround.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

namespace focal = engines::temporary_png_focal_workaround;

// Whether the workaround applies to the project's COLMAP frames: the detection, or none.
using FocalDetector = std::function<Result<std::optional<focal::FocalOverride>>(
    const RoadRun&, const project::ProjectPaths&, const project::PipelineStateFile&)>;

// The workaround's own detection on work/colmap_frames with SIMPLE_RADIAL and the run's COLMAP.
Result<std::optional<focal::FocalOverride>> detect_png_focal(const RoadRun& run,
                                                             const project::ProjectPaths& paths,
                                                             const project::PipelineStateFile&);

// `detect` empty: detect_png_focal.
Result<std::optional<focal::FocalOverride>> temporary_png_focal_preflight(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile& state, const FocalDetector& detect = {});

}  // namespace tz::pipeline::video_road
