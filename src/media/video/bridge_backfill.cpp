/*
 * Chooses extra video frames to bridge the places where input images failed to register in a
 * COLMAP model. read_registered_source_indices recovers the registered frame indices from the
 * model, plan_bridge_backfill_cancellable turns the unregistered runs between them into gaps and
 * repeatedly fills the best one near its middle, and write_bridge_pair_list lists the image pairs
 * that tie new frames to their neighbors. Frames are identified by source index throughout, and
 * frame_image_name maps an index to a file name that the model reader can parse back.
 */
#include "media/video/bridge_backfill.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "presets/config_scope.h"
#include "sfm/model/binary_reader.h"

namespace tz::media {

namespace stdfs = std::filesystem;

namespace {

constexpr auto status_codec = json::text_codec(&to_json_string, &bridge_backfill_status_from_json);

// The quoted field names are the stored JSON keys, so renaming one breaks plans already saved.
constexpr auto kSelection = json::record<BridgeBackfillSelection>(
    "BridgeBackfillSelection", json::skip_unknown,
    json::field("gapStartFrameIndex", &BridgeBackfillSelection::gap_start_frame_index),
    json::field("gapEndFrameIndex", &BridgeBackfillSelection::gap_end_frame_index),
    json::field("selectedFrameIndex", &BridgeBackfillSelection::selected_frame_index),
    json::field("edgeExtension", &BridgeBackfillSelection::edge_extension));

constexpr auto kPlan = json::record<BridgeBackfillPlan>(
    "BridgeBackfillPlan", json::skip_unknown,
    json::field("initialRegisteredImages", &BridgeBackfillPlan::initial_registered_images),
    json::field("initialInputImages", &BridgeBackfillPlan::initial_input_images),
    json::field("initialRegistrationRatio", &BridgeBackfillPlan::initial_registration_ratio),
    json::field("availableBudget", &BridgeBackfillPlan::available_budget),
    json::field("selectedFrameIndices", &BridgeBackfillPlan::selected_frame_indices),
    json::field("internalGapCount", &BridgeBackfillPlan::internal_gap_count),
    json::field("internalBridgeCount", &BridgeBackfillPlan::internal_bridge_count),
    json::field("edgeExtensionCount", &BridgeBackfillPlan::edge_extension_count),
    json::field("selectionTrace", &BridgeBackfillPlan::selection_trace, json::defaulted));

constexpr auto kCheckpoint = json::record<BridgeBackfillCheckpoint>(
    "BridgeBackfillCheckpoint", json::skip_unknown,
    json::field("status", &BridgeBackfillCheckpoint::status, json::defaulted, status_codec),
    json::field("plan", &BridgeBackfillCheckpoint::plan, json::nullable),
    json::field("initialModel", &BridgeBackfillCheckpoint::initial_model, json::nullable),
    json::field("selectedModel", &BridgeBackfillCheckpoint::selected_model, json::nullable),
    json::field("finalRegisteredImages", &BridgeBackfillCheckpoint::final_registered_images,
                json::nullable),
    json::field("finalPoints3d", &BridgeBackfillCheckpoint::final_points3d, json::nullable),
    json::field("durationMs", &BridgeBackfillCheckpoint::duration_ms, json::nullable));

// 128-bit integers are a compiler extension, and __extension__ keeps pedantic builds from warning
// about them.
__extension__ typedef unsigned __int128 Wide;

// |2i - (start + end)|, computed wide enough that no sum overflows.
Wide distance_to_middle(uint64_t i, const BackfillGap& g) {
  const Wide twice = static_cast<Wide>(i) * 2;
  const Wide sum = static_cast<Wide>(g.start) + g.end;
  return twice > sum ? twice - sum : sum - twice;
}

// The gaps between registered input frames and at the unregistered ends of the sorted list.
std::vector<BackfillGap> find_gaps(const std::vector<PlannedFrame>& sorted,
                                   const std::set<uint64_t>& registered) {
  std::vector<BackfillGap> gaps;
  const size_t n = sorted.size();
  auto add = [&](uint64_t start, uint64_t end, bool edge) {
    if (start < end) gaps.push_back({start, end, edge});
  };
  // Walks over maximal runs of unregistered frames. With frames 0, 10, 20, 30, 40 and only 0 and
  // 30 registered, the run 10, 20 gives the internal gap 0 to 30 and the run 40 gives the edge gap
  // 30 to 40. A run covering the whole list has no registered neighbor and yields nothing.
  size_t i = 0;
  while (i < n) {
    if (registered.contains(sorted[i].source_frame_index)) {
      ++i;
      continue;
    }
    const size_t s = i;
    while (i < n && !registered.contains(sorted[i].source_frame_index)) ++i;
    const size_t e = i;
    if (s > 0 && e < n)
      add(sorted[s - 1].source_frame_index, sorted[e].source_frame_index, false);
    else if (s > 0)
      add(sorted[s - 1].source_frame_index, sorted[n - 1].source_frame_index, true);
    else if (e < n)
      add(sorted[0].source_frame_index, sorted[e].source_frame_index, true);
  }
  return gaps;
}

// Whether gap a is served before gap b: internal before edge, wider, lower start, lower
// candidate. Equal keys leave the later gap of the list chosen (the caller keeps the last best).
bool better(const BackfillGap& a, uint64_t ca, const BackfillGap& b, uint64_t cb) {
  if (a.edge != b.edge) return !a.edge;
  const uint64_t wa = a.end - a.start, wb = b.end - b.start;
  if (wa != wb) return wa > wb;
  if (a.start != b.start) return a.start < b.start;
  return ca < cb;
}

}  // namespace

TZ_JSON_RECORD(BridgeBackfillSelection, kSelection)
TZ_JSON_RECORD(BridgeBackfillPlan, kPlan)
TZ_JSON_RECORD(BridgeBackfillCheckpoint, kCheckpoint)

std::string_view to_json_string(BridgeBackfillStatus s) {
  // Indexed by the enum's numeric value, and the decoder below casts the position back, so both
  // lists must keep the enum's order.
  static constexpr std::string_view names[] = {"notEvaluated", "notNeeded", "noBudget",
                                               "running",      "completed", "failedRolledBack"};
  return names[static_cast<size_t>(s)];
}

Result<BridgeBackfillStatus> bridge_backfill_status_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"notEvaluated", "notNeeded", "noBudget", "running",
                                     "completed", "failedRolledBack"}));
  return static_cast<BridgeBackfillStatus>(i);
}

