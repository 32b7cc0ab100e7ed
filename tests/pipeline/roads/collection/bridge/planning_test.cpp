// The joint bridge's planning over a collection checkpoint: which sources are planned, the bridge
// frames they get and the status and selection figures that follow.
#include "pipeline/roads/collection/bridge/planning.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files/atomic_write.h"
#include "engines/fixture.h"
#include "media/panorama/frames/frame_times.h"

namespace tz::pipeline::joint_bridge {
namespace {

using engines::testing::TempDir;

std::string name_of(const std::string& id, uint64_t index) {
  return fmt::format("{}_frame_{:010}.jpg", id, index);
}

// A video source of 10 frames, one every 10 of 100 source frames at 10 fps, of which the first
// `registered` are in the model: its rescue budget is min(10 / 5, 90) = 2 frames.
SourceCheckpoint video_source(const std::string& id, InitialModel& model, size_t registered) {
  SourceCheckpoint s;
  s.id = id;
  s.video = media::VideoInfo{};
  s.video->fps = 10;
  s.frames = project::FrameState{};
  s.frames->bridge_source_frames = 100;
  s.frames->rescue_max_frames = 12;
  for (uint64_t i = 0; i < 10; ++i) {
    s.frames->selected_frames.push_back({i * 10, static_cast<double>(i)});
    media::PanoramaFrameRecord r;
    r.prepared_name = name_of(id, i * 10);
    r.batch_id = id;
    r.source_index = i * 10;
    s.panoramaRecords.push_back(r);
    s.names.push_back(r.prepared_name);
    if (i < registered) {
      model.names.insert(r.prepared_name);
      ++model.registered_images;
    }
  }
  return s;
}

MaterialInput material(const std::string& id) {
  MaterialInput m;
  m.id = id;
  return m;
}

class JointBridgePlanning : public ::testing::Test {
 protected:
  void SetUp() override {
    checkpoint = InputCheckpoint::make(
        GenerationInputs::materials({material("photos"), material("v"), material("w")}));
    SourceCheckpoint photos;
    photos.id = "photos";
    photos.names = {"photos_a.jpg"};
    model.names.insert("photos_a.jpg");
    checkpoint.sources = {photos, video_source("v", model, 5), video_source("w", model, 10)};
  }

  TempDir tmp;
  InitialModel model;
  InputCheckpoint checkpoint;
  project::PipelineStateFile state;
};

TEST_F(JointBridgePlanning, PlansTheVideoBelowTheTriggerAndTimesItsFramesByItsRate) {
  checkpoint.telemetry = json::Value::object();
  checkpoint.telemetry->set("bridge", json::Value::object());
  auto plans = plan_joint_bridge(checkpoint, state, model, tmp.path(), CancellationToken());
  ASSERT_TRUE(plans) << plans.error().display();
  // The photo folder is no video; both videos are planned, only "v" is below the trigger.
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_TRUE(checkpoint.bridgeUsed);
  EXPECT_EQ(state.bridge_backfill.status, media::BridgeBackfillStatus::Running);
  const auto& v = checkpoint.sources[1];
  ASSERT_EQ(v.bridgeFrames.size(), 2u);
  for (const auto& f : v.bridgeFrames) {
    EXPECT_GT(f.source_frame_index, 40u);  // in the unregistered tail
    EXPECT_DOUBLE_EQ(f.timestamp_seconds, static_cast<double>(f.source_frame_index) / 10.0);
  }
  EXPECT_TRUE(checkpoint.sources[2].bridgeFrames.empty());
  const json::Value* bridge = checkpoint.telemetry->find("bridge");
  EXPECT_EQ(bridge->find("requestedFrames")->dump(), "2");
  EXPECT_EQ(bridge->find("status")->dump(), "\"running\"");
}

TEST_F(JointBridgePlanning, WhereTheFrameTimeIndexIsWrittenItTimesTheFrames) {
  // "v" is the second material: its input folder is inputs/0001. An index that does not read
  // stops the planning and leaves the checkpoint as it was.
  stdfs::create_directories(tmp.path() / "inputs/0001");
  ASSERT_TRUE(fs::write_file_atomic(tmp.path() / "inputs/0001" / media::kFrameTimesFile, "[1"));
  const auto before = checkpoint;
  EXPECT_FALSE(plan_joint_bridge(checkpoint, state, model, tmp.path(), CancellationToken()));
  EXPECT_EQ(checkpoint, before);
}

TEST_F(JointBridgePlanning, StatusFollowsWhatCouldBePlanned) {
  // Every video registered: nothing needed; the frozen source is left out when only new videos
  // are bridged.
  checkpoint.sources.erase(checkpoint.sources.begin() + 1);
  checkpoint.sources[1].id = "__source";
  checkpoint.request.items[2].id = "__source";
  checkpoint.executionPlan = project::ExecutionPlan{};
  checkpoint.executionPlan->bridge.newVideoSourcesOnly = true;
  auto none = plan_joint_bridge(checkpoint, state, model, tmp.path(), CancellationToken());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(state.bridge_backfill.status, media::BridgeBackfillStatus::NotNeeded);

  media::BridgeBackfillPlan low;
  low.initial_registration_ratio = 0.5;
  media::BridgeBackfillPlan high;
  high.initial_registration_ratio = 0.9;
  EXPECT_EQ(joint_bridge_status({}, 0), media::BridgeBackfillStatus::NotNeeded);
  EXPECT_EQ(joint_bridge_status({high}, 0), media::BridgeBackfillStatus::NotNeeded);
  EXPECT_EQ(joint_bridge_status({high, low}, 0), media::BridgeBackfillStatus::NoBudget);
  EXPECT_EQ(joint_bridge_status({high}, 3), media::BridgeBackfillStatus::Running);
}

TEST_F(JointBridgePlanning, AVideoWithoutItsMaterialOrOfAColmapRequestIsRefused) {
  checkpoint.request.items.pop_back();
  auto missing = plan_joint_bridge(checkpoint, state, model, tmp.path(), CancellationToken());
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "Missing bridge source batch");
  auto colmap = material_batch_index(GenerationInputs::colmap({}), "v");
  ASSERT_FALSE(colmap);
  EXPECT_EQ(*colmap.error().text(), "COLMAP direct training does not have video bridge batches");
}

TEST_F(JointBridgePlanning, APlanningThatLeftNothingIsStale) {
  checkpoint.bridgeUsed = true;
  state.bridge_backfill.status = media::BridgeBackfillStatus::Running;
  EXPECT_TRUE(planning_is_stale(checkpoint, state, false));
  EXPECT_FALSE(planning_is_stale(checkpoint, state, true));
  checkpoint.sources[1].bridgeFrames = {{45, 4.5}};
  EXPECT_FALSE(planning_is_stale(checkpoint, state, false));
  checkpoint.sources[1].bridgeFrames.clear();
  state.bridge_backfill.status = media::BridgeBackfillStatus::Completed;
  EXPECT_FALSE(planning_is_stale(checkpoint, state, false));
}

}  // namespace
}  // namespace tz::pipeline::joint_bridge
