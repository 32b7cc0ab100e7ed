/*
 * Tests how extra video frames are chosen to fill the gaps between the registered frames of a
 * reconstruction, and how those choices are read, written and stored. A planner case builds a
 * FramePlan in memory, hands it over with a set of registered indices, and compares the picks in
 * their order with the trace that explains them. The other tests cover the steps around it: taking
 * indices from COLMAP's images.bin, writing the pair list, and the JSON records. The tests that
 * use files write the same temporary path again and again, so their steps depend on their order.
 */
#include "media/video/bridge_backfill.h"
#include "core/result_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;

// Extra frames can come from two places: a source of bridge_source frames, or a list of
// candidates. With neither, the plan offers nothing to pick. Timestamps stay 0.0, since the
// expectations rest on indices alone.
FramePlan plan_of(std::vector<uint64_t> selected, uint64_t rescue_max,
                  std::optional<uint64_t> bridge_source = std::nullopt,
                  std::vector<uint64_t> candidates = {}) {
  FramePlan p;
  for (uint64_t i : selected) p.selected_frames.push_back({i, 0.0});
  for (uint64_t i : candidates) p.candidate_frames.push_back({i, 0.0});
  p.rescue_max_frames = rescue_max;
  p.bridge_source_frames = bridge_source;
  return p;
}

// The check is not fatal: after a failure the caller goes on with an empty plan instead of reading
// a value that is not there.
BridgeBackfillPlan plan(const FramePlan& p, const std::set<uint64_t>& registered) {
  CancellationToken token;
  auto r = plan_bridge_backfill_cancellable(p, registered, registered.size(), token);
  EXPECT_TRUE(r);
  return r ? *r : BridgeBackfillPlan{};
}

