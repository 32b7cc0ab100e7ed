#pragma once
// The bridge backfill step of the video road's validation. When the first model registers fewer
// of the frames than the trigger ratio asks, the planner chooses extra source frames between the
// registered ones, a rollback snapshot of the working database and model is written, and one
// bridge attempt registers the extra frames into a copy of the model. A better (or equal) model
// is adopted; anything else, a failed attempt included, is rolled back to the initial model, so
// that the run goes on to training and no resume finds the backfill "running" again. The outcome
// stays in the "bridgeBackfill" checkpoint of state.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "media/video/bridge_backfill.h"
#include "media/video/frame_plan.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/road_run/context.h"
#include "pipeline/roads/video/bridge/attempt.h"
#include "pipeline/roads/video/frames.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

struct BridgeBackfillInputs {
  const project::ProjectManager* manager = nullptr;
  const project::ProjectPaths* paths = nullptr;
  const project::ProjectMetadata* metadata = nullptr;
  BridgeColmapSettings colmap;
};

// The pool jobs of the backfill, by name (a lost job answers with the failure's own text).
inline constexpr std::string_view kBridgePlanningJob = "bridge planning";
inline constexpr std::string_view kBridgeFramesJob = "bridge frame resolution";
inline constexpr std::string_view kBridgeRollbackSelectionJob = "bridge rollback model selection";

// The model (and report) the road goes on with; the outcome is in state.bridge_backfill.
Result<SparseModel> maybe_run_bridge_backfill(const RoadRun& run, const BridgeBackfillInputs& in,
                                              project::PipelineStateFile& state,
                                              PreparedFrames& prepared, const SparseModel& initial);

// Planned source-frame indices as frames with time stamps. A plan with bridgeSourceFrames times
// them through the frame-time index in `frame_time_folder` when `use_frame_times` is set, else
// through `rate`.
Result<std::vector<media::PlannedFrame>> resolve_bridge_frames(const stdfs::path& frame_time_folder,
                                                               bool use_frame_times,
                                                               const media::FramePlan& plan,
                                                               const std::vector<uint64_t>& indices,
                                                               std::optional<double> rate);

// A stored or planned bridge plan checked against the frame plan's rescue budget
// ("Invalid manual bridge checkpoint").
Status validate_manual_bridge_plan(const media::FramePlan& plan,
                                   const media::BridgeBackfillPlan& bridge);

}  // namespace tz::pipeline::video_road
