#pragma once
// One bridge attempt of the video road: the bridge frames are extracted with FFmpeg into a
// staging folder of the attempt's own and moved beside the prepared frames (never over a file
// that is already there), their features are extracted, each new frame is matched with its
// neighbours in time, and COLMAP registers them into a copy of the initial model in
// work/colmap/sparse-bridge. The attempt rolls nothing back itself: it tells its caller whether
// the new model is adopted, was rejected (the caller rolls back and goes on with the initial
// model), or failed. Every engine run reports its progress at validatingReconstruction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error.h"
#include "engines/ffmpeg/args.h"
#include "engines/ffmpeg/extraction/extraction_checks.h"
#include "media/video/frame_plan.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/road_run/context.h"
#include "pipeline/roads/video/frames.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

// The pool job that chooses the bridge model (a lost job answers with the failure's own text).
inline constexpr std::string_view kBridgeSelectionJob = "bridge model selection";

// The COLMAP settings the road's own stages use, handed on unchanged.
struct BridgeColmapSettings {
  stdfs::path database;                    // work/colmap/database.db
  stdfs::path image_folder;                // "../colmap_frames", relative to work/colmap
  std::optional<stdfs::path> mask_folder;  // "../masks" when the frames have masks
  stdfs::path colmap_log;                  // logs/colmap.log
  bool use_gpu = false;
  uint32_t gpu_index = 0;
};

struct BridgeAttemptRequest {
  const project::ProjectManager* manager = nullptr;
  const project::ProjectPaths* paths = nullptr;
  stdfs::path video;  // the authorised source video
  presets::Quality quality = presets::Quality::Balanced;
  BridgeColmapSettings colmap;
  SparseModel initial;
  std::vector<media::PlannedFrame> frames;  // the bridge frames, in planned order
};

// A rejection: the bridge produced no usable or no better model, or the mapper failed in a way
// the COLMAP driver classes as a recoverable geometry failure.
struct BridgeRejected {
  Error reason;
};
using BridgeAttemptOutcome = std::variant<SparseModel, BridgeRejected>;

// Changes, in order: earlier outputs of the bridge frames deleted, new frames installed, the
// frame checkpoint in `state` (written), bridge-images.txt, the working database, bridge-pairs.txt
// and sparse-bridge. `prepared` is updated in place with the added frames.
Result<BridgeAttemptOutcome> execute_bridge_attempt(const RoadRun& run,
                                                    const BridgeAttemptRequest& request,
                                                    project::PipelineStateFile& state,
                                                    PreparedFrames& prepared);

// Deletes the frame, its COLMAP copy and (with masks) its mask for every bridge frame; a missing
// file is no error.
Status remove_selected_outputs(const stdfs::path& frames, const stdfs::path& colmap_frames,
                               const stdfs::path& masks,
                               const std::vector<media::PlannedFrame>& bridge, bool has_masks);

// Moves the pipeline images of each staging folder into its project folder under the same names.
// Every destination is checked before anything moves ("Bridge Backfill would overwrite {}"); a
// failed rename moves the files already moved back, the last one first, and returns its error.
// Renames never replace a file that appeared meanwhile.
Status move_image_sets(const std::vector<std::pair<stdfs::path, stdfs::path>>& sets);

struct AdditionalFramesRequest {
  stdfs::path ffmpeg;
  stdfs::path log;
  stdfs::path video;
  stdfs::path frames;
  stdfs::path colmap_frames;
  stdfs::path masks;
  std::vector<media::PlannedFrame> bridge;
  bool has_masks = false;
  std::optional<engines::TargetSize> target;
};

// Extracts exactly the bridge frames into a staging folder ".bridge-backfill-{uuid}" beside the
// frames folder, moves them into the three project folders and checks those folders. The staging
// folder goes on every path. FFmpeg's progress counts the bridge frames at
// validatingReconstruction.
Result<engines::FrameExtractionResult> extract_additional_frames(
    const RoadRun& run, const AdditionalFramesRequest& request);

}  // namespace tz::pipeline::video_road
