// The event sink: operations, substages, the overall-progress bands, bound clones, and
// synchronous delivery of every event, one at a time and in sequence order.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/run/event_sink.h"

namespace tz::pipeline {
namespace {

using namespace std::chrono_literals;

// Feeds reports to an EventSink and checks the operation, progress and sequence number stamped on
// the events it delivers. A stage report may open a new operation, while log and progress reports
// join the current one. The overall progress and the sequence carry over from one report to the
// next, so tests that compare exact values start with a fresh sink. Delivery happens inside the
// emitting call, which is why the collected list can be read right after it without waiting.
struct Collected {
  std::mutex mutex;
  std::vector<PipelineEvent> events;
  EventCallback callback() {
    return [this](PipelineEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  // Needs at least one event, since back on an empty vector is undefined. It returns a copy, which
  // stays valid after the lock is released.
  PipelineEvent last() {
    std::lock_guard lock(mutex);
    return events.back();
  }
};

// The stage given here is not always the one delivered: while an operation is current, a log
// report goes out in that operation's stage.
EventReport log_in(PipelineStage stage, std::string message) {
  return EventReport::of(stage, EventKind::Log, std::move(message));
}

TEST(EventSink, OperationsFollowStageSubstageAndSource) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::Matching, "a", std::nullopt);
  // The same stage with the same source and substage stays in operation 1, even with another
  // message.
  sink.stage(PipelineStage::Matching, "b", std::nullopt);
  sink.send(EventReport::of(PipelineStage::Exporting, EventKind::Progress, "p"));
  // Setting the source sends no event, which is why six calls give five events. It makes the next
  // stage report open operation 2, although the stage is still Matching.
  sink.source("S1");
  sink.stage(PipelineStage::Matching, "c", std::nullopt);
  sink.send(log_in(PipelineStage::Created, "log"));

  ASSERT_EQ(got.events.size(), 5u);
  EXPECT_EQ(got.events[0].operation, (PipelineOperation{std::nullopt, 1, 0}));
  EXPECT_EQ(got.events[1].operation->id, 1u);
  EXPECT_EQ(got.events[2].operation->id, 1u) << "a progress report never starts an operation";
  EXPECT_EQ(got.events[2].stage, PipelineStage::Exporting);
  EXPECT_EQ(got.events[3].operation, (PipelineOperation{"S1", 2, 0}));
  // A log report goes out in the current operation's stage.
  EXPECT_EQ(got.events[4].stage, PipelineStage::Matching);
  EXPECT_EQ(got.events[4].operation->id, 2u);
  for (size_t i = 0; i < got.events.size(); ++i) EXPECT_EQ(got.events[i].sequence, i + 1);
}

// Every report is delivered, words said twice included: nothing is held back.
TEST(EventSink, EveryReportIsDeliveredEvenInTheSameWords) {
  Collected got;
  EventSink sink(got.callback());
  // These two differ in their fraction alone and the log after them repeats the words once more,
  // so a filter on the message at any of these places would shorten the list.
  sink.stage(PipelineStage::TrainingSplats, "正在准备训练图片", std::nullopt);
  sink.stage(PipelineStage::TrainingSplats, "正在准备训练图片", 0.0f);
  sink.send(log_in(PipelineStage::TrainingSplats, "正在准备训练图片"));
  sink.send(log_in(PipelineStage::TrainingSplats, "正在保存生成检查点"));
  sink.send(log_in(PipelineStage::TrainingSplats, "正在保存生成检查点"));

  std::vector<std::string> messages;
  for (const auto& e : got.events) messages.push_back(e.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"正在准备训练图片", "正在准备训练图片", "正在准备训练图片",
                                      "正在保存生成检查点", "正在保存生成检查点"}));
  for (size_t i = 0; i < got.events.size(); ++i) EXPECT_EQ(got.events[i].sequence, i + 1);
}

