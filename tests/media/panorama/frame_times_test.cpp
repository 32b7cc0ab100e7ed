/*
 * Checks how per-frame timestamps printed by FFprobe become a frame plan and a stored time index.
 * Text lines are parsed into frame times; apply_frame_times validates the list, fills indices and
 * timestamps into the caller's plan and returns the frames to keep; the index file later turns
 * frame numbers back into timestamps. The plan and index cases use synthetic lists from times(),
 * while the last two tests start real processes: FFprobe on a generated video, and a script that
 * floods its output.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/result_checks.h"
#include "image/test_support.h"
#include "media/panorama/frames/frame_times.h"

namespace tz::media {
namespace {

std::filesystem::path ffprobe() {
  return fs::find_program("ffprobe").value_or("/usr/bin/ffprobe");
}

namespace stdfs = std::filesystem;

// Frame i gets pts i * 100 and time i * step. Frame 3 therefore sits at 3 * 0.1, which in doubles
// is 0.30000000000000004, and the exact comparisons below rely on that product.
std::vector<FrameTime> times(uint64_t n, double step = 0.1) {
  std::vector<FrameTime> out;
  for (uint64_t i = 0; i < n; ++i)
    out.push_back({i, static_cast<int64_t>(i) * 100, static_cast<double>(i) * step});
  return out;
}

TEST(FrameLine, Fields) {
  auto a = parse_frame_line("best_effort_timestamp=1001|best_effort_timestamp_time=0.033367");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pts, 1001);
  EXPECT_DOUBLE_EQ(a->timestamp_seconds, 0.033367);
  // N/A still counts as a frame line: pts falls back to 0 and the time to NaN, a value
  // apply_frame_times later refuses.
  auto na = parse_frame_line("best_effort_timestamp=N/A|best_effort_timestamp_time=N/A");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->pts, 0);
  EXPECT_TRUE(std::isnan(na->timestamp_seconds));
  auto only = parse_frame_line("best_effort_timestamp=5");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->pts, 5);
  EXPECT_TRUE(std::isnan(only->timestamp_seconds));
  // A repeated key takes its last value, and a number too large for 64 bits falls back to 0 just
  // as N/A does. A line without a known key gives no frame.
  EXPECT_EQ(parse_frame_line("best_effort_timestamp=1|best_effort_timestamp=-7")->pts, -7);
  EXPECT_EQ(parse_frame_line("best_effort_timestamp=99999999999999999999")->pts, 0);
  EXPECT_FALSE(parse_frame_line(""));
  EXPECT_FALSE(parse_frame_line("pkt_pts=3|other"));
}

TEST(ApplyFrameTimes, PlansWithoutFramesGetSpreadSelections) {
  FramePlan plan;
  plan.estimated_frames = 10;
  // Selection i is floor(i * 95 / 10): i = 1 gives 9.5, so 9, and i = 9 gives 85.5, so 85. The
  // final frame, 94, is not picked.
  auto list = apply_frame_times(plan, times(95)).value();
  std::vector<uint64_t> idx;
  for (const auto& f : plan.selected_frames) idx.push_back(f.source_frame_index);
  EXPECT_EQ(idx, (std::vector<uint64_t>{0, 9, 19, 28, 38, 47, 57, 66, 76, 85}));
  EXPECT_DOUBLE_EQ(plan.selected_frames[1].timestamp_seconds, 0.9);
  EXPECT_EQ(plan.estimated_frames, 10u);
  EXPECT_EQ(list.size(), 10u);

  FramePlan empty;
  apply_frame_times(empty, times(5)).value();
  ASSERT_EQ(empty.selected_frames.size(), 1u);
  EXPECT_EQ(empty.estimated_frames, 1u);
}

TEST(ApplyFrameTimes, RefusalsAndBridgePlans) {
  FramePlan plan;
  // 1790 frames carry indices 0 to 1789, so a selection at 1795 cannot be given a time.
  plan.selected_frames = {{1795, 0}};
  EXPECT_EQ(message_of(apply_frame_times(plan, times(1790))), kFrameCountMismatch);

  // Each list breaks one rule: the time drops from 0.1 to 0.05, a time is NaN, the index jumps
  // from 1 to 5, or there are no frames.
  auto backwards = times(3);
  backwards[2].timestamp_seconds = 0.05;
  auto nan = times(3);
  nan[1].timestamp_seconds = std::nan("");
  auto gap = times(3);
  gap[2].source_frame_index = 5;
  for (const auto& bad : {backwards, nan, gap, std::vector<FrameTime>{}}) {
    FramePlan p;
    EXPECT_EQ(message_of(apply_frame_times(p, bad)), kFrameTimesUnusable);
  }
  // Times need only be non-decreasing, so two frames at 0.1 pass.
  auto same = times(3);
  same[2].timestamp_seconds = same[1].timestamp_seconds;
  FramePlan ok;
  EXPECT_TRUE(apply_frame_times(ok, same));

  FramePlan bridge;
  // A bridge plan gets every frame back, not just its 480 selections. The expected 1800 is
  // replaced by the 1790 found, and the ratio uses the new count. Selections end at 479 * 3 =
  // 1437, so none falls out of range.
  bridge.bridge_source_frames = 1800;
  for (uint64_t i = 0; i < 480; ++i) bridge.selected_frames.push_back({i * 3, 0});
  auto all = apply_frame_times(bridge, times(1790)).value();
  EXPECT_EQ(all.size(), 1790u);
  EXPECT_EQ(bridge.bridge_source_frames, 1790u);
  EXPECT_EQ(bridge.rescue_max_frames, 576u);
  EXPECT_DOUBLE_EQ(bridge.retention_ratio, 480.0 / 1790.0);

  FramePlan overlap;
  // The result is the sorted union {2, 3, 4}, with the shared frame 4 listed once. The plan's own
  // candidate list keeps its order and only has its times filled in.
  overlap.selected_frames = {{2, 0}, {4, 0}};
  overlap.candidate_frames = {{4, 0}, {3, 0}};
  auto filtered = apply_frame_times(overlap, times(6)).value();
  ASSERT_EQ(filtered.size(), 3u);
  EXPECT_EQ(filtered[0].source_frame_index, 2u);
  EXPECT_EQ(filtered[2].source_frame_index, 4u);
  EXPECT_DOUBLE_EQ(overlap.candidate_frames[1].timestamp_seconds, 0.30000000000000004);
}

TEST(FrameTimeIndex, FileAndBridgeFrames) {
  testing::TempDir dir;
  ASSERT_TRUE(write_frame_times(dir.path(), times(4)));
  std::string text = testing::read_bytes(dir.path() / kFrameTimesFile);
  EXPECT_NE(text.find("\n    \"sourceFrameIndex\": 1,\n    \"pts\": 100,"), std::string::npos);
  EXPECT_EQ(read_frame_times(dir.path()).value(), times(4));
  // Frames come back in the order asked for, duplicates included.
  auto frames = bridge_source_frames(dir.path(), 4, {3, 1, 3}).value();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (PlannedFrame{3, 0.30000000000000004}));
  // The stored count is checked even when no frame is requested.
  EXPECT_EQ(message_of(bridge_source_frames(dir.path(), 5, {})),
            "Panorama bridge source time index is inconsistent");
  EXPECT_EQ(message_of(bridge_source_frames(dir.path(), 4, {4})),
            "Panorama bridge frame index is out of range");
  // Rows may also be plain arrays. Text after the closing bracket is a JSON error, whereas a
  // trailing newline is accepted.
  testing::write_bytes(dir.path() / kFrameTimesFile, "[[0,0,0.0]] x");
  EXPECT_TRUE(error_of(bridge_source_frames(dir.path(), 1, {})).is(Error::Kind::Json));
  testing::write_bytes(dir.path() / kFrameTimesFile, "[[0,0,0.0]]\n");
  EXPECT_TRUE(bridge_source_frames(dir.path(), 1, {0}));
  EXPECT_TRUE(error_of(bridge_source_frames(dir.path() / "none", 1, {})).is(Error::Kind::Io));
}

TEST(ActualFramePlan, RealErpMp4) {
  testing::TempDir dir;
  auto mp4 = dir.path() / "pano.mp4";
  ASSERT_TRUE(testing::make_lavfi_video(mp4, "testsrc2=s=128x64:r=10", 1.0, "libx264", "yuv420p"));
  FramePlan plan;
  // One second at 10 fps is 10 frames, so four selections land on floor(i * 10 / 4) = 0, 2, 5, 7;
  // the second is frame 2 at 0.2 s.
  plan.estimated_frames = 4;
  process::ProcessManager pm;
  auto list = actual_frame_plan(ffprobe(), mp4, plan, pm);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(plan.selected_frames.size(), 4u);
  EXPECT_EQ(plan.selected_frames[1].source_frame_index, 2u);
  EXPECT_NEAR(plan.selected_frames[1].timestamp_seconds, 0.2, 1e-9);
  EXPECT_EQ(list->size(), 4u);

  FramePlan broken;
  auto failed = actual_frame_plan(ffprobe(), dir.path() / "missing.mp4", broken, pm);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Error::Kind::Message));

  // A name that looks like an option stays a file; a playlist is refused, not followed.
  stdfs::rename(mp4, dir.path() / "-x.mp4");
  const auto cwd = stdfs::current_path();
  // The bare name starts with a dash only when given relative to its folder. The old directory is
  // restored before the assertion, as a failing ASSERT returns at once and would leave later tests
  // in the temporary folder.
  stdfs::current_path(dir.path());
  FramePlan relative;
  relative.estimated_frames = 4;
  auto named = actual_frame_plan(ffprobe(), "-x.mp4", relative, pm);
  stdfs::current_path(cwd);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(relative.selected_frames.size(), 4u);
  // Were the playlist followed, FFprobe would block on the FIFO until the watchdog cancels it.
  FramePlan listed;
  process::ProcessManager watched;
  // The watchdog is declared after the manager it cancels, so it is destroyed first. The whitelist
  // text checked below tells a refusal by FFmpeg from a cancellation.
  std::optional<testing::CancelAfter> watchdog(std::in_place, watched, std::chrono::seconds(10));
  auto refused =
      actual_frame_plan(ffprobe(), testing::make_fifo_playlist(dir.path()), listed, watched);
  watchdog.reset();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("not on whitelist"), std::string::npos)
      << refused.error().display();
}

// A probe that would print frame lines without end: at the limit the step stops it, reports the
// timestamp message, and leaves the run's manager uncancelled.
TEST(ActualFramePlan, LimitStopsOnlyTheProbe) {
  testing::TempDir dir;
  auto script = dir.path() / "endless-ffprobe";
  // exec replaces the shell with yes, so the started process is itself the printer. Its lines
  // parse and their equal times are allowed, which leaves the output limit as the reason for the
  // refusal.
  testing::write_bytes(
      script, "#!/bin/sh\nexec yes 'best_effort_timestamp=1|best_effort_timestamp_time=0.5'\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  process::ProcessManager pm;
  FramePlan plan;
  auto r = actual_frame_plan(script, "video.mp4", plan, pm);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), kFrameTimesUnusable);
  EXPECT_FALSE(pm.root_token().cancelled());
  EXPECT_TRUE(plan.selected_frames.empty());
}

}  // namespace
}  // namespace tz::media
