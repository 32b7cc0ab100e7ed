#pragma once
// What one FFmpeg binary offers that the frame extractor cares about: whether it writes
// per-frame encoder statistics itself (-stats_enc_pre and -stats_enc_pre_fmt, FFmpeg 6.1 and
// later). Read once per binary from its "-h long" option listing and kept for the process, keyed
// by the binary's canonical path, size and modification time, so that a replaced binary is read
// again.
#include <filesystem>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "engines/ffmpeg/args.h"

namespace tz::engines {

struct FfmpegFeatures {
  bool encoder_stats = false;  // -stats_enc_pre and -stats_enc_pre_fmt

  FrameStatsSource stats_source() const {
    return encoder_stats ? FrameStatsSource::EncoderStats : FrameStatsSource::Showinfo;
  }
  bool operator==(const FfmpegFeatures&) const = default;
};

// Reads the features from an option listing ("-h long" output).
FfmpegFeatures parse_ffmpeg_features(std::string_view help_text);

// The features of `ffmpeg`, from the cache or from one "-hide_banner -h long" run through
// `manager`. A program that cannot be run gives the process manager's error (engine not found,
// failed to start, cancelled); a listing that fails or lacks the options counts as an FFmpeg
// without encoder statistics.
Result<FfmpegFeatures> ffmpeg_features(const process::ProcessManager& manager,
                                       const std::filesystem::path& ffmpeg);

// Forgets every cached binary (for tests).
void clear_ffmpeg_feature_cache();

}  // namespace tz::engines
