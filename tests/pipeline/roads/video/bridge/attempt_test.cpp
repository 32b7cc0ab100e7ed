// The video road's bridge attempt: the file moves of the extraction, and the whole road on a
// real video with the stand-in COLMAP registering only part of the frames, so that the bridge
// backfill plans, extracts, matches and maps for real and the result is adopted or rolled back.
#include "pipeline/roads/video/bridge/attempt.h"

#include <sys/stat.h>

#include <fstream>

#include "core/files/fs.h"
#include "core/threads/job.h"
#include "pipeline/roads/video/bridge/recovery.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

void touch(const stdfs::path& p, const std::string& content = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string read(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VideoRoadBridgeMove, RefusesAnOverwriteBeforeMovingAnything) {
  TempDir tmp;
  const auto s = tmp.path() / "staging", d = tmp.path() / "work";
  touch(s / "frames/frame_0000000001.jpg", "new1");
  touch(s / "frames/frame_0000000002.jpg", "new2");
  touch(s / "colmap/frame_0000000002.jpg", "new2");
  touch(d / "colmap/frame_0000000002.jpg", "old");
  stdfs::create_directories(d / "frames");
  auto moved = move_image_sets({{s / "frames", d / "frames"}, {s / "colmap", d / "colmap"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(*moved.error().text(),
            "Bridge Backfill would overwrite " + (d / "colmap/frame_0000000002.jpg").string());
  EXPECT_TRUE(stdfs::is_empty(d / "frames"));
  EXPECT_EQ(read(d / "colmap/frame_0000000002.jpg"), "old");
}

TEST(VideoRoadBridgeMove, AFailedRenamePutsEveryMovedFileBack) {
  TempDir tmp;
  const auto s = tmp.path() / "staging", d = tmp.path() / "work";
  touch(s / "frames/frame_0000000001.jpg");
  touch(s / "frames/frame_0000000002.jpg");
  touch(s / "frames/notes.txt");
  touch(s / "colmap/frame_0000000001.jpg");
  stdfs::create_directories(d / "frames");
  // The second destination folder is missing: its rename fails after the first set moved.
  auto moved = move_image_sets({{s / "frames", d / "frames"}, {s / "colmap", d / "missing"}});
  ASSERT_FALSE(moved);
  ASSERT_NE(moved.error().io_error(), nullptr) << moved.error().display();
  EXPECT_EQ(moved.error().io_error()->code, ENOENT);
  EXPECT_TRUE(stdfs::is_empty(d / "frames"));
  for (const char* f : {"frames/frame_0000000001.jpg", "frames/frame_0000000002.jpg",
                        "frames/notes.txt", "colmap/frame_0000000001.jpg"})
    EXPECT_TRUE(stdfs::exists(s / f)) << f;

  // A good move takes the images only and leaves other entries in the staging folder.
  ASSERT_TRUE(move_image_sets({{s / "frames", d / "frames"}}));
  EXPECT_TRUE(stdfs::exists(d / "frames/frame_0000000002.jpg"));
  EXPECT_FALSE(stdfs::exists(d / "frames/notes.txt"));
}

TEST(VideoRoadBridgeMove, EarlierOutputsGoAndMasksAreTouchedOnlyWithMasks) {
  TempDir tmp;
  const auto w = tmp.path();
  for (const char* f : {"frames/frame_0000000007.jpg", "colmap_frames/frame_0000000007.jpg",
                        "masks/frame_0000000007.jpg.png", "frames/frame_0000000008.jpg"})
    touch(w / f);
  ASSERT_TRUE(remove_selected_outputs(w / "frames", w / "colmap_frames", w / "masks",
                                      {{7, 0.7}, {9, 0.9}}, false));
  EXPECT_FALSE(stdfs::exists(w / "frames/frame_0000000007.jpg"));
  EXPECT_FALSE(stdfs::exists(w / "colmap_frames/frame_0000000007.jpg"));
  EXPECT_TRUE(stdfs::exists(w / "masks/frame_0000000007.jpg.png"));
  EXPECT_TRUE(stdfs::exists(w / "frames/frame_0000000008.jpg"));
  touch(w / "masks/frame_0000000007.png.png");
  ASSERT_TRUE(
      remove_selected_outputs(w / "frames", w / "colmap_frames", w / "masks", {{7, 0.7}}, true));
  EXPECT_FALSE(stdfs::exists(w / "masks/frame_0000000007.png.png"));
}

// The road end to end on a 12-second clip, long enough for the frame plan to leave source
// frames between its selected ones, with the first mapper registering 8 frames.
class VideoRoadBridgeAttempt : public VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("TZ_STANDIN_COLMAP_MODE", "partial=8", 1);
    const auto clip = tmp.path() / "long.mp4";
    make_test_video(clip, 12.0);
    p = create_project(tmp.path() / "projects", clip);
  }

  // The stand-in COLMAP behind a wrapper that runs the mapper started from an existing model
  // (the bridge mapper: "--input_path") in `mode` instead.
  void bridge_mapper_mode(const std::string& mode) {
    const auto real = engines.colmap().parent_path() / "colmap.standin";
    stdfs::rename(engines.colmap(), real);
    std::ofstream(engines.colmap())
        << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --input_path ] && "
        << "export TZ_STANDIN_COLMAP_MODE='" << mode << "'; done\nexec '" << real.string()
        << "' \"$@\"\n";
    stdfs::permissions(engines.colmap(), stdfs::perms::owner_all);
  }

  project::PipelineStateFile saved_state() const {
    auto s = project::ProjectManager::read_state(p.paths.state_json);
    EXPECT_TRUE(s);
    return s ? *s : project::PipelineStateFile{};
  }

  // The log event of the bridge whose message starts with `prefix`, checked for its stage.
  static const PipelineEvent* bridge_line(const std::vector<PipelineEvent>& events,
                                          std::string_view prefix) {
    for (const auto& e : events)
      if (e.kind == EventKind::Log && e.message.starts_with(prefix)) {
        EXPECT_EQ(e.stage, project::PipelineStage::ValidatingReconstruction) << e.message;
        return &e;
      }
    ADD_FAILURE() << "no line " << prefix;
    return nullptr;
  }

  Project p;
  EnvVar argv_log{"TZ_STANDIN_COLMAP_ARGV_LOG", (tmp.path() / "argv.log").string()};
};

TEST_F(VideoRoadBridgeAttempt, RegistersBridgeFramesAndPublishesTheBridgedModel) {
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(stdfs::exists(p.paths.root / "final.ply"));

  const auto state = saved_state();
  const auto& b = state.bridge_backfill;
  ASSERT_EQ(b.status, media::BridgeBackfillStatus::Completed);
  ASSERT_TRUE(b.plan);
  const size_t added = b.plan->selected_frame_indices.size();
  ASSERT_GT(added, 0u);
  EXPECT_EQ(b.selected_model, "work/colmap/sparse-bridge");
  EXPECT_GT(*b.final_registered_images, 8u);
  EXPECT_EQ(result->registeredImages, *b.final_registered_images);
  // The frame record counts the bridge frames, which lie beside the first ones.
  ASSERT_TRUE(state.frames);
  EXPECT_EQ(*state.frames->extracted_frames, state.frames->initial_extracted_frames + added);
  for (uint64_t i : b.plan->selected_frame_indices) {
    EXPECT_TRUE(stdfs::exists(p.paths.frames / media::frame_image_name(i, false))) << i;
    EXPECT_TRUE(stdfs::exists(p.paths.colmap_frames / media::frame_image_name(i, false))) << i;
  }

  // COLMAP matched the bridge pair list, features were extracted for the new frames only, and
  // the mapper started from the initial model.
  const std::string argv = read(tmp.path() / "argv.log");
  EXPECT_NE(argv.find("bridge-pairs.txt"), std::string::npos);
  EXPECT_NE(argv.find("bridge-images.txt"), std::string::npos);
  EXPECT_NE(argv.find("\"--input_path\""), std::string::npos);
  const std::string pairs = read(p.paths.colmap / "bridge-pairs.txt");
  EXPECT_FALSE(pairs.empty());
  EXPECT_NE(pairs.find(media::frame_image_name(b.plan->selected_frame_indices.front(), false)),
            std::string::npos);
  EXPECT_EQ(read(p.paths.colmap / "bridge-images.txt").size(), added * 21);
  // No staging folder of the extraction is left in work.
  for (const auto& e : stdfs::directory_iterator(p.paths.work))
    EXPECT_FALSE(e.path().filename().string().starts_with(".bridge-backfill-")) << e.path();

  // A resume reuses the adopted model without another attempt.
  stdfs::remove(tmp.path() / "calls.log");
  auto again = generate(p.paths, engines);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "colmap mapper"), 0u);
}

