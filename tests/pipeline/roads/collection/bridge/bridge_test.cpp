// The joint bridge inside a whole collection run: a real video prepared with FFmpeg, the
// stand-in COLMAP mapping only some of its frames (partial mode), the bridge planning, extracting,
// matching and re-mapping bridge frames, and the run going on to training either with the
// published bridge or, after a rejected or failed attempt, with the initial model.
#include "pipeline/roads/collection/bridge/bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "image/test_support.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/roads/collection/bridge/adoption.h"
#include "pipeline/roads/collection/bridge/attempt.h"
#include "pipeline/roads/collection/driver.h"
#include "pipeline/roads/collection/stages/fixture.h"
#include "pipeline/roads/collection/stages/gps.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::joint_bridge {
namespace {

namespace stdfs = std::filesystem;
using collection::CollectionContext;
using collection::CollectionStages;
using media::BridgeBackfillStatus;

class JointBridgeRun : public collection::testing::CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    clip = tmp.path() / "clip.mp4";
    ASSERT_TRUE(tz::testing::make_lavfi_video(clip, "testsrc=size=64x48:rate=25", 6.0, "libx264",
                                              "yuv420p"));
    use_clip(clip);
    state.generation_policy = media::GenerationPolicy{};
    metadata.id = paths.identifier;
    metadata.project_path = paths.root;
    metadata.quality = presets::Quality::Fast;
  }

  // The collection's one material.
  void use_clip(const stdfs::path& video) {
    MaterialInput m;
    m.id = "clip";
    m.source = InputSource::video(video);
    m.identity = *m.source.identity();
    checkpoint = InputCheckpoint::make(GenerationInputs::materials({m}));
  }

  // One collection run with the built-in stages; training is a stand-in that notes what it got.
  // The first run starts from the fixture's records, a later one resumes from state.json.
  Result<PipelineResult> run_collection(std::string_view colmap_mode) {
    colmap_mode_value = std::string(colmap_mode);
    engines::testing::EnvVar mode{"TZ_STANDIN_COLMAP_MODE", colmap_mode_value};
    if (!stdfs::exists(paths.state_json)) {
      set_input_checkpoint(state, checkpoint);
      EXPECT_TRUE(manager->write_state(paths.state_json, state));
    }
    CollectionStages stages = collection::default_collection_stages();
    // The bridge's own artifact captures are counted.
    stages.bridge = collection_bridge_stage(
        [this, record = stages.record_artifacts](CollectionContext& ctx) -> Status {
          ++bridge_captures;
          return record(ctx);
        });
    stages.train_and_publish = [this](CollectionContext& ctx) -> Result<PipelineResult> {
      trained_with = ctx.inputs;
      return PipelineResult{};
    };
    PipelineRunner runner =
        PipelineRunner(engines::EnginePaths{colmap.parent_path(), "/usr/bin/ffmpeg",
                                            "/usr/bin/ffprobe", colmap, colmap},
                       [this](PipelineEvent e) { events.push_back(std::move(e)); })
            .with_planner_tracker(tracker);
    // Cancels the run once `cancel_when` holds (checked every 20 ms, for at most a minute).
    std::jthread watcher;
    if (cancel_when)
      watcher = std::jthread([this, &runner](std::stop_token stop) {
        for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) {
          if (cancel_when()) return runner.cancel();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    auto done =
        collection::run_inputs_with_reconstruction(runner, *manager, paths, metadata, read_state(),
                                                   EngineVerification{}, std::nullopt, stages);
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
    cancel_when = nullptr;
    return done;
  }

  const SourceCheckpoint& source_on_disk() {
    saved = read_state();
    saved_inputs = value_of(value_of(input_checkpoint_of(saved)));
    return saved_inputs.sources.at(0);
  }

  // A warning that starts with `prefix` and names `reason`.
  bool warned(std::string_view prefix, std::string_view reason = "") const {
    for (const auto& e : events)
      if (e.level == EventLevel::Warning && e.message.starts_with(prefix) &&
          e.message.find(reason) != std::string::npos)
        return true;
    return false;
  }

  std::optional<PlannerBridgeMetrics> bridge_metrics() {
    source_on_disk();
    if (!saved_inputs.telemetry) return std::nullopt;
    auto telemetry = CollectionTelemetry::from_json(*saved_inputs.telemetry);
    return telemetry ? telemetry->bridge : std::nullopt;
  }

  stdfs::path clip;
  int bridge_captures = 0;
  std::string colmap_mode_value;
  std::function<bool()> cancel_when;
  project::ProjectMetadata metadata;
  std::optional<InputCheckpoint> trained_with;
  std::vector<PipelineEvent> events;
  // The run's planner metrics, shared with every runner of the test.
  PlannerEffectivenessTracker tracker;
  project::PipelineStateFile saved;
  InputCheckpoint saved_inputs;
};

TEST_F(JointBridgeRun, UnregisteredFramesAreBridgedPublishedAndTrained) {
  auto done = run_collection("partial=4");
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(trained_with);
  const SourceCheckpoint& source = source_on_disk();
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Completed);
  ASSERT_FALSE(source.bridgeFrames.empty());
  EXPECT_EQ(trained_with->sources.at(0).names, source.names);

  // Every planned frame was added under the source's prefix, with its frame record, into the
  // working set; the names stay in source-frame order.
  const std::string prefix = source.names.front().substr(0, source.names.front().find("frame_"));
  EXPECT_EQ(source.names.size(), source.panoramaRecords.size());
  EXPECT_TRUE(std::is_sorted(source.names.begin(), source.names.end()));
  for (const auto& frame : source.bridgeFrames) {
    const std::string name = fmt::format("{}frame_{:010}.jpg", prefix, frame.source_frame_index);
    EXPECT_NE(std::find(source.names.begin(), source.names.end(), name), source.names.end())
        << name;
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / name)) << name;
    EXPECT_TRUE(stdfs::is_regular_file(paths.colmap_frames / name)) << name;
    auto record = std::find_if(source.panoramaRecords.begin(), source.panoramaRecords.end(),
                               [&](const auto& r) { return r.prepared_name == name; });
    ASSERT_NE(record, source.panoramaRecords.end());
    EXPECT_EQ(record->source_index, frame.source_frame_index);
    EXPECT_EQ(record->timestamp_seconds, frame.timestamp_seconds);
    // This policy measures frame times, so the records carry the frame's presentation time.
    EXPECT_TRUE(record->pts.has_value());
  }

  // The published model registers more than the mapping's four images; the pair list matches
  // new frames with their neighbours only.
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_GT(registered->size(), 4u);
  std::ifstream pairs(bridge_folder(paths) / "colmap" / "bridge-pairs.txt");
  std::string first, second;
  size_t lines = 0;
  while (pairs >> first >> second) {
    ++lines;
    EXPECT_NE(first, second);
  }
  EXPECT_GT(lines, 0u);
  auto telemetry = CollectionTelemetry::from_json(*saved_inputs.telemetry);
  ASSERT_TRUE(telemetry && telemetry->bridge);
  EXPECT_TRUE(telemetry->bridge->adopted);
  EXPECT_EQ(telemetry->bridge->addedFrames, source.bridgeFrames.size());
  EXPECT_EQ(telemetry->bridge->finalRegisteredImages, registered->size());
  EXPECT_TRUE(telemetry->bridge->durationMs.has_value());
  // The run's own metrics carry the adopted bridge as the checkpoint saved it.
  EXPECT_EQ(tracker.snapshot().bridge, telemetry->bridge);
}