double bridge_trigger_ratio() {
  return presets::pipeline_optimization_config()->shared.bridge_trigger_ratio;
}

// Returns the free frame strictly inside the gap that lies nearest its middle, the lower one on a
// tie. With bridge_source_frames set, any index below that count may be used; otherwise only the
// planned candidates are considered.
std::optional<uint64_t> candidate_for_gap(const BackfillGap& gap, const FramePlan& plan,
                                          const std::set<uint64_t>& taken) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (plan.bridge_source_frames) {
    const uint64_t total = *plan.bridge_source_frames;
    // Each test protects a step below: start + 1, total - 1 and end - 1 would wrap around on these
    // values.
    if (gap.start == kMax || total == 0 || gap.end == 0) return std::nullopt;
    const uint64_t lo = gap.start + 1;
    const uint64_t hi = std::min(gap.end - 1, total - 1);
    if (hi < lo) return std::nullopt;
    const uint64_t width = gap.end > gap.start ? gap.end - gap.start : 0;
    // The clamp pulls the starting point back when the video ends before the gap's middle. The
    // test above guarantees lo <= hi, which std::clamp requires.
    const uint64_t d = std::clamp(gap.start + width / 2, lo, hi);
    std::optional<uint64_t> down, up;
    for (uint64_t i = d;; --i) {
      if (!taken.contains(i)) {
        down = i;
        break;
      }
      if (i == lo) break;
    }
    for (uint64_t i = d; i < hi;) {
      ++i;
      if (!taken.contains(i)) {
        up = i;
        break;
      }
    }
    // Step counts alone would not decide, because d rounds down. In the gap 10 to 21 with 15
    // taken, 14 and 16 are one step away each, but the true middle is 15.5, so 16 wins; in the gap
    // 10 to 20 they tie and 14 is kept.
    if (down && up)
      return distance_to_middle(*up, gap) < distance_to_middle(*down, gap) ? up : down;
    return down ? down : up;
  }
  const double width = gap.end > gap.start ? static_cast<double>(gap.end - gap.start) : 0.0;
  const double middle = static_cast<double>(gap.start) + width * 0.5;
  std::optional<uint64_t> best;
  double best_distance = 0;
  for (const PlannedFrame& f : plan.candidate_frames) {
    const uint64_t i = f.source_frame_index;
    if (i <= gap.start || i >= gap.end || taken.contains(i)) continue;
    const double distance = std::abs(static_cast<double>(i) - middle);
    // The last clause makes the choice independent of the order of candidate_frames.
    if (!best || distance < best_distance || (distance == best_distance && i < *best)) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

Result<BridgeBackfillPlan> plan_bridge_backfill_cancellable(const FramePlan& frame_plan,
                                                            const std::set<uint64_t>& registered,
                                                            uint64_t registered_count,
                                                            const CancellationToken& cancel) {
  const uint64_t n = frame_plan.selected_frames.size();
  BridgeBackfillPlan plan;
  plan.initial_registered_images = registered_count;
  plan.initial_input_images = n;
  plan.initial_registration_ratio =
      n == 0 ? 0.0 : static_cast<double>(registered_count) / static_cast<double>(n);
  plan.available_budget = frame_plan.rescue_max_frames > n ? frame_plan.rescue_max_frames - n : 0;
  // Every exit below goes through here, so a cancelled run returns an error and not a plan cut
  // short.
  auto finished = [&]() -> Result<BridgeBackfillPlan> {
    if (cancel.cancelled()) return fail(Error::cancelled());
    return plan;
  };
  if (plan.available_budget == 0 || plan.initial_registration_ratio >= bridge_trigger_ratio() ||
      cancel.cancelled())
    return finished();

  // find_gaps reads neighbors in the list as neighbors in the video, so the frames must be in
  // source order.
  std::vector<PlannedFrame> sorted = frame_plan.selected_frames;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PlannedFrame& a, const PlannedFrame& b) {
    return a.source_frame_index < b.source_frame_index;
  });
  std::set<uint64_t> taken;
  // Frames already selected are blocked, including those that failed to register, so each pick is
  // a frame not yet in the input.
  for (const PlannedFrame& f : sorted) taken.insert(f.source_frame_index);
  if ((!frame_plan.bridge_source_frames && frame_plan.candidate_frames.empty()) ||
      registered.empty())
    return finished();

  std::vector<BackfillGap> gaps = find_gaps(sorted, registered);
  plan.internal_gap_count = static_cast<uint64_t>(
      std::count_if(gaps.begin(), gaps.end(), [](const BackfillGap& g) { return !g.edge; }));
  // Example with bridge_source_frames set and the frames free: a gap 0 to 30 first yields 15 and
  // splits into 0 to 15 and 15 to 30. Both are 15 wide, so the lower start goes first and yields
  // 7, then the other yields 22.
  while (plan.selected_frame_indices.size() < plan.available_budget && !cancel.cancelled() &&
         !gaps.empty()) {
    std::optional<size_t> chosen;
    uint64_t chosen_candidate = 0;
    for (size_t i = 0; i < gaps.size(); ++i) {
      auto c = candidate_for_gap(gaps[i], frame_plan, taken);
      if (!c) continue;
      // Ties go to the gap later in the list.
      if (!chosen || !better(gaps[*chosen], chosen_candidate, gaps[i], *c)) {
        chosen = i;
        chosen_candidate = *c;
      }
    }
    if (!chosen) break;
    const BackfillGap gap = gaps[*chosen];
    gaps[*chosen] = gaps.back();
    gaps.pop_back();
    const uint64_t c = chosen_candidate;
    taken.insert(c);
    plan.selected_frame_indices.push_back(c);
    ++(gap.edge ? plan.edge_extension_count : plan.internal_bridge_count);
    plan.selection_trace.push_back({gap.start, gap.end, c, gap.edge});
    for (const BackfillGap part :
         {BackfillGap{gap.start, c, gap.edge}, BackfillGap{c, gap.end, gap.edge}}) {
      // A span under 2 has no index strictly inside it. c lies strictly between the gap's ends, so
      // neither subtraction can wrap.
      if (part.end - part.start >= 2 && candidate_for_gap(part, frame_plan, taken))
        gaps.push_back(part);
    }
  }
  return finished();
}