// The snapshot is prepared in a job of its own: a lost one stops the run with the job's own
// failure before the attempt is marked running or changes anything.
TEST_F(VideoRoadBridgeAttempt, ALostSnapshotJobStopsTheRunBeforeTheAttempt) {
  pool::set_job_fault([](std::string_view name) {
    if (name == legacy_bridge_recovery::kPrepareJob)
      throw std::runtime_error("snapshot worker lost");
  });
  auto result = generate(p.paths, engines);
  pool::set_job_fault({});
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().text(), nullptr) << result.error().display();
  EXPECT_EQ(*result.error().text(), "snapshot worker lost");
  const auto state = saved_state();
  EXPECT_NE(state.bridge_backfill.status, media::BridgeBackfillStatus::Running);
  EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
}

// Through the runner, the attempt's FFmpeg and COLMAP runs report their progress at
// validatingReconstruction, the stage the attempt runs in.
TEST_F(VideoRoadBridgeAttempt, ReportsItsEngineProgressAtValidatingReconstruction) {
  std::vector<PipelineEvent> events;
  auto result = generate_with_runner(p.paths, engines, events);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(saved_state().bridge_backfill.status, media::BridgeBackfillStatus::Completed);
  using S = project::PipelineStage;
  EXPECT_TRUE(has_counted_progress(events, S::ValidatingReconstruction, PipelineEngine::Ffmpeg));
  EXPECT_TRUE(has_counted_progress(events, S::ValidatingReconstruction, PipelineEngine::Colmap));
}

