// The process observer fed with the updates the process manager sends: operations and attempts
// of relaunched steps, stale processes, error lines, feature-group counts, trainer snapshots.
#include <gtest/gtest.h>

#include "pipeline/run/runner.h"

namespace tz::pipeline {
namespace {

using process::ProcessUpdate;

// The runner's callback captures this, so a Fixture must stay where it was built: a copy or move
// would leave the callback appending to the old object. The events vector is declared before the
// runner, so it exists before the first callback and outlives the runner.
struct Fixture {
  std::vector<PipelineEvent> events;
  PipelineRunner runner{engines::EnginePaths{}, [this](PipelineEvent e) { events.push_back(e); }};

  // Each call hands over just the events since the previous call, which lets a test discard the
  // start events and look at what one update caused. The clear matters because a moved-from vector
  // has no guaranteed content.
  std::vector<PipelineEvent> take() {
    auto out = std::move(events);
    events.clear();
    return out;
  }
  static ProcessUpdate started(uint32_t pid) { return {ProcessUpdate::Started{pid}}; }
  static ProcessUpdate line(std::string text) {
    return {ProcessUpdate::Output{process::ProcessStream::Stderr, std::move(text)}};
  }
  static ProcessUpdate tick(uint64_t ms) { return {ProcessUpdate::Elapsed{ms}}; }
  static ProcessUpdate exited() { return {ProcessUpdate::Exited{0, "/bin/x"}}; }
};

// Gives the first match, or null when there is none. The pointer refers into the vector passed in,
// so a caller that reads the event must keep that vector in a named variable; a temporary will do
// only for a null check.
const PipelineEvent* find_kind(const std::vector<PipelineEvent>& events, EventKind kind) {
  for (const auto& e : events)
    if (e.kind == kind) return &e;
  return nullptr;
}

TEST(ProcessObserver, RelaunchedStepGetsTheNextAttemptUnderANewOperation) {
  Fixture f;
  auto observer = f.runner.process_observer(PipelineStage::Matching, PipelineEngine::Colmap, 10,
                                            ObserverParser::Matching);
  observer(Fixture::started(100));
  auto first = f.take();
  const auto* start = find_kind(first, EventKind::Stage);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->message, "进程已启动 · PID 100");
  EXPECT_EQ(start->operation->attempt, 1u);
  EXPECT_EQ(start->total, 10u);
  EXPECT_TRUE(start->indeterminate);
  // The same observer is fed exit and then a second start, which is how it learns that the step
  // was launched again.
  observer(Fixture::exited());
  observer(Fixture::started(101));
  auto second = f.take();
  start = find_kind(second, EventKind::Stage);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->operation->attempt, 2u);
  // The attempt number alone would not separate the two launches for stale-output checks, so the
  // operation id has to move on by exactly one as well.
  EXPECT_EQ(start->operation->id, first.front().operation->id + 1);
}

TEST(ProcessObserver, StaleProcessOutputIsIgnoredOnceAnotherOperationIsCurrent) {
  Fixture f;
  auto old = f.runner.process_observer(PipelineStage::Matching, PipelineEngine::Colmap,
                                       std::nullopt, ObserverParser::Matching);
  old(Fixture::started(100));
  // Announcing a stage directly on the runner's events makes another operation current, while the
  // old observer still belongs to the one started with PID 100. The take that follows discards
  // both announcements.
  f.runner.events().stage(PipelineStage::Reconstructing, "next", std::nullopt);
  f.take();
  // An error line, a count and a timer tick stand for three different paths through the observer;
  // even the error must not get past the stale check.
  old(Fixture::line("E1231 boom from the old matcher"));
  old(Fixture::line("Matching block [1/5]"));
  old(Fixture::tick(1000));
  EXPECT_TRUE(f.take().empty());
}