TEST(EventSink, TrainingSubstageStartsAnOperationAndNamesTheSubstage) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::TrainingSplats, "", std::nullopt);
  // The substage change opens operation 2 without a new stage, since the stage is still
  // TrainingSplats.
  sink.training_substage("trainingPreparation");
  sink.training_substage("unknown name");
  sink.stage(PipelineStage::TrainingSplats, "", std::nullopt);
  EXPECT_EQ(got.events[0].substage, "training");
  EXPECT_EQ(got.events[1].substage, "trainingPreparation");
  EXPECT_EQ(got.events[1].operation->id, 2u);
  sink.set_panorama_images(true);
  // The same code can name a substage in one stage and none in another: with panorama images on,
  // code 1 has a name for ExtractingFrames but not for Matching.
  sink.set_substage_code(1);
  EXPECT_EQ(sink.substage(PipelineStage::ExtractingFrames), "panoramaImagesPreparation");
  EXPECT_EQ(sink.substage(PipelineStage::Matching), std::nullopt);
}

// One row of input and expected output. An empty fraction means the stage reports none, and an
// empty stage_progress means the event must carry none.
struct ProgressCase {
  uint32_t code;
  PipelineStage stage;
  std::optional<float> fraction;
  float progress;
  std::optional<float> stage_progress;
};

TEST(EventSink, ProgressSitsInTheStageBand) {
  // Matching covers 32 to 45, so one half gives 32 + 0.5 * 13 = 38.5, and fractions outside 0 to 1
  // are clamped to the ends. Training covers 60 to 98: one half gives 79. Under code 5 one half
  // gives 63, which is 3 of the 38 points, and code 1 begins at 66, which is 6 of them. Exporting
  // stops at 99.9, so 100 is left for completion.
  const ProgressCase cases[] = {
      {0, PipelineStage::Matching, 0.5f, 38.5f, 50.0f},
      {0, PipelineStage::Matching, -1.0f, 32.0f, 0.0f},
      {0, PipelineStage::Matching, 7.0f, 45.0f, 100.0f},
      {0, PipelineStage::Exporting, 1.0f, 99.9f, 100.0f},
      {0, PipelineStage::TrainingSplats, 0.5f, 79.0f, 50.0f},
      {5, PipelineStage::TrainingSplats, 0.5f, 63.0f, 3.0f / 38.0f * 100.0f},
      {1, PipelineStage::TrainingSplats, 0.0f, 66.0f, 6.0f / 38.0f * 100.0f},
      {0, PipelineStage::Reconstructing, std::nullopt, 45.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    // Progress never goes down within one sink, so a shared one would let the 45 of one row hide
    // the lower value expected in the next.
    Collected got;
    EventSink sink(got.callback());
    sink.set_substage_code(c.code);
    sink.stage(c.stage, "", c.fraction);
    SCOPED_TRACE(testing::Message() << to_json_string(c.stage) << " code " << c.code);
    EXPECT_FLOAT_EQ(got.last().progress, c.progress);
    if (c.stage_progress) {
      ASSERT_TRUE(got.last().stageProgress);
      EXPECT_NEAR(*got.last().stageProgress, *c.stage_progress, 1e-4);
    } else {
      EXPECT_FALSE(got.last().stageProgress);
    }
  }
}

TEST(EventSink, ProgressNeverGoesDownAndCompletedReaches100) {
  Collected got;
  EventSink sink(got.callback());
  // 32 + 13 * 8/13 = 40, using the band of Matching.
  sink.stage(PipelineStage::Matching, "", 8.0f / 13.0f);  // 40 %
  sink.send(log_in(PipelineStage::Matching, "line"));
  sink.runtime(PipelineStage::Matching, PipelineEngine::Colmap, RuntimeSnapshot{});
  // A failure has no band of its own. It repeats the 40 reached so far and leaves last_stage at
  // Matching, so the stage that failed can still be told.
  sink.stage(PipelineStage::Failed, "", std::nullopt);
  for (const auto& e : got.events) EXPECT_NEAR(e.progress, 40.0f, 1e-3);
  EXPECT_EQ(sink.last_stage(), PipelineStage::Matching);
  sink.stage(PipelineStage::Completed, "", std::nullopt);
  // The start of Exporting lies below 100, so the value reached by Completed stays.
  sink.stage(PipelineStage::Exporting, "", 0.0f);
  EXPECT_FLOAT_EQ(got.events[4].progress, 100.0f);
  EXPECT_FLOAT_EQ(got.events[5].progress, 100.0f);
}

TEST(EventSink, CapabilityEventsReportStageCreatedAndNoProgress) {
  Collected got;
  EventSink sink(got.callback());
  // Brings the overall progress to 38.5 and opens an operation first, so the zero progress and
  // missing operation below show that a capability event takes over neither.
  sink.stage(PipelineStage::Matching, "", 0.5f);
  engines::ColmapAccelerationStatus status;
  // The CPU backend makes this a warning, and the reason becomes the message.
  status.backend = engines::ColmapBackend::Cpu;
  status.reason = "cpu only";
  sink.acceleration(status);
  const auto& e = got.last();
  EXPECT_EQ(e.kind, EventKind::Capability);
  EXPECT_EQ(e.stage, PipelineStage::Created);
  EXPECT_EQ(e.level, EventLevel::Warning);
  EXPECT_EQ(e.progress, 0.0f);
  EXPECT_FALSE(e.operation);
  EXPECT_EQ(e.message, "cpu only");
}

TEST(EventSink, BoundCloneFallsSilentOnceItsOperationEnds) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::Matching, "", std::nullopt);
  // The clone is tied to the operation current now and shares the receiver and the sequence with
  // the sink it came from.
  EventSink bound = sink.bound_to_current();
  bound.send(log_in(PipelineStage::Matching, "kept"));
  // Opening the next operation ends the binding. From here on the clone drops log and runtime
  // reports alike, while the original sink goes on.
  sink.stage(PipelineStage::Reconstructing, "", std::nullopt);
  bound.send(log_in(PipelineStage::Matching, "dropped"));
  bound.runtime(PipelineStage::Matching, std::nullopt, RuntimeSnapshot{});
  sink.send(log_in(PipelineStage::Matching, "after"));
  ASSERT_EQ(got.events.size(), 4u);
  EXPECT_EQ(got.events[1].message, "kept");
  EXPECT_EQ(got.events[3].message, "after");
  EXPECT_EQ(got.events[3].sequence, 4u) << "a dropped event uses no sequence number";
  EXPECT_FALSE(bound.binding_current());
}