// The user sees the bridge begin as a warning counted in frames against the budget, and its
// adoption counted in registered images against the enlarged input.
TEST_F(VideoRoadBridgeAttempt, ItsTriggerAndAdoptionLinesCarryTheirLevelAndCounts) {
  std::vector<PipelineEvent> events;
  auto result = generate_with_runner(p.paths, engines, events);
  ASSERT_TRUE(result) << result.error().display();
  const auto b = saved_state().bridge_backfill;
  ASSERT_EQ(b.status, media::BridgeBackfillStatus::Completed);
  ASSERT_TRUE(b.plan);
  const PipelineEvent* triggered = bridge_line(events, "Bridge Backfill 已触发");
  ASSERT_TRUE(triggered);
  EXPECT_EQ(triggered->level, EventLevel::Warning);
  EXPECT_EQ(triggered->stageProgress, 0.0f);
  EXPECT_EQ(triggered->current, b.plan->selected_frame_indices.size());
  EXPECT_EQ(triggered->total, b.plan->available_budget);
  EXPECT_EQ(triggered->unit, "frames");
  const PipelineEvent* adopted = bridge_line(events, "Bridge Backfill 完成");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->level, EventLevel::Info);
  EXPECT_EQ(adopted->stageProgress, 100.0f);
  EXPECT_EQ(adopted->current, result->registeredImages);
  EXPECT_EQ(adopted->total, result->inputImages);
  EXPECT_EQ(adopted->unit, "images");
}

// The road takes the model the mapper chose: its initialisation-selection record names the
// answer, here the second of two equal models (a tie by itself would keep the first).
TEST_F(VideoRoadBridgeAttempt, TheRoadTakesTheModelTheMappersRecordNames) {
  const auto real = engines.colmap().parent_path() / "colmap.standin";
  stdfs::rename(engines.colmap(), real);
  // After the first mapper: a copy of its model as "1", and the record that adopts it.
  std::ofstream(engines.colmap())
      << "#!/bin/sh\n'" << real.string() << "' \"$@\" || exit $?\n"
      << "[ \"$1\" = mapper ] || exit 0\nout=''; prev=''\n"
      << "for a in \"$@\"; do [ \"$a\" = --input_path ] && exit 0\n"
      << "  [ \"$prev\" = --output_path ] && out=\"$a\"; prev=\"$a\"; done\n"
      << "cd \"$out\" && cp -r 0 1 || exit 1\nsep=''\n"
      << "{ printf '{\"version\":1,\"model\":\"1\",\"files\":['\n"
      << "  for f in cameras.bin images.bin points3D.bin; do\n"
      << "    printf '%s{\"name\":\"%s\",\"bytes\":%s,\"sha256\":\"%s\"}' \"$sep\" \"$f\" "
      << "\"$(stat -c %s 1/$f)\" \"$(sha256sum 1/$f | cut -d' ' -f1)\"; sep=','\n"
      << "  done\n  printf ']}'; } > tremozin-initialization-selection.json\n";
  stdfs::permissions(engines.colmap(), stdfs::perms::owner_all);
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  const auto b = saved_state().bridge_backfill;
  EXPECT_EQ(b.initial_model, "work/colmap/sparse/1");
}

