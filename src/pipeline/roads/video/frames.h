#pragma once
// Frame preparation of the video road: a video's frames planned and extracted with FFmpeg into
// the project's frames folder, their COLMAP copies and masks (PreparedFrames), a photo set's
// images linked (never written) or equirectangular photos rendered into the same folders, the
// decision
// whether a saved extraction recorded in state.json can be trusted again, and the frame record
// written after a fresh or a further extraction.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/ffmpeg/args.h"
#include "engines/ffmpeg/extraction/extraction_checks.h"
#include "media/panorama/checkpoint.h"
#include "media/video/frame_plan.h"
#include "media/video/probe.h"
#include "pipeline/progress/events/panorama_progress.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

struct PreparedFrames {
  media::FramePlan plan;
  std::string image_format;  // "png", "jpeg", or "images" for an image set
  std::optional<media::VideoInfo> video;
  std::optional<json::Value> image_sequence;
  uint64_t frame_count = 0;
  uint64_t mask_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool from_images = false;
  bool has_masks = false;

  bool operator==(const PreparedFrames&) const = default;
};

struct VideoFrameRequest {
  std::optional<double> removal_rate;
  std::optional<media::VideoInfo> known_video;  // present: the probe is skipped
  stdfs::path video;
  // The file the run opened earlier under this name: the frame step refuses any other one.
  std::optional<fs::FileIdentity> opened_as;
  // The video already open: the frame step reads this descriptor and never opens the name.
  const fs::OpenedInput* opened = nullptr;
  stdfs::path frames;
  stdfs::path colmap_frames;
  stdfs::path masks;
  std::optional<stdfs::path> logs;  // ffprobe.log and ffmpeg.log go here
  std::optional<engines::TargetSize> target;
  bool planner_enabled = false;
  bool panorama = false;
  presets::Quality quality = presets::Quality::Balanced;
  const media::GenerationPolicy* policy = nullptr;
  // Called once the plan is final and before any frame is extracted (the run saves its frame
  // record then); an error stops the preparation.
  std::function<Status(const media::VideoInfo&, const media::FramePlan&)> planned;
};

// Probes (unless the facts are known), plans and extracts one video. The video is opened once,
// without following links, and FFprobe and FFmpeg read that open file, never its name again. The
// preparer deletes nothing: the caller has emptied the three folders.
Result<PreparedFrames> prepare_frames(const RoadRun& run, const VideoFrameRequest& request);

struct ImageSetRequest {
  stdfs::path input;  // the photo folder
  stdfs::path frames;
  stdfs::path colmap_frames;
  stdfs::path masks;
  bool has_image_sequence = false;  // the state already holds the set's facts
  // The state's ordinaryImagePreparationVersion (none: the legacy preparation).
  std::optional<uint32_t> preparation_version;
};

// The folder and each of its images, authorised for reading: the images in natural order.
Result<std::vector<stdfs::path>> authorize_external_images(const RoadRun& run,
                                                           const stdfs::path& folder);

// Scans a photo set and links or copies every image into the three folders under flat frame
// names, with masks for transparent images. The user's files are only read.
Result<PreparedFrames> prepare_images(const RoadRun& run, const ImageSetRequest& request);

// Counts of a step that its caller shows on its own activity: done, total.
using PreparedCount = std::function<void(uint64_t, uint64_t)>;

// Prepares a folder of equirectangular photos as the checkpoint recorded them, one counted
// event per prepared image. A re-shoot's capture first hands the counts to `counted` (its
// activity), then reports each image as a progress event with the fixed message.
Result<PreparedFrames> prepare_panorama_images(
    const RoadRun& run, const media::PanoramaCheckpoint& checkpoint, const stdfs::path& input,
    const stdfs::path& frames, const stdfs::path& colmap_frames, const stdfs::path& masks,
    PanoramaPreparationCaller caller = PanoramaPreparationCaller::ImageFolder,
    const PreparedCount& counted = {});

// The uniform extraction at `fps`, checked afterwards: frames, COLMAP copies and (with alpha)
// masks. `observer` gets every update of the FFmpeg run.
Result<engines::FrameExtractionResult> extract_uniform_frames(
    const RoadRun& run, const stdfs::path& video, const stdfs::path& frames,
    const stdfs::path& colmap_frames, const stdfs::path& masks, double fps, bool alpha,
    const std::optional<engines::TargetSize>& target, const std::optional<stdfs::path>& log,
    process::UpdateCallback observer = {});

// The saved extraction of the state, when every record and file behind it still holds; none
// when it does not; an error only for a failure that is not a merely unusable cache.
Result<std::optional<PreparedFrames>> prepared_frames_from_checkpoint(
    const project::ProjectPaths& paths, const project::PipelineStateFile& state);

// The frame record of a finished preparation: the plan's record (its estimate as the run's
// initial count, current input layout) with the extracted count, format and masks filled in.
project::FrameState frame_state_for(const PreparedFrames& prepared);

// A further extraction's counts and plan written back into the state's frame record (none: no
// change).
void update_frame_checkpoint(project::PipelineStateFile& state, const PreparedFrames& prepared);

}  // namespace tz::pipeline::video_road