TEST(EventSink, AttemptsOfARelaunchedStepCountUp) {
  Collected got;
  EventSink sink(got.callback());
  auto first = sink.begin_attempt(PipelineStage::Matching, std::nullopt);
  // The same arguments again mean a relaunch: a new operation id and attempt 2. The different
  // second argument below starts its own count at 1.
  auto second = sink.begin_attempt(PipelineStage::Matching, std::nullopt);
  auto other = sink.begin_attempt(PipelineStage::Matching, "group-a");
  EXPECT_EQ(first.attempt, 1u);
  EXPECT_EQ(second.attempt, 2u);
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(other.attempt, 1u);
}

// Events are delivered by the emitting thread before its call returns, one at a time and in
// sequence order, however many threads emit and however many events wait: all 20,000 progress
// reports of four threads arrive, none while another is being received, with consecutive
// sequence numbers, and the last stage report is the last event.
TEST(EventSink, EveryEventReachesTheReceiverOneAtATimeInSequence) {
  // The vector has no lock of its own. It relies on the sink calling the receiver one at a time,
  // which is the very property under test.
  std::vector<PipelineEvent> events;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  EventSink sink([&](PipelineEvent e) {
    // fetch_add returns the earlier value, so anything but 0 means another call is still inside
    // the receiver.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Counts 0, 1000, 2000, 3000 and 4000 sleep in each of the four threads. These 20 pauses let
    // the other emitters pile up behind a slow receiver.
    if (e.current && *e.current % 1000 == 0) std::this_thread::sleep_for(1ms);  // now and then slow
    events.push_back(std::move(e));
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        sink.send(EventReport::of(PipelineStage::Matching, EventKind::Progress, "p")
                      .counts(static_cast<uint64_t>(i), kEach, "images"));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Checked right after the join with no further wait: an event still queued when its emitter
  // returned would be missing here.
  EXPECT_EQ(events.size(), static_cast<size_t>(kThreads * kEach)) << "emitters return delivered";
  // This report comes after all the others and must take number 20001, the last in the list.
  sink.stage(PipelineStage::Reconstructing, "last stage", std::nullopt);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach + 1));
  for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, i + 1);
  EXPECT_EQ(events.back().message, "last stage");
}

}  // namespace
}  // namespace tz::pipeline
