// The event sink: operations, substages, the overall-progress bands, bound clones, and delivery
// in sequence order to a slow receiver without holding up the emitting threads.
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

struct Collected {
  std::mutex mutex;
  std::vector<PipelineEvent> events;
  EventCallback callback() {
    return [this](PipelineEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  PipelineEvent last() {
    std::lock_guard lock(mutex);
    return events.back();
  }
};

EventReport log_in(PipelineStage stage, std::string message) {
  return EventReport::of(stage, EventKind::Log, std::move(message));
}

TEST(EventSink, OperationsFollowStageSubstageAndSource) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::Matching, "a", std::nullopt);
  sink.stage(PipelineStage::Matching, "b", std::nullopt);
  sink.send(EventReport::of(PipelineStage::Exporting, EventKind::Progress, "p"));
  sink.source("S1");
  sink.stage(PipelineStage::Matching, "c", std::nullopt);
  sink.send(log_in(PipelineStage::Created, "log"));
  sink.flush();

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

TEST(EventSink, WordsJustSaidAreNotSaidAgain) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::TrainingSplats, "正在准备训练图片", std::nullopt);
  sink.stage(PipelineStage::TrainingSplats, "正在准备训练图片", 0.0f);   // announced again
  sink.send(log_in(PipelineStage::TrainingSplats, "正在准备训练图片"));  // a step opening with it
  sink.send(log_in(PipelineStage::TrainingSplats, "正在保存生成检查点"));
  sink.send(log_in(PipelineStage::TrainingSplats, "正在保存生成检查点"));  // and ending as it began
  // What moves or counts, warns, or begins an operation goes out even in the same words.
  sink.stage(PipelineStage::TrainingSplats, "正在保存生成检查点", 0.5f);
  sink.send(
      log_in(PipelineStage::TrainingSplats, "正在保存生成检查点").level_is(EventLevel::Warning));
  sink.send(log_in(PipelineStage::TrainingSplats, "正在保存生成检查点").counts(1, 2, "files"));
  sink.training_substage("trainingValidation");
  sink.stage(PipelineStage::TrainingSplats, "正在保存生成检查点", std::nullopt);
  sink.flush();

  std::vector<std::string> messages;
  for (const auto& e : got.events) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"正在准备训练图片", "正在保存生成检查点",
                                                "正在保存生成检查点", "正在保存生成检查点",
                                                "正在保存生成检查点", "正在保存生成检查点"}));
  ASSERT_EQ(got.events.size(), 6u);
  EXPECT_EQ(got.events[2].kind, EventKind::Stage);
  EXPECT_EQ(got.events[5].substage, "trainingValidation");
  for (size_t i = 0; i < got.events.size(); ++i) EXPECT_EQ(got.events[i].sequence, i + 1);
}

TEST(EventSink, TrainingSubstageStartsAnOperationAndNamesTheSubstage) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::TrainingSplats, "", std::nullopt);
  sink.training_substage("trainingPreparation");
  sink.training_substage("unknown name");
  sink.stage(PipelineStage::TrainingSplats, "", std::nullopt);
  sink.flush();
  EXPECT_EQ(got.events[0].substage, "training");
  EXPECT_EQ(got.events[1].substage, "trainingPreparation");
  EXPECT_EQ(got.events[1].operation->id, 2u);
  sink.set_panorama_images(true);
  sink.set_substage_code(1);
  EXPECT_EQ(sink.substage(PipelineStage::ExtractingFrames), "panoramaImagesPreparation");
  EXPECT_EQ(sink.substage(PipelineStage::Matching), std::nullopt);
}

struct ProgressCase {
  uint32_t code;
  PipelineStage stage;
  std::optional<float> fraction;
  float progress;
  std::optional<float> stage_progress;
};

TEST(EventSink, ProgressSitsInTheStageBand) {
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
    Collected got;
    EventSink sink(got.callback());
    sink.set_substage_code(c.code);
    sink.stage(c.stage, "", c.fraction);
    sink.flush();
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
  sink.stage(PipelineStage::Matching, "", 8.0f / 13.0f);  // 40 %
  sink.send(log_in(PipelineStage::Matching, "line"));
  sink.runtime(PipelineStage::Matching, PipelineEngine::Colmap, RuntimeSnapshot{});
  sink.stage(PipelineStage::Failed, "", std::nullopt);
  sink.flush();
  for (const auto& e : got.events) EXPECT_NEAR(e.progress, 40.0f, 1e-3);
  EXPECT_EQ(sink.last_stage(), PipelineStage::Matching);
  sink.stage(PipelineStage::Completed, "", std::nullopt);
  sink.stage(PipelineStage::Exporting, "", 0.0f);
  sink.flush();
  EXPECT_FLOAT_EQ(got.events[4].progress, 100.0f);
  EXPECT_FLOAT_EQ(got.events[5].progress, 100.0f);
}

TEST(EventSink, CapabilityEventsReportStageCreatedAndNoProgress) {
  Collected got;
  EventSink sink(got.callback());
  sink.stage(PipelineStage::Matching, "", 0.5f);
  engines::ColmapAccelerationStatus status;
  status.backend = engines::ColmapBackend::Cpu;
  status.reason = "cpu only";
  sink.acceleration(status);
  sink.flush();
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
  EventSink bound = sink.bound_to_current();
  bound.send(log_in(PipelineStage::Matching, "kept"));
  sink.stage(PipelineStage::Reconstructing, "", std::nullopt);
  bound.send(log_in(PipelineStage::Matching, "dropped"));
  bound.runtime(PipelineStage::Matching, std::nullopt, RuntimeSnapshot{});
  sink.send(log_in(PipelineStage::Matching, "after"));
  sink.flush();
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
  auto second = sink.begin_attempt(PipelineStage::Matching, std::nullopt);
  auto other = sink.begin_attempt(PipelineStage::Matching, "group-a");
  EXPECT_EQ(first.attempt, 1u);
  EXPECT_EQ(second.attempt, 2u);
  EXPECT_EQ(second.id, first.id + 1);
  EXPECT_EQ(other.attempt, 1u);
}

// A receiver that sleeps never holds up the threads that emit: many threads emit at full speed
// while it takes 0.5 ms per event; they finish long before it has seen everything, and it sees
// strictly consecutive sequence numbers and every stage event.
TEST(EventSink, SlowReceiverDoesNotBlockEmittersAndSeesConsecutiveSequences) {
  Collected got;
  std::atomic<int> seen{0};
  EventSink sink([&](PipelineEvent e) {
    std::this_thread::sleep_for(500us);
    seen.fetch_add(1);
    std::lock_guard lock(got.mutex);
    got.events.push_back(std::move(e));
  });
  constexpr int kThreads = 4, kEach = 5000;
  auto start = std::chrono::steady_clock::now();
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
  sink.stage(PipelineStage::Reconstructing, "last stage", std::nullopt);
  auto emitted = std::chrono::steady_clock::now() - start;
  EXPECT_LT(emitted, 2s) << "emitters waited for the receiver";
  EXPECT_LT(seen.load(), kThreads * kEach);
  sink.flush();
  ASSERT_FALSE(got.events.empty());
  for (size_t i = 0; i < got.events.size(); ++i) ASSERT_EQ(got.events[i].sequence, i + 1);
  EXPECT_EQ(got.events.back().message, "last stage");
}

}  // namespace
}  // namespace tz::pipeline
