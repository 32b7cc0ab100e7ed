#pragma once
// The bridge backfill of a video: when a sparse reconstruction registers too few of the frames
// planned for it, extra source frames (bridge frames) are chosen where the registered sequence
// has holes, extracted and mapped into the model. This unit holds the planner (a pure
// computation over the frame plan and the registered frame indices), its records, the reader of
// the registered source frames of a model and the writer of the pairs that match new frames
// against their neighbours. The records are also the "bridgeBackfill" checkpoint of state.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "media/video/frame_plan.h"

namespace tz::media {

struct BridgeBackfillSelection {
  uint64_t gap_start_frame_index = 0;  // excluded
  uint64_t gap_end_frame_index = 0;    // excluded
  uint64_t selected_frame_index = 0;
  bool edge_extension = false;

  json::Value to_json() const;
  static Result<BridgeBackfillSelection> from_json(const json::Value& v);
  bool operator==(const BridgeBackfillSelection&) const = default;
};

struct BridgeBackfillPlan {
  uint64_t initial_registered_images = 0;
  uint64_t initial_input_images = 0;
  double initial_registration_ratio = 0;
  uint64_t available_budget = 0;
  std::vector<uint64_t> selected_frame_indices;  // in the order chosen
  uint64_t internal_gap_count = 0;
  uint64_t internal_bridge_count = 0;
  uint64_t edge_extension_count = 0;
  std::vector<BridgeBackfillSelection> selection_trace;

  json::Value to_json() const;
  static Result<BridgeBackfillPlan> from_json(const json::Value& v);
  bool operator==(const BridgeBackfillPlan&) const = default;
};

enum class BridgeBackfillStatus : uint8_t {
  NotEvaluated,
  NotNeeded,
  NoBudget,
  Running,
  Completed,
  FailedRolledBack,
};
std::string_view to_json_string(BridgeBackfillStatus s);
Result<BridgeBackfillStatus> bridge_backfill_status_from_json(const json::Value& v);

// state.json "bridgeBackfill": every key written, absent values as null; every key may be
// missing on read ("status" then reads as notEvaluated).
struct BridgeBackfillCheckpoint {
  BridgeBackfillStatus status = BridgeBackfillStatus::NotEvaluated;
  std::optional<BridgeBackfillPlan> plan;
  std::optional<std::string> initial_model;   // relative to the project folder, "/"-joined
  std::optional<std::string> selected_model;  // the model in use when the backfill ended
  std::optional<uint64_t> final_registered_images;
  std::optional<uint64_t> final_points3d;
  std::optional<uint64_t> duration_ms;

  json::Value to_json() const;
  static Result<BridgeBackfillCheckpoint> from_json(const json::Value& v);
  bool operator==(const BridgeBackfillCheckpoint&) const = default;
};

// shared.bridgeTriggerRatio of the configuration in force for the calling thread.
double bridge_trigger_ratio();

// An open interval of source frames between two input frames (both excluded).
struct BackfillGap {
  uint64_t start = 0;
  uint64_t end = 0;
  bool edge = false;  // one end is the first or last input frame and is not registered
};

// The source frame to take from one gap: with bridgeSourceFrames, the free index nearest the
// gap's middle (the lower on a tie); otherwise the free candidate frame nearest it.
std::optional<uint64_t> candidate_for_gap(const BackfillGap& gap, const FramePlan& plan,
                                          const std::set<uint64_t>& taken);

// Chooses bridge frames, internal gaps first, widest first, within the plan's rescue budget.
// Inputs that allow no choice give a plan with nothing chosen; only cancellation fails.
Result<BridgeBackfillPlan> plan_bridge_backfill_cancellable(const FramePlan& plan,
                                                            const std::set<uint64_t>& registered,
                                                            uint64_t registered_count,
                                                            const CancellationToken& cancel);

// Source frame indices of the registered images named frame_<index>.<ext> in a model's
// images.bin; other names are skipped.
Result<std::set<uint64_t>> read_registered_source_indices(const std::filesystem::path& model);

// Pairs of every new frame with the frames up to ten places before and after it in the sorted
// frame list, one "frame_a.ext frame_b.ext" line each; returns the number of pairs.
Result<uint64_t> write_bridge_pair_list(const std::filesystem::path& path,
                                        const std::vector<uint64_t>& frame_indices,
                                        const std::vector<uint64_t>& new_frame_indices, bool png);

// The name of an extracted video frame: "frame_" + the source index padded to ten digits, then
// ".png" for frames with alpha, else ".jpg".
std::string frame_image_name(uint64_t source_index, bool png);

}  // namespace tz::media
