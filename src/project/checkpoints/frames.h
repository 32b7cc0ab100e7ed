#pragma once
// The saved frame selection and extraction of a video (FrameState), which lets a resumed run, a
// retry, a bridge attempt or a re-shoot reuse prepared frames, and the image-matching strategy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/records/neighbour_types.h"

namespace tz::project {

// The COLMAP input layout that prepared frames must follow to be reused.
inline constexpr uint32_t kColmapInputVersion = 2;

enum class ImageMatchingStrategy { Sequential, Exhaustive };
std::string_view to_json_string(ImageMatchingStrategy s);
Result<ImageMatchingStrategy> image_matching_strategy_from_json(const json::Value& v);

struct FrameState {
  double retention_ratio = 0;
  double sampling_fps = 0;
  uint64_t estimated_frames = 0;
  std::optional<uint64_t> extracted_frames;
  std::optional<std::string> image_format;  // "png" or "jpeg"
  std::optional<uint64_t> mask_count;
  bool has_alpha = false;
  std::optional<uint32_t> colmap_input_version;
  uint64_t initial_extracted_frames = 0;
  std::vector<PlannedFrame> selected_frames;
  std::vector<PlannedFrame> candidate_frames;
  std::optional<uint64_t> bridge_source_frames;
  uint64_t rescue_max_frames = 0;
  bool minimum_frame_override_applied = false;

  // The record of a freshly planned run: nothing extracted yet, current input layout.
  static FrameState from_plan(const FramePlan& plan);
  // The frame plan this record keeps (its scalars and frame lists).
  FramePlan to_plan() const;

  json::Value to_json() const;
  static Result<FrameState> from_json(const json::Value& v);
  bool operator==(const FrameState&) const = default;
};

}  // namespace tz::project