Result<std::set<uint64_t>> read_registered_source_indices(const stdfs::path& model) {
  TZ_TRY(r, sfm::detail::BinaryReader::open(model / "images.bin"));
  TZ_TRY(count, r.u64());
  std::set<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) {
    TZ_CHECK(r.skip(64));
    TZ_TRY(name, r.name(static_cast<size_t>(std::min<uint64_t>(r.remaining(), SIZE_MAX))));
    if (!name) return fail(sfm::detail::unexpected_eof());
    if (!utf8::valid(*name))
      return fail_message(
          "COLMAP image name is not UTF-8: invalid utf-8 sequence in the image name");
    TZ_TRY(points, r.u64());
    // Each point takes 24 bytes. A damaged count could overflow the multiplication, so the product
    // saturates and the skip is then capped at the bytes that remain.
    const uint64_t skip = points > UINT64_MAX / 24 ? UINT64_MAX : points * 24;
    // A record cut inside its point data is the file's last: the skip ends quietly there.
    TZ_CHECK(r.skip(std::min(skip, r.remaining())));
    // frame_0000000042.png gives 42. Images with another prefix, or with anything but digits after
    // it and an optional plus, are passed over without an error.
    const std::string stem = stdfs::path(*name).stem().string();
    if (!stem.starts_with("frame_")) continue;
    std::string_view digits = std::string_view(stem).substr(6);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) continue;
    uint64_t v = 0;
    bool ok = true;
    for (char c : digits) {
      // Tests before multiplying that v * 10 plus the digit fits: after 1844674407370955161, a 5
      // is the largest digit still accepted.
      if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) out.insert(v);
  }
  return out;
}

