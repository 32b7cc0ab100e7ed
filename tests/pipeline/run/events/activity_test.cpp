// Long-step reporters, feature-group counts, the pipeline result and candidate helpers.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engines/fixture.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/publication/candidates.h"
#include "pipeline/run/runner.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

using namespace std::chrono_literals;

// Drives long-step reporters, feature-group counts, the JSON form of a pipeline result and the
// helpers that find a finished model. The reporter tests build a PipelineRunner around the
// callback, shorten the shared timing before any reporter exists, then let real time pass and read
// the collected list once the reporter has finished. The callback captures this, so the collector
// is declared before the runner and outlives it. The mutex is there because an event may arrive
// from another thread while the test thread sleeps. The remaining tests need no clock and compare
// returned values directly.
struct Events {
  std::mutex mutex;
  std::vector<PipelineEvent> list;
  EventCallback callback() {
    return [this](PipelineEvent e) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(e));
    };
  }
};

// The timing is set through a static function, so a value left behind would reach the tests that
// run later in the same process. TearDown passes an empty value after each test, failed ones
// included.
class Activity : public ::testing::Test {
 protected:
  void TearDown() override { ApplicationActivity::set_timing_for_tests({}); }
};

TEST_F(Activity, OperationReporterCountsAtMostOncePerInterval) {
  // Both silence limits are 10 s, far beyond the 250 ms this test sleeps, so no heartbeat can add
  // to the event count.
  ApplicationActivity::set_timing_for_tests(
      {.tick = 10ms, .first_silence = 10s, .repeat = 10s, .counts_interval = 200ms});
  Events got;
  PipelineRunner runner(engines::EnginePaths{}, got.callback());
  auto activity = runner.application_activity(PipelineStage::Exporting, "正在写入", 40);
  activity.update(10, 40);  // within the interval: nothing
  // 250 ms is longer than the 200 ms counts interval, so the next update is due and 20/40 goes
  // out, while 10/40 is never seen.
  std::this_thread::sleep_for(250ms);
  activity.update(20, 40);
  activity.update(40, 40);  // completion always goes out
  activity.update(5, 0);    // impossible counts are ignored
  activity.finish();        // completion was announced: nothing more
  // The three events are 0/40 on creation, 20/40 after the interval and 40/40 on completion.
  ASSERT_EQ(got.list.size(), 3u);
  EXPECT_EQ(got.list[0].kind, EventKind::Stage);
  EXPECT_EQ(got.list[0].message, "正在写入：0/40");
  EXPECT_EQ(got.list[0].unit, "files");
  EXPECT_EQ(got.list[1].message, "正在写入：20/40");
  EXPECT_EQ(got.list[1].kind, EventKind::Progress);
  EXPECT_EQ(got.list[2].current, 40u);
}

TEST_F(Activity, ObservedReporterLogsAndHeartbeatsWhileSilent) {
  // With 450 ms of silence, beats fall due at about 100 ms and 300 ms and the next would come at
  // 500 ms, hence one or two. The 1 s counts interval holds back the 3/10 update, so it is finish
  // that sends it.
  ApplicationActivity::set_timing_for_tests(
      {.tick = 10ms, .first_silence = 100ms, .repeat = 200ms, .counts_interval = 1s});
  Events got;
  PipelineRunner runner(engines::EnginePaths{}, got.callback());
  // The observed reporter is given no stage of its own. It takes the one current here, and this
  // report is also messages[0].
  runner.events().stage(PipelineStage::Matching, "m", std::nullopt);
  auto activity = runner.observed_activity("正在检查可复用结果");
  std::this_thread::sleep_for(450ms);
  activity.update(3, 10);
  activity.finish();
  std::vector<std::string> messages;
  for (const auto& e : got.list) messages.push_back(e.message);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[1], "正在检查可复用结果");
  EXPECT_EQ(got.list[1].stage, PipelineStage::Matching);
  int beats = 0;
  for (const auto& m : messages)
    if (m == "正在检查可复用结果。此步骤可能耗时较长，请耐心等待") ++beats;
  EXPECT_GE(beats, 1);
  EXPECT_LE(beats, 2) << "after the first beat at 100 ms, at most one every 200 ms";
  EXPECT_EQ(got.list.back().message, "正在检查可复用结果：3/10") << "finish after 3 of 10";
  EXPECT_FALSE(got.list.back().current) << "log reporters carry no counts";
}