// A failure of the attempt that is not a judgement of its re-mapping (here an engine that
// fails) fails the run instead of being taken back: nothing of it reaches the working set, the
// bridge stays "running", and the resumed run attempts again with the same frames.
TEST_F(JointBridgeRun, AFailedAttemptFailsTheRunAndTheResumeAttemptsAgain) {
  // The collection's own matching is sequential; only the bridge imports a pair list.
  auto done = run_collection("partial=4,fail-run=matches_importer");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find("matches_importer"), std::string::npos)
      << done.error().display();
  EXPECT_FALSE(trained_with);
  const SourceCheckpoint& source = source_on_disk();
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Running);
  EXPECT_TRUE(saved_inputs.bridgeUsed);
  const std::vector<media::PlannedFrame> planned = source.bridgeFrames;
  ASSERT_FALSE(planned.empty());
  EXPECT_EQ(source.names.size(), source.frames->selected_frames.size());
  EXPECT_FALSE(warned(kNotAdopted));
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), 4u);
  for (const auto& frame : planned)
    for (const auto& entry : stdfs::directory_iterator(paths.frames))
      EXPECT_EQ(
          entry.path().filename().string().find(fmt::format("{:010}", frame.source_frame_index)),
          std::string::npos);
  EXPECT_FALSE(stdfs::exists(adoption_path(paths)));
  // The failed attempt's figures were saved with it.
  const auto metrics = bridge_metrics();
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(metrics->durationMs.has_value());

  clear_runs();
  auto again = run_collection("partial=4");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(source_on_disk().bridgeFrames, planned);
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Completed);
  EXPECT_TRUE(trained_with);
}

