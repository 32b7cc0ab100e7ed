#pragma once
// Reading engine output one line at a time: the progress grammars of FFmpeg and COLMAP (which
// line carries which counter), the matcher's unit and phase, the mapper's registered-image count
// and estimate, which ordinary lines are worth showing, a program's final lines, the display
// form of a line, and the signature that tells whether the trainer's live state changed.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pipeline/progress/runtime/snapshot.h"

namespace tz::pipeline {

struct ProgressReading {
  std::optional<uint64_t> total;
  uint64_t current = 0;
  std::string message;
};

struct CounterPair {
  uint64_t current = 0;
  uint64_t total = 0;
  bool operator==(const CounterPair&) const = default;
};

// The ASCII digits after the first occurrence of `token`, in the first word after it, with
// trailing ")", ",", ";" and "]" removed.
std::optional<std::string> value_after(std::string_view line, std::string_view token);
// "token ... current/total]": both counts readable, total not 0 and at least current.
std::optional<CounterPair> parse_counter_after(std::string_view line, std::string_view token);
std::optional<CounterPair> parse_bracket_progress(std::string_view line);
std::optional<CounterPair> parse_matching_progress(std::string_view line);
std::optional<CounterPair> parse_undistortion_progress(std::string_view line);
std::optional<uint64_t> parse_ffmpeg_frame(std::string_view line);
// The mapper's registered images; `registered` is the observer's shared counter.
std::optional<ProgressReading> parse_mapper_progress(std::string_view line,
                                                     std::atomic<uint64_t>& registered,
                                                     std::optional<uint64_t> expected_total);

struct MapperProgressEstimate {
  bool seen = false;
  uint64_t max_registered = 0;
  // (has fraction, fraction)
  std::pair<bool, float> observe(std::string_view line, uint64_t current,
                                 std::optional<uint64_t> total);
};

std::string matching_unit(std::string_view line);
std::optional<std::string> matching_phase(std::string_view line);
bool is_useful_line(std::string_view line);
// Whether an ASCII-lower-cased mapper line is about its global bundle adjustment or its
// retriangulation.
bool is_bundle_or_retriangulation(std::string_view lower);
bool engine_final_line(std::string_view line);
// The trimmed line, cut to 360 characters followed by "…".
std::string friendly_engine_line(std::string_view line);
uint64_t runtime_line_signature(const RuntimeSnapshot& snapshot);

enum class LineSeverity { None, Warning, Error };
// The severity of a trimmed line: glog letters, bracketed or timestamped level words, and the
// fatal phrases engines print.
LineSeverity classify_line(std::string_view trimmed);

}  // namespace tz::pipeline