TEST_F(Activity, CancelledOrSupersededReporterFallsSilent) {
  // A counts interval of zero rules out rate limiting as the cause of the silence, which leaves
  // the superseded operation and the cancellation.
  ApplicationActivity::set_timing_for_tests(
      {.tick = 10ms, .first_silence = 20ms, .repeat = 20ms, .counts_interval = 0ms});
  Events got;
  PipelineRunner runner(engines::EnginePaths{}, got.callback());
  runner.events().stage(PipelineStage::Matching, "m", std::nullopt);
  auto left_behind = runner.observed_activity("old step");
  runner.events().stage(PipelineStage::Reconstructing, "next", std::nullopt);
  // 100 ms is five times the 20 ms silence limit, so a reporter that was still live would have
  // sent heartbeats by now.
  std::this_thread::sleep_for(100ms);
  left_behind.update(1, 2);
  runner.cancel();
  // A reporter created after the cancellation does not even send its first line.
  auto after_cancel = runner.observed_activity("late");
  after_cancel.update(1, 2);
  after_cancel.finish();
  for (const auto& e : got.list) {
    if (e.message.starts_with("old step")) {
      EXPECT_EQ(e.operation->id, 1u) << "only the first line, in its own operation";
    }
    EXPECT_EQ(e.message.find("late"), std::string::npos);
  }
  EXPECT_EQ(got.list.size(), 3u) << "two stage reports and the first line of the old step";
}

TEST(FeatureProgress, GroupsAddUpAndNeverRunBackwards) {
  // The two groups give the scope a total of 150, which is the second number in every count below.
  FeatureProgressScope scope({{"A", 100}, {"B", 50}});
  FeatureGroupProgress a("A", scope);
  EXPECT_EQ(a.begin(4), (FeatureCounts{0, 150}));
  EXPECT_EQ(a.report(4, 40, 100), (FeatureCounts{40, 150}));
  // A lower count for the same operation is answered with the highest one so far, 40.
  EXPECT_EQ(a.report(4, 30, 100), (FeatureCounts{40, 150}));
  // These three are refused: a total of 60 where the group expects 100, a count above its total,
  // and operation 5, which has not begun yet.
  EXPECT_EQ(a.report(4, 10, 60), std::nullopt);
  EXPECT_EQ(a.report(4, 120, 100), std::nullopt);
  EXPECT_EQ(a.report(5, 50, 100), std::nullopt);
  EXPECT_EQ(a.begin(5), (FeatureCounts{40, 150})) << "a new operation takes the group over";
  // Validation fills the group to its expected 100 whatever was reported. A second validation
  // changes nothing and returns nothing.
  EXPECT_EQ(a.validated(5), (FeatureCounts{100, 150}));
  EXPECT_EQ(a.validated(5), std::nullopt);
  // Group B never reported, yet completing the scope counts its 50 as well.
  EXPECT_EQ(scope.validated_complete(), (FeatureCounts{150, 150}));

  // A zero count, a name listed twice and an empty list each make the scope unusable: it yields no
  // counts, though a group that is listed still knows its expected number.
  for (auto bad :
       {std::vector<std::pair<std::string, uint64_t>>{{"A", 0}}, {{"A", 1}, {"A", 2}}, {}}) {
    FeatureProgressScope unusable(bad);
    FeatureGroupProgress g("A", unusable);
    EXPECT_FALSE(g.begin(1));
    EXPECT_FALSE(unusable.validated_complete());
    if (!bad.empty()) {
      EXPECT_TRUE(g.expected());
    }
  }
}

