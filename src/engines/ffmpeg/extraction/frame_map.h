#pragma once
// The proof of an exact frame extraction: FFmpeg's per-frame statistics (one line per encoded
// frame: output sequence, source frame index, input PTS, input time base) are read, judged one
// to one against the frame plan, summarised in one line, and recorded in the frame map
// "frame-extraction-map.json" beside the frames folder and in the FFmpeg run log.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/video/frame_plan.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kFrameMapFileName = "frame-extraction-map.json";

// The PTS value that means "no timestamp".
inline constexpr int64_t kNoPts = INT64_MAX;

struct EncodedFrameMapping {
  uint64_t output_sequence = 0;
  uint64_t source_frame_index = 0;
  std::optional<int64_t> input_pts;
  std::string input_time_base;  // "num/den"

  bool operator==(const EncodedFrameMapping&) const = default;
  // {outputSequence, sourceFrameIndex, inputPts (null when absent), inputTimeBase}
  json::Value to_json() const;
};

struct FrameMappingAssessment {
  std::vector<uint64_t> missing;     // planned, never encoded; ascending
  std::vector<uint64_t> unexpected;  // encoded, not planned; ascending
  bool valid = false;
  bool sequence_valid = false;
  bool emitted_unique = false;
  bool alpha_mapping_valid = false;
  bool operator==(const FrameMappingAssessment&) const = default;
};

// The values of one frame map.
struct FrameExtractionManifest {
  std::vector<media::PlannedFrame> planned;  // validated, ascending by source index
  std::vector<EncodedFrameMapping> emitted_frames;
  std::optional<std::vector<EncodedFrameMapping>> emitted_masks;
  uint64_t output_frame_count = 0;
  uint64_t output_mask_count = 0;
  std::optional<uint64_t> drop_frames;
  std::vector<uint64_t> missing;
  std::vector<uint64_t> unexpected;
  bool mapping_valid = false;
  std::optional<std::string> error;

  json::Value to_json() const;  // version 1, keys in the frame map's order
};

// Reads a statistics file for a plan of `planned_count` frames; blocking. The first fault ends the
// reading with a plain message ("frame statistics line 3 has 5 fields instead of 4", ...).
Result<std::vector<EncodedFrameMapping>> parse_frame_stats(const stdfs::path& path,
                                                           uint64_t planned_count);
// The same on the blocking pool; a job that fails abnormally is "FFmpeg frame statistics task
// failed: {}".
Result<std::vector<EncodedFrameMapping>> read_frame_stats(const stdfs::path& path,
                                                          uint64_t planned_count);
// Removes both statistics files; every error is ignored.
void cleanup_frame_stats(const stdfs::path& frame_stats,
                         const std::optional<stdfs::path>& mask_stats);

FrameMappingAssessment assess_frame_mapping(
    const std::vector<media::PlannedFrame>& plan, const std::vector<EncodedFrameMapping>& frames,
    const std::optional<std::vector<EncodedFrameMapping>>& masks, uint64_t frame_images,
    uint64_t mask_images, bool alpha);

std::string frame_mapping_summary(const std::vector<media::PlannedFrame>& plan,
                                  const std::vector<EncodedFrameMapping>& frames,
                                  uint64_t frame_images, uint64_t mask_images,
                                  std::optional<uint64_t> drop_frames,
                                  const FrameMappingAssessment& assessment);

// Writes the frame map (pretty JSON, no final line break) as a new file of `mode`: an existing
// file or link at `path` is never replaced or written through (EEXIST, with the path).
Status write_frame_manifest(const stdfs::path& path, const FrameExtractionManifest& manifest,
                            mode_t mode = 0600);
// The frame map of a failed extraction: written at `staged`, a new name in the run's own
// folder, and moved to `path` only where there is nothing yet (renameat2 RENAME_NOREPLACE);
// every failure ignored, as the outcome of a failed extraction never depends on it.
void persist_failed_frame_manifest(const stdfs::path& path, const stdfs::path& staged,
                                   const FrameExtractionManifest& manifest, mode_t mode = 0600);

// Appends "\n[Quintavor] {text}\n" to the run log, when there is one; failures are ignored.
void append_frame_mapping_log(std::string_view text, const std::optional<stdfs::path>& log_path);

}  // namespace tz::engines