// The budget is rescue_max less the selected frames, so 9 with five frames leaves four picks. In
// the gap (0, 40) they go so: the middle 20 is an input frame, giving 19; the wider half (19, 40)
// gives 29; (0, 19) is then the widest and gives 9; (29, 40), 11 wide, beats the 10 of (9, 19) and
// gives 34.
TEST(BridgeBackfillPlanner, GapsAtTheStartInTheMiddleAtTheEndAllAndNone) {
  ASSERT_DOUBLE_EQ(bridge_trigger_ratio(), 0.8);
  struct Case {
    const char* what;
    FramePlan frames;
    std::set<uint64_t> registered;
    std::vector<uint64_t> chosen;
    uint64_t internal_gaps, internal, edge;
  };
  // A plan that offers no extra frames reports no gaps either, though (0, 30) lies open in that
  // case. With candidates only, 6 is 4 away from the middle 10 and 15 is 5 away, so 6 goes first;
  // the rest (6, 20) then yields 15.
  const std::vector<Case> cases = {
      // 10 and 50 unregistered: an internal gap (0, 20) and an edge gap (30, 50), both 20
      // wide. The internal one is served first (9: 10 is an input frame, 9 and 11 are as near),
      // then its halves, wider than nothing, keep winning over the edge gap.
      {"middle and end", plan_of({0, 10, 20, 30, 50}, 8, 100), {0, 20, 30}, {9, 14, 4}, 1, 3, 0},
      {"start", plan_of({0, 10, 20, 30}, 5, 100), {20, 30}, {9}, 0, 0, 1},
      {"end", plan_of({0, 10, 20, 30}, 5, 100), {0, 10}, {19}, 0, 0, 1},
      {"one wide gap split again and again",
       plan_of({0, 10, 20, 30, 40}, 9, 100),
       {0, 40},
       {19, 29, 9, 34},
       1,
       4,
       0},
      {"none registered", plan_of({0, 10, 20}, 10, 100), {}, {}, 0, 0, 0},
      {"no frames", plan_of({}, 10, 100), {}, {}, 0, 0, 0},
      {"no budget", plan_of({0, 10, 20}, 3, 100), {0}, {}, 0, 0, 0},
      {"no extra frames offered", plan_of({0, 10, 20, 30}, 10), {0, 30}, {}, 0, 0, 0},
      {"candidates only",
       plan_of({0, 10, 20}, 5, std::nullopt, {4, 6, 15, 20}),
       {0, 20},
       {6, 15},
       1,
       2,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeBackfillPlan p = plan(c.frames, c.registered);
    EXPECT_EQ(p.selected_frame_indices, c.chosen);
    EXPECT_EQ(p.internal_gap_count, c.internal_gaps);
    EXPECT_EQ(p.internal_bridge_count, c.internal);
    EXPECT_EQ(p.edge_extension_count, c.edge);
    ASSERT_EQ(p.selection_trace.size(), p.selected_frame_indices.size());
    for (size_t k = 0; k < p.selection_trace.size(); ++k) {
      const auto& s = p.selection_trace[k];
      EXPECT_EQ(s.selected_frame_index, p.selected_frame_indices[k]);
      EXPECT_LT(s.gap_start_frame_index, s.selected_frame_index);
      EXPECT_GT(s.gap_end_frame_index, s.selected_frame_index);
    }
    EXPECT_LE(p.selected_frame_indices.size(), p.available_budget);
  }

  // The figures of a plan that chooses nothing.
  BridgeBackfillPlan empty = plan(plan_of({}, 10, 100), {});
  // Zero of zero frames is reported as 0.0, not as the NaN a plain division would give.
  EXPECT_EQ(empty.initial_registration_ratio, 0.0);
  EXPECT_EQ(empty.available_budget, 10u);
  // A ratio equal to the trigger chooses nothing: 4 of 5 registered.
  EXPECT_TRUE(
      plan(plan_of({0, 10, 20, 30, 40}, 20, 100), {0, 10, 20, 30}).selected_frame_indices.empty());

  // The gap and the budget of this plan would otherwise yield picks, so the result can only come
  // from the cancelled token.
  CancellationToken cancelled;
  cancelled.cancel();
  auto r = plan_bridge_backfill_cancellable(plan_of({0, 10, 20}, 10, 100), {0}, 1, cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

// The pick is the free frame nearest the middle, strictly inside the gap. With 12 to 16 taken in
// (10, 18), 11 and 17 are both 3 away from 14, so the lower wins. The pair at UINT64_MAX has no
// frame between its ends, and adding the two would overflow 64 bits.
TEST(BridgeBackfillPlanner, CandidateOfAGap) {
  const FramePlan any = plan_of({}, 0, 1000);
  struct Case {
    BackfillGap gap;
    std::set<uint64_t> taken;
    std::optional<uint64_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {{10, 13}, {}, 11},  // 11 and 12 are as near the middle 11.5: the lower
           {{10, 11}, {}, std::nullopt},
           {{10, 18}, {14}, 13},  // down from 14 meets 13; 15 is as near: the lower
           {{10, 18}, {12, 13, 14, 15, 16}, 11},
           {{990, 2000}, {}, 999},  // bounded by the source's last frame
           {{UINT64_MAX - 1, UINT64_MAX}, {}, std::nullopt},
       })
    EXPECT_EQ(candidate_for_gap(c.gap, any, c.taken), c.expected)
        << c.gap.start << " " << c.gap.end;

  const FramePlan listed = plan_of({}, 0, std::nullopt, {10, 12, 14, 16});
  EXPECT_EQ(candidate_for_gap({10, 16}, listed, {}), 12u);  // the gap's ends are never taken
  EXPECT_EQ(candidate_for_gap({10, 16}, listed, {12}), 14u);
  EXPECT_EQ(candidate_for_gap({10, 12}, listed, {}), std::nullopt);
}

// Appends the bytes in the host's order, which matches COLMAP's little-endian files on a
// little-endian machine.
void put_u64(std::string& out, uint64_t v) {
  out.append(reinterpret_cast<const char*>(&v), 8);
}

// images.bin with the given names, each with `points` 2-D points.
std::string images_bin(const std::vector<std::string>& names, uint64_t points = 1) {
  std::string b;
  put_u64(b, names.size());
  for (const std::string& n : names) {
    // The fixed part of a COLMAP image record: a 4-byte image id, seven doubles of pose and a
    // 4-byte camera id, 4 + 56 + 4 = 64.
    b.append(64, '\0');
    b += n;
    b += '\0';
    put_u64(b, points);
    b.append(points * 24, '\0');
  }
  return b;
}

TEST(BridgeBackfillPlanner, RegisteredSourceIndicesFromImagesBin) {
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("tz-bridge-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto write = [&](const std::string& bytes) {
    std::ofstream(dir / "images.bin", std::ios::binary) << bytes;
  };
  // Two of the seven names give an index: the folder is dropped from the first, and a plus sign is
  // accepted. The last number is beyond 64 bits, and its name is skipped without an error.
  write(images_bin({"frames/frame_0000000042.jpg", "frame_+7.png", "frame_.jpg", "frame_-3.jpg",
                    "frame_12a.jpg", "img_0001.jpg", "frame_99999999999999999999.jpg"}));
  auto r = read_registered_source_indices(dir);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::set<uint64_t>{7, 42}));

  // The last record cut inside its point data still reads; one cut inside a name does not.
  std::string full = images_bin({"frame_0000000001.jpg", "frame_0000000002.jpg"}, 3);
  write(full.substr(0, full.size() - 10));
  ASSERT_TRUE(read_registered_source_indices(dir));
  EXPECT_EQ(value_of(read_registered_source_indices(dir)), (std::set<uint64_t>{1, 2}));
  // Keeps the count, the fixed part and five characters of the name, so the zero byte that ends it
  // is missing.
  write(full.substr(0, 8 + 64 + 5));
  EXPECT_TRUE(error_of(read_registered_source_indices(dir)).is(Error::Kind::Io));
  write(images_bin({"frame_\xff.jpg"}));
  EXPECT_NE(error_of(read_registered_source_indices(dir))
                .display()
                .find("COLMAP image name is not UTF-8: "),
            std::string::npos);
  stdfs::remove_all(dir);
}

