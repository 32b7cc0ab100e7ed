// The whole video road on a real short video: real FFmpeg and FFprobe, the stand-in COLMAP and
// trainer, a published final.ply; and resuming after the generation process was killed with
// SIGKILL in each stage, which must end with the same model without running finished stages
// again.
#include <cstdlib>

#include "engines/ffmpeg/probe.h"
#include "media/panorama/checkpoint.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

constexpr const char* kChildProject = "TZ_VIDEO_ROAD_CHILD_PROJECT";
constexpr const char* kChildEngines = "TZ_VIDEO_ROAD_CHILD_ENGINES";

using VideoRoadEndToEnd = VideoRoadTest;

TEST_F(VideoRoadEndToEnd, PublishesFinalPlyFromAShortVideoAndReusesEverythingAfterwards) {
  auto p = create_project(tmp.path() / "projects", video);
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_GT(result->registeredImages, 0u);
  EXPECT_EQ(result->inputImages, result->registeredImages);
  // The published state is the one the validation left: its bridge decision is kept.
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  EXPECT_EQ(state->bridge_backfill.status, media::BridgeBackfillStatus::NotNeeded);

  auto runs = engine_runs(tmp.path() / "calls.log");
  for (const char* stage :
       {"colmap feature_extractor", "colmap sequential_matcher", "colmap mapper", "brush_app"})
    EXPECT_EQ(count_runs(runs, stage), 1u) << stage;

  // A second generation of the finished project completes from its records alone.
  const auto digest = file_digest(p.paths.root / "final.ply");
  stdfs::remove(tmp.path() / "calls.log");
  auto again = generate(p.paths, engines);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
  EXPECT_EQ(file_digest(p.paths.root / "final.ply"), digest);
}

// An equirectangular video whose saved panorama checkpoint no longer matches what the video
// gives now (here: another field of view) is refused before any engine runs.
TEST_F(VideoRoadEndToEnd, AnEquirectangularVideoWithAChangedPanoramaCheckpointIsRefused) {
  const stdfs::path pano = tmp.path() / "pano.mp4";
  make_test_video(pano, 2.0, {"-vf", "scale=320:160"});
  auto p = create_project(tmp.path() / "projects", pano);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  auto facts = engines::probe_video(process::ProcessManager(), "/usr/bin/ffprobe", pano);
  ASSERT_TRUE(facts) << facts.error().display();
  auto saved = media::new_for_policy(pano, p.metadata.quality, *facts, CancellationToken(),
                                     state->generation_policy.has_value());
  ASSERT_TRUE(saved) << saved.error().display();
  saved->field_of_view_degrees += 1.0;
  state->video_projection = media::VideoProjection::Equirectangular;
  state->panorama = *saved;
  ASSERT_TRUE(
      project::ProjectManager(p.paths.root.parent_path()).write_state(p.paths.state_json, *state));
  auto changed = generate(p.paths, engines);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().display().find("INPUT_CHANGED"), std::string::npos);
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
}

// Through the runner, each engine step of a fresh generation reports its counted progress at
// its own stage: the FFmpeg extraction and COLMAP's features, matching and mapping.
TEST_F(VideoRoadEndToEnd, EveryEngineStepReportsCountedProgressAtItsStage) {
  auto p = create_project(tmp.path() / "projects", video);
  std::vector<PipelineEvent> events;
  auto result = generate_with_runner(p.paths, engines, events);
  ASSERT_TRUE(result) << result.error().display();
  using S = project::PipelineStage;
  EXPECT_TRUE(has_counted_progress(events, S::ExtractingFrames, PipelineEngine::Ffmpeg));
  // Feature counts go through the run's feature scope, whose progress is the pipeline's own.
  EXPECT_TRUE(has_counted_progress(events, S::ExtractingFeatures, PipelineEngine::System));
  for (S stage : {S::Matching, S::Reconstructing})
    EXPECT_TRUE(has_counted_progress(events, stage, PipelineEngine::Colmap))
        << static_cast<int>(stage);
}

// The generation in the child process of the kill harness, which runs it by name (disabled in
// ordinary runs).
TEST(VideoRoadChild, DISABLED_Generate) {
  const char* project = std::getenv(kChildProject);
  const char* engines_root = std::getenv(kChildEngines);
  ASSERT_TRUE(project && engines_root);
  auto metadata = project::ProjectManager::read_metadata(stdfs::path(project) / "project.json");
  ASSERT_TRUE(metadata);
  auto paths = project::ProjectPaths::existing(metadata->id, project);
  auto result = generate(paths, EnginePaths{engines_root});
  ASSERT_TRUE(result) << result.error().display();
}

struct KillCase {
  const char* name;
  const char* running;      // the engine run whose start shows the stage is running
  const char* colmap_mode;  // keeps that run going until it is killed
  const char* brush_mode;
  std::vector<const char*> finished;  // engine runs that must not run again on resume
  std::vector<const char*> rerun;     // engine runs that the resume performs once
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

class VideoRoadKill : public VideoRoadTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(VideoRoadKill, ResumesAfterSigkillWithTheSameModelWithoutRedoingFinishedStages) {
  const auto& c = GetParam();
  // The model of an uninterrupted generation of the same video.
  auto reference = create_project(tmp.path() / "reference", video);
  ASSERT_TRUE(generate(reference.paths, engines));
  const auto expected = file_digest(reference.paths.root / "final.ply");

  auto p = create_project(tmp.path() / "projects", video);
  const auto log = tmp.path() / "calls.log";
  stdfs::remove(log);
  ASSERT_TRUE(kill_generation_in(p, engines, log, c.running, c.colmap_mode, c.brush_mode))
      << "the stage never started";

  stdfs::remove(log);
  auto result = generate(p.paths, engines);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_EQ(file_digest(p.paths.root / "final.ply"), expected);
  const auto runs = engine_runs(log);
  for (const char* r : c.finished) EXPECT_EQ(count_runs(runs, r), 0u) << r << " ran again";
  for (const char* r : c.rerun) EXPECT_EQ(count_runs(runs, r), 1u) << r;
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, VideoRoadKill,
    ::testing::Values(KillCase{"Frames",
                               "ffmpeg",
                               "",
                               "",
                               {},
                               {"colmap feature_extractor", "colmap sequential_matcher",
                                "colmap mapper", "brush_app"}},
                      KillCase{"Features",
                               "colmap feature_extractor",
                               "hang-run=feature_extractor",
                               "",
                               {},
                               {"colmap feature_extractor", "colmap sequential_matcher",
                                "colmap mapper", "brush_app"}},
                      KillCase{"Matching",
                               "colmap sequential_matcher",
                               "hang-run=sequential_matcher",
                               "",
                               {"colmap feature_extractor"},
                               {"colmap sequential_matcher", "colmap mapper", "brush_app"}},
                      KillCase{"Mapping",
                               "colmap mapper",
                               "hang-run=mapper",
                               "",
                               {"colmap feature_extractor", "colmap sequential_matcher"},
                               {"colmap mapper", "brush_app"}},
                      KillCase{"Training",
                               "brush_app",
                               "",
                               "slow=2000",
                               {"colmap feature_extractor", "colmap sequential_matcher",
                                "colmap mapper"},
                               {"brush_app"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tz::pipeline::video_road::testing
