#pragma once
// The planning of a collection's joint bridge: for every video source of the collection, the
// bridge frames between its registered frames, chosen by the bridge-backfill planner from the
// frame record the source's preparation saved, timed through the source's frame-time index (or,
// for a source prepared before that index was written, through its frame rate), and kept as the
// source's "bridgeFrames" in the input checkpoint. Also the status the plans lead to, the
// selection figures in the planner telemetry, and whether an earlier planning is stale.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "media/video/bridge_backfill.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline::joint_bridge {

namespace stdfs = std::filesystem;

// The position of the material with this id in a "materials" request ("Missing bridge source
// batch"); a "colmap" request has none ("COLMAP direct training does not have video bridge
// batches").
Result<size_t> material_batch_index(const GenerationInputs& request, std::string_view id);

// "running" when frames were requested; else "noBudget" when a planned source is below the
// trigger ratio; else "notNeeded".
media::BridgeBackfillStatus joint_bridge_status(const std::vector<media::BridgeBackfillPlan>& plans,
                                                uint64_t requested);

// The selection figures in the checkpoint's planner telemetry ("bridge"); nothing without one.
Status observe_joint_selection(InputCheckpoint& checkpoint,
                               const std::vector<media::BridgeBackfillPlan>& plans,
                               uint64_t requested, media::BridgeBackfillStatus status);

// The registered images of the collection's initial (authoritative) model.
struct InitialModel {
  std::unordered_set<std::string> names;
  uint64_t registered_images = 0;
  uint64_t points3d = 0;
};

// Plans every video source (the frozen "__source" too unless only new video sources are
// bridged), sets each source's "bridgeFrames", "bridgeUsed" and the state's bridge status. The
// state and checkpoint are not written. An error leaves the checkpoint as it was.
Result<std::vector<media::BridgeBackfillPlan>> plan_joint_bridge(InputCheckpoint& checkpoint,
                                                                 project::PipelineStateFile& state,
                                                                 const InitialModel& initial,
                                                                 const stdfs::path& work,
                                                                 const CancellationToken& cancel);

// An earlier planning that left no bridge frame and no publication is planned again.
bool planning_is_stale(const InputCheckpoint& checkpoint, const project::PipelineStateFile& state,
                       bool publication_exists);

}  // namespace tz::pipeline::joint_bridge