// A material that changes or can no longer be read while the bridge runs fails the run as well:
// the attempt is not taken back and the run does not go on with the initial model. The video is
// touched when the collection's own mapping runs, the last engine step before the bridge.
struct MaterialFault {
  const char* name;
  const char* action;  // shell command run on the video's path, passed as $1
  const char* error;   // the text the run fails with
  bool refused;        // the authorisation refuses it, before the attempt starts
};

class JointBridgeMaterial : public JointBridgeRun,
                            public ::testing::WithParamInterface<MaterialFault> {};

TEST_P(JointBridgeMaterial, ChangedOrRefusedDuringTheBridgeFailsTheRun) {
  const auto real = colmap.parent_path() / "colmap.standin";
  stdfs::rename(colmap, real);
  std::ofstream(colmap) << "#!/bin/sh\nif [ \"$1\" = mapper ]; then f='" << clip.string() << "'; "
                        << GetParam().action << "; fi\nexec '" << real.string() << "' \"$@\"\n";
  stdfs::permissions(colmap, stdfs::perms::owner_all);
  auto done = run_collection("partial=4");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find(GetParam().error), std::string::npos)
      << done.error().display();
  EXPECT_FALSE(trained_with);
  const SourceCheckpoint& source = source_on_disk();
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Running);
  EXPECT_FALSE(source.bridgeFrames.empty());
  EXPECT_EQ(source.names.size(), source.frames->selected_frames.size());
  EXPECT_FALSE(warned(kNotAdopted));
  EXPECT_FALSE(stdfs::exists(adoption_path(paths)));
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), 4u);
  // A refusal comes before the attempt: it is returned with nothing saved after the planning,
  // and no bridge folder was made. A change is found by the attempt, whose figures are saved.
  const auto metrics = bridge_metrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->durationMs.has_value(), !GetParam().refused);
  EXPECT_EQ(stdfs::exists(bridge_folder(paths)), !GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JointBridgeMaterial,
    ::testing::Values(MaterialFault{"Changed", "printf x >> \"$f\"", "INPUT_CHANGED", false},
                      MaterialFault{"Removed", "mv \"$f\" \"$f.gone\"", "clip.mp4", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A rollback goes back only to the model the attempt started from: an initial model that
// changed while the attempt ran (one camera parameter, still a sound model) stops the run
// instead of being taken as the result.
TEST_F(JointBridgeRun, ARollbackRefusesAnInitialModelThatChangedDuringTheAttempt) {
  const auto real = colmap.parent_path() / "colmap.standin";
  stdfs::rename(colmap, real);
  const auto cameras = paths.colmap / "authoritative" / "cameras.bin";
  // The wrapper changes the least significant byte of the last camera parameter when the
  // attempt imports its pair list; the re-mapping then registers fewer images.
  std::ofstream(colmap) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = matches_importer ] && "
                        << "printf '\\001' | dd of='" << cameras.string()
                        << "' bs=1 seek=$(($(stat -c %s '" << cameras.string()
                        << "') - 8)) conv=notrunc 2>/dev/null; done\nexec '" << real.string()
                        << "' \"$@\"\n";
  stdfs::permissions(colmap, stdfs::perms::owner_all);
  auto done = run_collection("partial=4,regress-input");
  EXPECT_EQ(message_of(done), kInitialModelChanged);
  EXPECT_NE(read_state().bridge_backfill.status, BridgeBackfillStatus::FailedRolledBack);
  EXPECT_FALSE(trained_with);
}

// Only a remapping that registers fewer images than the initial model is a regression: one
// that registers exactly as many (the bridge mapper adds none of its frames) is adopted.
TEST_F(JointBridgeRun, ARemappingThatRegistersExactlyTheInitialCountIsAdopted) {
  const auto real = colmap.parent_path() / "colmap.standin";
  stdfs::rename(colmap, real);
  std::ofstream(colmap) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --input_path ] && "
                        << "export TZ_STANDIN_COLMAP_MODE=partial=0; done\nexec '" << real.string()
                        << "' \"$@\"\n";
  stdfs::permissions(colmap, stdfs::perms::owner_all);
  auto done = run_collection("partial=4");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_state().bridge_backfill.status, BridgeBackfillStatus::Completed);
  EXPECT_FALSE(warned(kNotAdopted, kBridgeRegressed));
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_EQ(registered->size(), 4u);
}