TEST(PipelineResultRecord, JsonFormKeepsKeyOrderAndNullWarning) {
  // The video duration is set here but is missing from the expected keys, and it is empty again
  // after reading back. The unset warning is still written, as null.
  PipelineResult r;
  r.projectId = "0b7d8a34-8f4e-4a53-9d56-3a5d1c0b9e11";
  r.projectPath = "/p";
  r.finalPly = "/p/final.ply";
  r.fileSize = 10;
  r.registeredRatio = 0.5;
  r.logsDirectory = "/p/logs";
  r.videoDurationSeconds = 3.0;
  json::Value v = r.to_json();
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"projectId", "projectPath", "finalPly", "fileSize",
                                            "splatCount", "inputImages", "registeredImages",
                                            "registeredRatio", "points3d", "durationMs",
                                            "completedAt", "warning", "logsDirectory"}));
  EXPECT_TRUE(v.find("warning")->is_null());
  // Reading tolerates an unknown key, and an integer where a ratio is expected: 1 becomes 1.0. A
  // missing durationMs, or a value that is not an object, is an error.
  v.set("extra", json::Value(1));
  v.find("registeredRatio")->operator=(json::Value(1));
  auto back = PipelineResult::from_json(v);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_FALSE(back->videoDurationSeconds);
  EXPECT_EQ(back->registeredRatio, 1.0);
  v.erase("durationMs");
  EXPECT_FALSE(PipelineResult::from_json(v));
  EXPECT_FALSE(PipelineResult::from_json(json::Value::array()));
}

TEST(Candidates, IdsAndDurations) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "a/"})
    EXPECT_FALSE(video_road::safe_candidate_id(bad)) << bad;
  EXPECT_TRUE(video_road::safe_candidate_id("attempt-12"));
  // Durations are in milliseconds. 3599999 is 59 min 59.999 s and the fraction is cut off, not
  // rounded. Hours do not wrap at a day: 360000000 / 3600000 = 100.
  EXPECT_EQ(format_duration(0), "00:00:00");
  EXPECT_EQ(format_duration(3599999), "00:59:59");
  EXPECT_EQ(format_duration(86400000), "24:00:00");
  EXPECT_EQ(format_duration(360000000), "100:00:00");
}

// The trainer output a resumed work order publishes lies in the folder of its own attempt: a
// re-shoot's recipe names the attempt pair of its fallbacks, a material work order the training
// attempt of that pair, anything else the trainer folder itself.
TEST(Candidates, AWorkOrderLooksOnlyInTheFolderOfItsAttempt) {
  namespace stdfs = std::filesystem;
  engines::testing::TempDir tmp;
  const auto paths = project::ProjectPaths::existing("p", tmp.path() / "project");
  const std::string model = splat::testing::gaussian_model(4).bytes();
  // The same bytes go into every folder, so the returned path alone shows which one was chosen.
  // The folders a case does not expect act as decoys.
  for (const char* folder :
       {"", "attempt-0-0", "attempt-1-2", "collection-training-0", "collection-training-2"}) {
    stdfs::create_directories(paths.brush / folder);
    std::ofstream(paths.brush / folder / "final.ply.tmp", std::ios::binary) << model;
  }
  project::ReshootRecipe recipe;
  recipe.reconstruction_fallbacks = 1;
  recipe.training_fallbacks = 2;
  // Without a re-shoot there is no recipe, so material inputs alone lead to training attempt 0.
  // With the recipe's fallbacks 1 and 2, a re-shoot gives attempt-1-2, and with inputs just the
  // second number remains, collection-training-2.
  struct Case {
    bool reshoot;
    bool inputs;
    const char* folder;
  } cases[] = {
      {false, false, ""},
      {true, false, "attempt-1-2"},
      {false, true, "collection-training-0"},
      {true, true, "collection-training-2"},
  };
  for (const Case& c : cases) {
    project::PipelineStateFile state;
    if (c.reshoot) {
      state.reshoot = project::ReshootState{};
      state.reshoot->recipe = recipe;
    }
    // An empty object is enough: the presence of inputs decides, not their content.
    if (c.inputs) state.inputs = json::Value::object();
    const auto found = work_order_candidate(paths, state);
    ASSERT_TRUE(found) << c.folder;
    EXPECT_EQ(found->lexically_normal(),
              (paths.brush / c.folder / "final.ply.tmp").lexically_normal())
        << c.folder;
  }
  // A re-shoot's folder without an output gives none, even with outputs beside it.
  stdfs::remove(paths.brush / "attempt-1-2" / "final.ply.tmp");
  project::PipelineStateFile state;
  state.reshoot = project::ReshootState{};
  state.reshoot->recipe = recipe;
  EXPECT_FALSE(work_order_candidate(paths, state));
}

}  // namespace
}  // namespace tz::pipeline