TEST(BridgeBackfillPlanner, PairList) {
  const stdfs::path file =
      stdfs::temp_directory_path() / ("tz-pairs-" + std::to_string(::getpid()));
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The indices are sorted and the second 2 is dropped. A pair is written when one side is a
  // bridge frame, so 1 with 3 is left out.
  EXPECT_EQ(value_of(write_bridge_pair_list(file, {3, 1, 2, 2}, {2}, false)), 2u);
  EXPECT_EQ(read(),
            "frame_0000000001.jpg frame_0000000002.jpg\n"
            "frame_0000000002.jpg frame_0000000003.jpg\n");
  EXPECT_EQ(value_of(write_bridge_pair_list(file, {1, 2, 3}, {}, true)), 0u);
  EXPECT_EQ(read(), "");
  std::vector<uint64_t> thirty;
  for (uint64_t i = 0; i < 30; ++i) thirty.push_back(i * 3);
  // Frame 45 stands at position 15 and frame 15 at position 5. Twenty pairs fit ten neighbours on
  // each side, counted by position and not by frame number.
  EXPECT_EQ(value_of(write_bridge_pair_list(file, thirty, {45}, true)), 20u);
  EXPECT_NE(read().find("frame_0000000015.png frame_0000000045.png\n"), std::string::npos);
  stdfs::remove(file);
}

TEST(BridgeBackfillRecords, JsonForms) {
  auto checkpoint = json::from_text<BridgeBackfillCheckpoint>("{}");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(
      checkpoint->to_json().dump(),
      R"({"status":"notEvaluated","plan":null,"initialModel":null,"selectedModel":null,"finalRegisteredImages":null,"finalPoints3d":null,"durationMs":null})");
  auto running = json::from_text<BridgeBackfillCheckpoint>(R"({"status":"running","extra":1})");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, BridgeBackfillStatus::Running);
  EXPECT_FALSE(running->plan);
  EXPECT_FALSE(json::from_text<BridgeBackfillCheckpoint>(R"({"status":"paused"})"));
  EXPECT_FALSE(json::from_text<BridgeBackfillCheckpoint>(R"({"status":null})"));

  const std::string plan =
      R"({"initialRegisteredImages":3,"initialInputImages":5,"initialRegistrationRatio":0.6,"availableBudget":3,"selectedFrameIndices":[],"internalGapCount":1,"internalBridgeCount":0,"edgeExtensionCount":0})";
  auto p = json::from_text<BridgeBackfillPlan>(plan);
  ASSERT_TRUE(p) << p.error().display();
  // Cuts the closing brace to append the trace: a record without selectionTrace is read with an
  // empty one, which is written last. A missing availableBudget, by contrast, is refused.
  EXPECT_EQ(p->to_json().dump(), plan.substr(0, plan.size() - 1) + R"(,"selectionTrace":[]})");
  EXPECT_FALSE(json::from_text<BridgeBackfillPlan>(
      R"({"initialRegisteredImages":3,"initialInputImages":5,"initialRegistrationRatio":0.6,"selectedFrameIndices":[],"internalGapCount":1,"internalBridgeCount":0,"edgeExtensionCount":0})"));
}

}  // namespace
}  // namespace tz::media