TEST(ProcessObserver, ErrorLinePassesWithinTheIntervalWithoutLosingTheHeldCount) {
  Fixture f;
  auto observer = f.runner.process_observer(PipelineStage::Matching, PipelineEngine::Colmap,
                                            std::nullopt, ObserverParser::Matching);
  observer(Fixture::started(100));
  f.take();
  observer(Fixture::line("Matching block [1/5]"));
  observer(Fixture::line("Matching block [2/5]"));  // held back within the second
  observer(Fixture::line("ERROR: could not open the database"));
  auto got = f.take();
  std::vector<std::string> messages;
  // Runtime snapshots carry no line of output, so they are left out before the order of the
  // messages is compared.
  for (const auto& e : got)
    if (e.kind != EventKind::Runtime) messages.push_back(e.message);
  // The held count goes out first, so the error does not lose it.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Matching block [1/5]");
  EXPECT_EQ(messages[1], "Matching block [2/5]");
  EXPECT_EQ(messages[2], "ERROR: could not open the database");
  // This looks at the unfiltered list: the error is the last event of all, with no runtime
  // snapshot behind it.
  EXPECT_EQ(got.back().level, EventLevel::Error);
  observer(Fixture::exited());
  auto after_exit = f.take();
  // Exit normally releases a held count. Here the error line already released 2/5, so a progress
  // event now would be a duplicate.
  EXPECT_FALSE(find_kind(after_exit, EventKind::Progress));
  EXPECT_EQ(after_exit.back().runtime->phase, "stopped");
}

// Only the estimating mapper's count moves the stage's share: the matcher's and the counting
// mapper's counts leave the bar where the stage began. Of the engines' commentary, lines that
// name their work are offered for showing; the others stay in the log.
TEST(ProcessObserver, OnlyTheMapperEstimateMovesTheStagesShare) {
  // What COLMAP 3.8 prints while it matches and maps 36 images.
  const std::vector<std::string> matching = {
      "Matching image [1/36] in 0.956s", "Matching image [18/36] in 0.602s",
      "Pose refinement report", "Matching image [36/36] in 0.000s"};
  // The number in parentheses is the count of registered images: it goes from 3 to 36, the total
  // handed to the observer below, so the last count means a full stage.
  const std::vector<std::string> mapping = {"Loading database",
                                            "Initializing with image pair #19 and #6",
                                            "Bundle adjustment report",
                                            "Registering image #10 (3)",
                                            "Pose refinement report",
                                            "Global bundle adjustment",
                                            "Retriangulation",
                                            "Registering image #30 (36)",
                                            "Elapsed time: 0.089 [minutes]"};
  struct Case {
    PipelineStage stage;
    ObserverParser parser;
    // A reference, so the two line lists must outlive the case table; both are locals of the same
    // test.
    const std::vector<std::string>& lines;
    float reached;  // the overall percentage the last count gives
  } cases[] = {
      {PipelineStage::Matching, ObserverParser::Matching, matching, 32.0f},
      {PipelineStage::Reconstructing, ObserverParser::MapperEstimate, mapping,
       45.0f + 13.0f * 0.9f},
      {PipelineStage::Reconstructing, ObserverParser::MapperCount, mapping, 45.0f},
  };
  // A new Fixture for each case keeps the progress reached by one parser from raising the next
  // one's. The estimate row expects 45 + 13 * 0.9 = 56.7, so even 36 of 36 images fills nine
  // tenths of the 13 points and not all of them.
  for (const auto& c : cases) {
    Fixture f;
    auto observer = f.runner.process_observer(c.stage, PipelineEngine::Colmap, 36, c.parser);
    observer(Fixture::started(100));
    for (const auto& l : c.lines) observer(Fixture::line(l));
    // All lines arrive within one second, so the last count is still held at this point. Without
    // the exit the final 36 would not be sent and the maximum would come out too low.
    observer(Fixture::exited());
    float reached = 0;
    for (const auto& e : f.take()) {
      if (e.kind == EventKind::Runtime) continue;
      EXPECT_NE(e.message, "Pose refinement report");
      reached = std::max(reached, e.progress);
    }
    EXPECT_NEAR(reached, c.reached, 0.01f) << static_cast<int>(c.parser);
  }
  // A line that names the mapper's work is shown when it is the newest one held.
  Fixture f;
  auto observer = f.runner.process_observer(PipelineStage::Reconstructing, PipelineEngine::Colmap,
                                            36, ObserverParser::MapperCount);
  observer(Fixture::started(100));
  observer(Fixture::line("Elapsed time: 0.089 [minutes]"));
  observer(Fixture::exited());
  bool shown = false;
  for (const auto& e : f.take()) shown |= e.message == "Elapsed time: 0.089 [minutes]";
  EXPECT_TRUE(shown);
}