TEST_F(JointBridgeRun, ARemappingThatRegistersFewerImagesIsRejected) {
  auto done = run_collection("partial=4,regress-input");
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(trained_with);
  const SourceCheckpoint& source = source_on_disk();
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::FailedRolledBack);
  EXPECT_TRUE(warned(kNotAdopted, kBridgeRegressed));
  EXPECT_EQ(source.names.size(), source.frames->selected_frames.size());
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), 4u);
}

TEST_F(JointBridgeRun, AnInterruptedAttemptIsRepeatedWithTheSameFramesAfterTheOldFolderMovedAside) {
  cancel_when = [this] {
    for (const auto& sub : subcommands())
      if (sub == "matches_importer") return true;
    return false;
  };
  auto stopped = run_collection("partial=4,hang-run=matches_importer");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled()) << stopped.error().display();
  const std::vector<media::PlannedFrame> planned = source_on_disk().bridgeFrames;
  ASSERT_FALSE(planned.empty());
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Running);
  EXPECT_TRUE(saved_inputs.bridgeUsed);
  const auto first = bridge_metrics();
  ASSERT_TRUE(first && first->durationMs);
  EXPECT_TRUE(stdfs::exists(bridge_folder(paths) / "colmap" / "bridge-pairs.txt"));
  EXPECT_FALSE(stdfs::exists(adoption_path(paths)));

  auto resumed = run_collection("partial=4");
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(source_on_disk().bridgeFrames, planned);
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Completed);
  EXPECT_TRUE(saved.retry_cache_pending.empty());
  // The first attempt's folder was archived, not reused or deleted.
  size_t archived = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(paths.work / "cache-archive"))
    if (entry.path().filename() == "bridge-pairs.txt") ++archived;
  EXPECT_EQ(archived, 1u);
  const auto second = bridge_metrics();
  ASSERT_TRUE(second && second->durationMs);
  EXPECT_GE(*second->durationMs, *first->durationMs);
  EXPECT_TRUE(second->adopted);
}

TEST_F(JointBridgeRun, AProjectPlannedWithoutFrameTimesIsBridgedByItsFrameRate) {
  // A policy before frame times were measured writes no frame-time index.
  state.generation_policy->version = 3;
  auto done = run_collection("partial=4");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(stdfs::exists(paths.work / "inputs/0000" / media::kFrameTimesFile));
  const SourceCheckpoint& source = source_on_disk();
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Completed);
  ASSERT_FALSE(source.bridgeFrames.empty());
  for (const auto& record : source.panoramaRecords) EXPECT_FALSE(record.pts.has_value());
  EXPECT_GT(source.names.size(), source.frames->selected_frames.size());
}

