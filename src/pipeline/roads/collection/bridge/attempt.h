#pragma once
// The body of one joint bridge attempt. Every existing image of the collection is staged in the
// bridge folder (hard link, else copy); the planned bridge frames of each video source are
// extracted with FFmpeg, named after the source's prefix, recorded in the source's frame
// records and given features with the camera the source already has in the initial model; each
// new frame is matched with up to ten images of its own source on either side in time; the
// enlarged collection is mapped again with the initial model as base, and the result is judged
// against the initial model's registered count. Only the bridge folder, the candidate
// checkpoint, the added-frame count, the additions and the state's "actualTransparency" change;
// the working set is never touched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/stages/run.h"
#include "pipeline/roads/video/bridge/attempt.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::joint_bridge {

namespace stdfs = std::filesystem;

// A candidate model (folder and report) or a rejection with its reason; any other failure is the
// attempt's error.
using BridgeAttemptOutcome = video_road::BridgeAttemptOutcome;

inline constexpr std::string_view kNoUsableBridgeModel = "Bridge produced no usable sparse model";
inline constexpr std::string_view kBridgeRegressed = "Bridge registration regressed";

struct BridgeAttemptInputs {
  // The stage run on the bridge paths (colmap, frames, colmap_frames and masks under the bridge
  // folder; work, logs and the state file the project's).
  const collection::StageRun* run = nullptr;
  const project::ProjectPaths* paths = nullptr;  // the project's own
  presets::Quality quality = presets::Quality::Balanced;
  // The initial model: its images (model order) and folder work/colmap/authoritative.
  std::vector<sfm::ModelImage> initial_images;
  stdfs::path initial_model;
  // The engine-output observer of one source's frame extraction, expecting `frames` frames.
  std::function<process::UpdateCallback(uint64_t frames)> extraction_observer;
};

// What the attempt adds, owned by the caller so that it survives a failed attempt.
struct BridgeAdditions {
  uint64_t added_frames = 0;
  std::vector<std::string> names;
};

// The attempt over the candidate checkpoint (a copy of the run's checkpoint that it extends).
Result<BridgeAttemptOutcome> joint_bridge_attempt(const BridgeAttemptInputs& in,
                                                  InputCheckpoint& candidate,
                                                  project::PipelineStateFile& state,
                                                  BridgeAdditions& additions);

// The best model of a mapper output folder with its report against `input_images` (on the
// blocking pool); none when the folder holds no usable model.
// The blocking jobs of the bridge, by name; a job that fails is the plain message of its failure.
inline constexpr std::string_view kBridgeIdentityJob = "bridge_model_identity";
inline constexpr std::string_view kBridgeSelectionJob = "bridge_model_selection";

Result<std::optional<video_road::SparseModel>> bridge_candidate(const stdfs::path& folder,
                                                                uint64_t input_images);

// The path of a material that the run must be allowed to read: a video's or an image folder's
// path, the first path of an image list (empty when it lists none).
stdfs::path material_path(const MaterialInput& item);

// Every new name with up to ten names before and up to ten after it in `ordered` (one source's
// names in source-frame order), the new name first; two new names near each other are paired
// in both orientations.
std::vector<std::pair<std::string, std::string>> neighbour_pairs(
    const std::vector<std::string>& ordered, const std::vector<std::string>& fresh);

// The paths of the attempt: the project's with colmap, frames, colmap_frames and masks under
// work/joint-bridge.
project::ProjectPaths bridge_paths(const project::ProjectPaths& paths);

// The input image count of a collection: every name of every source.
uint64_t collection_image_count(const InputCheckpoint& checkpoint);

}  // namespace tz::pipeline::joint_bridge