Result<uint64_t> write_bridge_pair_list(const stdfs::path& path,
                                        const std::vector<uint64_t>& frame_indices,
                                        const std::vector<uint64_t>& new_frame_indices, bool png) {
  std::vector<uint64_t> frames = frame_indices;
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  const std::set<uint64_t> fresh(new_frame_indices.begin(), new_frame_indices.end());
  // Each pair is stored lower index first, so two new frames within each other's window produce
  // one line.
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!fresh.contains(frames[i])) continue;
    // The window is ten positions on each side in the sorted list, not ten source indices. In a
    // list of 25, a new frame at position 12 pairs with positions 2 to 22 apart from itself, and
    // one at position 0 with 1 to 10.
    const size_t from = i >= 10 ? i - 10 : 0;
    const size_t to = std::min(i + 10, frames.size() - 1);
    for (size_t j = from; j <= to; ++j)
      if (frames[j] != frames[i])
        pairs.insert({std::min(frames[i], frames[j]), std::max(frames[i], frames[j])});
  }
  std::string text;
  for (const auto& [a, b] : pairs)
    text += frame_image_name(a, png) + " " + frame_image_name(b, png) + "\n";
  TZ_TRY(fd, fs::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  TZ_CHECK(fs::write_all(fd.get(), text));
  return static_cast<uint64_t>(pairs.size());
}

// Pads to at least ten digits, so 42 becomes frame_0000000042.jpg; longer numbers are kept whole
// and still parse back.
std::string frame_image_name(uint64_t source_index, bool png) {
  return fmt::format("frame_{:010}.{}", source_index, png ? "png" : "jpg");
}

}  // namespace tz::media
