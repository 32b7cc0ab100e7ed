#pragma once
// FFmpeg command lines of the frame extractor: uniform extraction at a fixed rate, and exact
// extraction of planned source frames through a `select` filter script with per-frame statistics
// that tie every written image to its source frame. Also the small text helpers around them:
// progress values, compact index ranges and the image-name test of the output checks.
//
// Exact extraction has two forms. FFmpeg 6.1 and later write the per-frame statistics
// themselves (`-stats_enc_pre`); older releases cannot, and there the script logs every decoded
// and every written frame through named `showinfo` filters, from which the same statistics file
// is derived after the run (see ffmpeg_showinfo.h). `FfmpegFeatures` says which form a binary
// takes. Everything here is pure: nothing runs and no file is touched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/video/frame_plan.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

using TargetSize = std::pair<uint32_t, uint32_t>;  // width, height

// The per-frame statistics format: output sequence, input frame index, input PTS, input time
// base, separated by tabs.
inline constexpr std::string_view kFrameStatsFormat = "{n}\t{ni}\t{ptsi}\t{tbi}";

// Names of the showinfo filters that the statistics of older FFmpeg releases are read from.
inline constexpr std::string_view kShowinfoSource = "showinfo@tzsource";
inline constexpr std::string_view kShowinfoFrames = "showinfo@tzframes";
inline constexpr std::string_view kShowinfoMasks = "showinfo@tzmasks";

// How the per-frame statistics of an exact extraction are obtained.
enum class FrameStatsSource {
  EncoderStats,  // -stats_enc_pre / -stats_enc_pre_fmt (FFmpeg 6.1 and later)
  Showinfo,      // showinfo filter lines on standard error
};

// Outside paths on FFmpeg's command line. The video goes in through ffmpeg_input (a "file:" URL
// behind the demuxer whitelist); an output pattern is absolute, with every "%" of the folder
// doubled so that the image muxer reads only our own "%06d".
std::string output_pattern(const stdfs::path& folder, std::string_view file_pattern);
// An absolute path for a file FFmpeg opens by name (scripts, statistics).
std::string absolute_file(const stdfs::path& path);

// Uniform extraction at `fps` frames per second.
std::vector<std::string> frame_extraction_args(const stdfs::path& video, const stdfs::path& frames,
                                               const stdfs::path& masks, double fps, bool alpha,
                                               const std::optional<TargetSize>& target);

// The select expression that is 1 exactly for the planned source indices.
std::string selection_expression(const std::vector<media::PlannedFrame>& planned);
// Over a sorted list of distinct indices: a balanced decision tree over `n`.
std::string balanced_selection_expression(const std::vector<uint64_t>& sorted);

// The filter graph of an exact extraction (the whole script file). The showinfo form adds the
// named showinfo filters around the selection.
std::string selected_filter_script(std::string_view expression, bool alpha,
                                   const std::optional<TargetSize>& target,
                                   FrameStatsSource stats = FrameStatsSource::EncoderStats);

// The exact-extraction command. In alpha mode `mask_stats` is required (a programming error
// otherwise). With FrameStatsSource::Showinfo the statistics options are left out; the
// statistics paths are then written by the caller from the showinfo lines.
std::vector<std::string> selected_frame_extraction_args(
    const stdfs::path& video, const stdfs::path& frames, const stdfs::path& masks,
    const stdfs::path& filter_script, bool alpha, const stdfs::path& frame_stats,
    const std::optional<stdfs::path>& mask_stats,
    FrameStatsSource stats = FrameStatsSource::EncoderStats);

// "1-3,5,7-8"; "none" for an empty list; at most 64 runs, then ",...(+N ranges)".
std::string compact_index_ranges(const std::vector<uint64_t>& indices);

// The value of the last "key=value" line of FFmpeg's progress output that parses as an unsigned
// decimal.
std::optional<uint64_t> last_progress_value(std::string_view output, std::string_view key);

// Extension jpg, jpeg or png in any ASCII case (masks "*.png.png" included).
bool is_pipeline_image(const stdfs::path& path);

}  // namespace tz::engines
