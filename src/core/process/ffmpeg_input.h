#pragma once
// How a file that a user handed over reaches FFmpeg and FFprobe. The path goes in as a "file:"
// URL of its absolute form, so that no name reads as an option or a protocol, and behind input
// options that admit only demuxers reading the one file they are given: concat lists, playlists
// (HLS, DASH), image-sequence patterns and every other demuxer that opens further files are
// refused by FFmpeg itself, whatever the file claims to be. Runs that only read a file's headers
// are bounded by the probe time limit, so a file that stalls its reader cannot hold a command.
// An input opened once by the caller goes in as its "/proc/self/fd/N" path, with the descriptor
// handed to the engine by `pass_input`: the engine then reads the file that was checked, not
// whatever its name leads to by the time the engine starts.
// Everything here is pure apart from the process-wide limit.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"

namespace tz::ffmpeg_input {

// Demuxers of the containers and single images the system reads: QuickTime/MP4, Matroska and
// WebM, AVI, MPEG transport and program streams, FLV, ASF, Ogg, raw H.264/HEVC/MPEG-4 streams and
// single PNG, JPEG and TIFF pictures. FFmpeg matches each entry against the comma-separated
// names a demuxer reports ("mov" admits "mov,mp4,m4a,3gp,3g2,mj2").
inline constexpr std::string_view kFormatWhitelist =
    "mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,m4v,h264,hevc,png_pipe,jpeg_pipe,tiff_pipe";

// "file:" plus the absolute, lexically normal path.
std::string url(const std::filesystem::path& path);

// Appends the input options ("-format_whitelist" with the list, "-protocol_whitelist file") and
// the URL: for FFprobe the URL itself follows, for FFmpeg "-i" and the URL.
void append_ffprobe_input(std::vector<std::string>& args, const std::filesystem::path& path);
void append_ffmpeg_input(std::vector<std::string>& args, const std::filesystem::path& path);

// Gets the engine run ready to read `path`: a descriptor path's descriptor is inherited by the
// engine; a named input's folder becomes the working folder when `working_dir_from_input` is
// set and the run has none.
void pass_input(process::ProcessSpec& spec, const std::filesystem::path& path,
                bool working_dir_from_input = false);

// The time limit of one header probe (FFprobe reading streams and format, an engine's version
// command): 10 seconds unless changed, for example by a test.
std::chrono::milliseconds probe_time_limit();
void set_probe_time_limit(std::chrono::milliseconds limit);
// A run's error; the deadline error of a probe gains the diagnostic line
// "probe_time_limit_ms={}", every other error passes unchanged.
Error probe_run_error(Error error);

}  // namespace tz::ffmpeg_input