TEST(ProcessObserver, FeatureGroupsReportOneCombinedCount) {
  Fixture f;
  // The scope holds the planned size of both groups, so the observer of group A reports against
  // 100 + 50 = 150 from its start event on, and its own 40/100 becomes 40/150.
  FeatureProgressScope scope({{"A", 100}, {"B", 50}});
  auto observer = f.runner.feature_process_observer(PipelineStage::ExtractingFeatures, scope, "A");
  observer(Fixture::started(7));
  auto started = f.take();
  const auto* start = find_kind(started, EventKind::Stage);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->current, 0u);
  EXPECT_EQ(start->total, 150u);
  observer(Fixture::line("Processed file [40/100]"));
  observer(Fixture::exited());  // sends the count held back within the second
  auto got = f.take();
  const auto* p = find_kind(got, EventKind::Progress);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "正在分析画面（40/150）");
  EXPECT_EQ(p->engine, PipelineEngine::System);
  f.runner.complete_feature_group(PipelineStage::ExtractingFeatures, scope, "A");
  // The repeated call is deliberate: completing a group must be idempotent, so the two calls leave
  // one event, with 100 of 150 done, or about 66.7 percent.
  f.runner.complete_feature_group(PipelineStage::ExtractingFeatures, scope, "A");
  auto done = f.take();
  ASSERT_EQ(done.size(), 1u) << "a group is announced complete once";
  EXPECT_EQ(done[0].current, 100u);
  EXPECT_NEAR(*done[0].stageProgress, 100.0f * (100.0f / 150.0f), 1e-3);
}

TEST(ProcessObserver, TrainerRuntimeIsSentOnlyWhenItChangesAndOnEveryTick) {
  Fixture f;
  auto observer = f.runner.process_observer(PipelineStage::TrainingSplats, PipelineEngine::Brush,
                                            std::nullopt, ObserverParser::Trainer);
  observer(Fixture::started(9));
  f.take();
  observer(Fixture::line("plain output without news"));
  observer(Fixture::line("plain output without news"));
  auto lines = f.take();
  EXPECT_FALSE(find_kind(lines, EventKind::Runtime));
  // Nothing has changed since the last line, yet a tick still sends a snapshot.
  observer(Fixture::tick(1000));
  EXPECT_TRUE(find_kind(f.take(), EventKind::Runtime));
}

TEST(ProcessObserver, ResourceSampleOfAnotherProcessIsDropped) {
  Fixture f;
  auto observer = f.runner.process_observer(PipelineStage::TrainingSplats, PipelineEngine::Brush,
                                            std::nullopt, ObserverParser::Trainer);
  observer(Fixture::started(9));
  f.take();
  process::ProcessResources other;
  other.process_id = 8;
  // The observer was started with PID 9, so a sample for PID 8 produces no event. The same sample
  // with only its id changed then gets through, which shows that the id alone decides.
  observer(ProcessUpdate{ProcessUpdate::Resources{other}});
  EXPECT_TRUE(f.take().empty());
  other.process_id = 9;
  observer(ProcessUpdate{ProcessUpdate::Resources{other}});
  auto got = f.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].runtime->resources->process_id, 9u);
}

}  // namespace
}  // namespace tz::pipeline
