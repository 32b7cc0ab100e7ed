#pragma once
// What a dropped video or image folder is, before any task exists: its kind, its video or
// image-sequence facts and its panorama verdict, tied to the source's identity at the time it
// was measured. One process-wide cache keeps the last eight analyses by that identity, so an
// unchanged input is probed or scanned once. Analyses handed back by the page are never trusted
// for their facts: only an identity that still matches and that this process measured itself
// selects the cached facts.
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/paths.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/video/probe.h"
#include "project/records/metadata.h"

namespace tz::app::operations::analysis {

inline constexpr size_t kMediaAnalysisCacheCapacity = 8;

struct InputAnalysis {
  project::ProjectInputType inputType = project::ProjectInputType::Video;
  std::optional<media::VideoInfo> video;
  std::optional<media::ImageSequenceInfo> imageSequence;
  media::ProjectionDetection projectionDetection;
  // Where the given path led when it was resolved and opened: what a start will read.
  std::optional<std::string> resolvedPath;

  bool operator==(const InputAnalysis&) const = default;
  // All five keys, absent values as null.
  json::Value to_json() const;
  // "inputType" and "projectionDetection" required; also the array form of the four or five
  // values.
  static Result<InputAnalysis> from_json(const json::Value& v);
};

// A video's analysis as the page may hand it back; only read.
struct VideoAnalysis {
  media::VideoInfo video;
  media::ProjectionDetection projectionDetection;

  bool operator==(const VideoAnalysis&) const = default;
  static Result<VideoAnalysis> from_json(const json::Value& v);
};

// The analysis of `path`, from the cache when the source's identity is unchanged. The path is
// resolved and opened once (links in it followed); the identity is the opened file's or folder's,
// the facts are read through what was opened, and a file or listing that changed meanwhile is
// "素材文件已发生变化，请重新分析后再生成" and nothing is cached. FFprobe runs under its own
// process manager and the probe's time limit.
Result<InputAnalysis> analyze_media(const engines::EnginePaths& engines,
                                    const std::filesystem::path& path);

// The cached analysis of the source whose identity is `identity`, if this process measured one.
std::optional<InputAnalysis> cached_analysis(const std::string& identity);

// The analysis for a plan: a supplied analysis selects the cached one when its kind fits the
// path, its identity equals the identity computed now and the cache holds that identity (the
// supplied facts themselves are never used); otherwise a fresh `analyze_media`. A path whose
// identity cannot be computed fails with that error.
Result<InputAnalysis> input_analysis_for_plan(const std::optional<InputAnalysis>& supplied,
                                              const std::filesystem::path& path,
                                              const engines::EnginePaths& engines);

// The application's log folder, where a failed video analysis leaves its diagnostic log.
Result<std::filesystem::path> application_log_dir();

// For a failed video analysis: writes "ffprobe-probe-latest.log" (executable, input, failure)
// into the log folder and wraps the failure with "Diagnostic log: {path}", or with the reason
// the log could not be saved.
Error video_preflight_diagnostics(const engines::EnginePaths& engines,
                                  const std::filesystem::path& input, Error failure);

// The analysis of a single input for the page: analyze_media, with the diagnostic log of a
// failed video analysis.
Result<InputAnalysis> analyze_input(const engines::EnginePaths& engines,
                                    const std::filesystem::path& path);

// For tests: forget every cached analysis, and count the fresh analyses run so far.
void reset_media_analysis_cache();
uint64_t fresh_media_analyses();

}  // namespace tz::app::operations::analysis