TEST_F(JointBridgeRun, BridgeFramesOfATransparentVideoArePngsWithTheirMasks) {
  const stdfs::path alpha = tmp.path() / "alpha.mov";
  ASSERT_TRUE(tz::testing::make_lavfi_video(
      alpha,
      "testsrc=size=64x48:rate=25,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)'"
      ":a='if(lt(X,32),0,255)'",
      6.0, "qtrle", "argb"));
  use_clip(alpha);
  auto done = run_collection("partial=4");
  ASSERT_TRUE(done) << done.error().display();
  const SourceCheckpoint& source = source_on_disk();
  EXPECT_EQ(saved.bridge_backfill.status, BridgeBackfillStatus::Completed);
  ASSERT_FALSE(source.bridgeFrames.empty());
  const std::string prefix = source.names.front().substr(0, source.names.front().find("frame_"));
  for (const auto& frame : source.bridgeFrames) {
    const std::string name = fmt::format("{}frame_{:010}.png", prefix, frame.source_frame_index);
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / name)) << name;
    EXPECT_TRUE(stdfs::is_regular_file(paths.masks / (name + ".png"))) << name;
  }
}

// The collection run's own warnings reach the user as warnings: here the GPS fallback of a
// project whose database recovery left it visual-only.
class CollectionRunWarnings : public JointBridgeRun {};

TEST_F(CollectionRunWarnings, TheGpsFallbackIsAWarning) {
  state.gps = sfm::gps::Checkpoint::pending();
  state.gps->status = "fallback";
  state.gps->database_recovery_visual_only = true;
  auto done = run_collection("");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(warned(collection::kGpsFallbackLine));
}

// A blocking job of the bridge that is lost (its worker throws) fails the run with the plain
// text of that failure, and nothing of the attempt reaches the working set.
class JointBridgeLostJob : public JointBridgeRun,
                           public ::testing::WithParamInterface<std::string_view> {};

TEST_P(JointBridgeLostJob, FailsTheRunWithTheJobsOwnFailure) {
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  pool::set_job_fault([job = std::string(GetParam())](std::string_view name) {
    if (name == job) throw std::runtime_error("worker lost");
  });
  auto done = run_collection("partial=4");
  ASSERT_FALSE(done);
  ASSERT_TRUE(done.error().text()) << done.error().display();
  EXPECT_EQ(*done.error().text(), "worker lost");
  EXPECT_FALSE(trained_with);
  EXPECT_FALSE(stdfs::exists(adoption_path(paths)));
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Jobs, JointBridgeLostJob,
                         ::testing::Values(kBridgeIdentityJob, kBridgeDatabaseCopyJob,
                                           kBridgeSelectionJob),
                         [](const auto& info) { return std::string(info.param); });

// The bridge captures the stage's artifacts only where the working set may have changed: when
// it rolls back or publishes; saving its planning or a failed attempt captures nothing.
struct CaptureCase {
  const char* name;
  const char* mode;
  bool succeeds;
  BridgeBackfillStatus status;
  int captures;
};

class JointBridgeCaptures : public JointBridgeRun,
                            public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(JointBridgeCaptures, ArtifactsAreCapturedOnlyByARollBackOrAPublication) {
  const CaptureCase& c = GetParam();
  auto done = run_collection(c.mode);
  EXPECT_EQ(done.has_value(), c.succeeds) << (done ? "" : done.error().display());
  EXPECT_EQ(read_state().bridge_backfill.status, c.status);
  EXPECT_EQ(bridge_captures, c.captures);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, JointBridgeCaptures,
    ::testing::Values(CaptureCase{"NotNeeded", "", true, BridgeBackfillStatus::NotNeeded, 0},
                      CaptureCase{"Failed", "partial=4,fail-run=matches_importer", false,
                                  BridgeBackfillStatus::Running, 0},
                      CaptureCase{"RolledBack", "partial=4,regress-input", true,
                                  BridgeBackfillStatus::FailedRolledBack, 1},
                      CaptureCase{"Published", "partial=4", true, BridgeBackfillStatus::Completed,
                                  1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JointBridgeRun, AWellRegisteredVideoIsNotBridged) {
  auto done = run_collection("");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_state().bridge_backfill.status, BridgeBackfillStatus::NotNeeded);
  EXPECT_FALSE(stdfs::exists(bridge_folder(paths)));
}

}  // namespace
}  // namespace tz::pipeline::joint_bridge