// The source video is authorised once the attempt has begun: a video that cannot be read any
// more stops the run after the rollback snapshot and the "running" checkpoint, and the next run
// takes the attempt up again.
TEST_F(VideoRoadBridgeAttempt, AVideoRefusedAtTheBridgeLeavesTheAttemptRunningForTheNextRun) {
  const stdfs::path clip = p.metadata.source_path;
  const auto real = engines.colmap().parent_path() / "colmap.standin";
  stdfs::rename(engines.colmap(), real);
  // The first mapper's run takes the video away.
  std::ofstream(engines.colmap())
      << "#!/bin/sh\n'" << real.string() << "' \"$@\"\nrc=$?\nfirst=1\n"
      << "for a in \"$@\"; do [ \"$a\" = --input_path ] && first=0; done\n"
      << "[ \"$1\" = mapper ] && [ $first = 1 ] && mv '" << clip.string() << "' '" << clip.string()
      << ".away'\nexit $rc\n";
  stdfs::permissions(engines.colmap(), stdfs::perms::owner_all);
  auto refused = generate(p.paths, engines);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().path(), nullptr) << refused.error().display();
  EXPECT_EQ(*refused.error().path(), clip);
  EXPECT_EQ(saved_state().bridge_backfill.status, media::BridgeBackfillStatus::Running);
  EXPECT_TRUE(stdfs::exists(legacy_bridge_recovery::snapshot_folder(p.paths) / "snapshot.json"));

  stdfs::rename(clip.string() + ".away", clip);
  stdfs::rename(real, engines.colmap());
  auto again = generate(p.paths, engines);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(saved_state().bridge_backfill.status, media::BridgeBackfillStatus::Completed);
}

// A bridge model that registers exactly as many images as the initial one is no regression:
// it is adopted.
TEST_F(VideoRoadBridgeAttempt, ABridgeModelWithExactlyTheInitialCountIsAdopted) {
  bridge_mapper_mode("partial=0");
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  const auto state = saved_state();
  EXPECT_EQ(state.bridge_backfill.status, media::BridgeBackfillStatus::Completed);
  EXPECT_EQ(state.bridge_backfill.final_registered_images, 8u);
  EXPECT_EQ(result->registeredImages, 8u);
}

// A bridge mapper that crashes (a hard failure) or writes no model (a rejection): both roll
// back to the initial model, record the outcome and go on to training.
class VideoRoadBridgeFailure : public VideoRoadBridgeAttempt,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(VideoRoadBridgeFailure, RollsBackAndTrainingStillRuns) {
  {
    bridge_mapper_mode(GetParam());
    std::vector<PipelineEvent> events;
    auto result = generate_with_runner(p.paths, engines, events);
    ASSERT_TRUE(result) << result.error().display();
    // The rollback is a warning counted in the initial model's registered images.
    const PipelineEvent* rolled = bridge_line(events, "Bridge Backfill 失败并回退");
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->level, EventLevel::Warning);
    EXPECT_EQ(rolled->stageProgress, 100.0f);
    EXPECT_EQ(rolled->current, 8u);
    EXPECT_EQ(rolled->total, result->inputImages);
    EXPECT_EQ(rolled->unit, "images");
    EXPECT_TRUE(stdfs::exists(p.paths.root / "final.ply"));
    EXPECT_EQ(result->registeredImages, 8u);
    EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "brush_app"), 1u);

    const auto state = saved_state();
    const auto& b = state.bridge_backfill;
    EXPECT_EQ(b.status, media::BridgeBackfillStatus::FailedRolledBack);
    EXPECT_EQ(b.final_registered_images, 8u);
    EXPECT_EQ(b.selected_model, "work/colmap/sparse/0");
    ASSERT_TRUE(b.plan);
    // The frames and their record are back to the first extraction.
    ASSERT_TRUE(state.frames);
    EXPECT_EQ(state.frames->extracted_frames, state.frames->initial_extracted_frames);
    for (uint64_t i : b.plan->selected_frame_indices)
      EXPECT_FALSE(stdfs::exists(p.paths.frames / media::frame_image_name(i, false))) << i;
    auto snapshot = legacy_bridge_recovery::read_snapshot(p.paths);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_FALSE((*snapshot)->rollback_pending);

    // A later resume keeps the outcome and runs no COLMAP step again.
    stdfs::remove(tmp.path() / "calls.log");
    ASSERT_TRUE(generate(p.paths, engines));
    EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "colmap mapper"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(HardOrRejected, VideoRoadBridgeFailure,
                         ::testing::Values("crash=mapper", "no-model"));

}  // namespace
}  // namespace tz::pipeline::video_road::testing
