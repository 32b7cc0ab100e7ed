#pragma once
// Exact frame extraction: writes exactly the planned source frames of one video with FFmpeg,
// proves from FFmpeg's per-frame statistics which source frame each image came from (the frame
// map and one summary line in the run log record the proof), names every image after its source
// frame ("frame_0000001234.jpg", masks "frame_0000001234.png.png"), mirrors the frames into the
// COLMAP image folder and checks all three folders. Only a complete one-to-one mapping is
// accepted. On FFmpeg releases without encoder statistics the statistics come from showinfo
// lines instead (ffmpeg_showinfo.h); the proof is the same.
//
// Everything is built in a staging folder of the run's own beside the frames folder
// (core/files/staging.h), the filter script and the statistics included: FFmpeg reads and writes
// only there, through the folder the run holds, never into the destinations, and only a proven
// result is moved into them, beside whatever they already hold, without replacing anything; its
// frame map then replaces the one beside the frames folder. A failed or cancelled run leaves the
// destinations as they were (a failure's frame map is recorded only where there was none), so it
// can simply be run again.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/errors/error.h"
#include "core/files/staging.h"
#include "core/process/process.h"
#include "core/threads/cancel.h"
#include "engines/ffmpeg/args.h"
#include "engines/ffmpeg/extraction/extraction_checks.h"
#include "media/video/frame_plan.h"

namespace tz::engines {

// The optional parts of one extraction.
struct ExtractionOptions {
  std::optional<stdfs::path> log_path;      // the FFmpeg run log; absent: no log at all
  process::UpdateCallback observer;         // every update of the FFmpeg run, unchanged
  std::optional<CancellationToken> cancel;  // stops this run only
  // An export (the command line's extract) gives what it makes the user's umask.
  fs::OutputModes modes = fs::OutputModes::Private;
};

// The plan sorted by source index (stable); refuses an empty plan, a non-finite timestamp and a
// repeated source index.
Result<std::vector<media::PlannedFrame>> validated_selected_frames(
    std::vector<media::PlannedFrame> planned);

Result<FrameExtractionResult> extract_selected_frames(
    const stdfs::path& ffmpeg, const stdfs::path& video, const stdfs::path& frames,
    const stdfs::path& colmap_frames, const stdfs::path& masks,
    const std::vector<media::PlannedFrame>& planned, const process::ProcessManager& manager,
    const std::optional<TargetSize>& target, bool has_alpha, const ExtractionOptions& options = {});

// The source-index name of a frame or mask.
std::string selected_frame_name(uint64_t source_index, bool alpha);

}  // namespace tz::engines
