// The road's own decisions and refusals on real projects: bad videos, a project folder moved
// while idle, a failed stage resumed, the trainer output published without training, and the
// training hand-off declining the project.
#include "pipeline/roads/video/road.h"

#include <algorithm>
#include <thread>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "pipeline/roads/video/fixture.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road::testing {
namespace {

using project::PipelineStage;

// The road gets a pointer to this harness's own process manager and a child of its cancellation
// token, so the harness must stay in place and outlive the run. Cancelling that manager is how a
// test stops the road from outside.
struct RoadHarness {
  process::ProcessManager processes;
  RoadRun road;
  explicit RoadHarness(const EnginePaths& e) {
    road.processes = &processes;
    road.cancel = processes.child_token();
    road.engines = e.engines();
  }
};

// Runs the road on whatever the project's records say on disk at this moment, so a test sets up a
// case by rewriting state.json first. The manager is rooted at the folder that holds the project,
// which lets the same helper run a project that was moved elsewhere. With no hand-off given, an
// empty one is passed on.
Result<PipelineResult> run_road(const Project& p, const EnginePaths& e,
                                const TrainingHandoff& handoff = {}) {
  RoadHarness run(e);
  project::ProjectManager manager(p.paths.root.parent_path());
  auto metadata = project::ProjectManager::read_metadata(p.paths.project_json);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  if (!metadata || !state) return fail_message("records unreadable");
  return run_project(run.road, manager, p.paths, *metadata, *state, cpu_acceleration(), handoff);
}

// The raw text is compared instead of parsed fields, so a refused run that changes anything at all
// in state.json is caught.
std::string state_text(const Project& p) {
  return engines::testing::read_text(p.paths.state_json);
}

using VideoRoadBadInput = VideoRoadTest;

TEST_F(VideoRoadBadInput, UnreadableOrFramelessVideosFailBeforeAnythingIsRecorded) {
  struct Case {
    const char* name;
    // The return type is void because the ASSERT macros used inside a maker return without a
    // value.
    std::function<void(const stdfs::path&)> make;
  };
  const Case cases[] = {
      {"garbage", [](const stdfs::path& v) { engines::testing::write_text(v, "not a video"); }},
      {"no-frames",
       [](const stdfs::path& v) {
         // A container with an audio stream only: nothing to extract.
         process::ProcessManager pm;
         // One second of a sine tone makes a well-formed media file, so unlike the garbage case
         // this one has to be rejected for having no pictures, not for being unreadable.
         process::ProcessSpec spec;
         spec.program = "/usr/bin/ffmpeg";
         spec.args = {
             "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
             v.string()};
         auto r = pm.run(std::move(spec));
         ASSERT_TRUE(r && r->success);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = tmp.path() / (std::string(c.name) + ".mp4");
    c.make(v);
    auto p = create_project(tmp.path() / c.name, v);
    // Taken after the project is created, so the baseline is the fresh record and the check at the
    // end proves that the failed run left it alone.
    const auto before = state_text(p);
    auto r = run_road(p, engines);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().display().empty());
    EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
    auto state = project::ProjectManager::read_state(p.paths.state_json);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->frames);
    EXPECT_EQ(state->stage, PipelineStage::Created);
    EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
    EXPECT_EQ(state_text(p), before);
  }
}

TEST_F(VideoRoadBadInput, AVideoCutOffHalfWayPublishesNothingHalfMade) {
  // The container's index stays at the front and half of the picture data is gone.
  const auto whole = tmp.path() / "whole.mp4";
  make_test_video(whole, 3.0, {"-movflags", "+faststart"});
  const auto cut = tmp.path() / "cut.mp4";
  const auto bytes = engines::testing::read_text(whole);
  engines::testing::write_text(cut, bytes.substr(0, bytes.size() / 2));
  auto p = create_project(tmp.path() / "cut", cut);
  auto r = run_road(p, engines);
  const auto final_ply = p.paths.root / "final.ply";
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  // Either outcome is accepted, because it depends on how much of the cut file can be decoded.
  // What must hold is the pairing: success comes with a readable final.ply and the Completed
  // stage, failure with neither of them.
  if (r) {
    // What could be decoded was reconstructed and published whole.
    EXPECT_TRUE(splat::inspect_gaussian_ply(final_ply));
    EXPECT_EQ(state->stage, PipelineStage::Completed);
  } else {
    EXPECT_FALSE(stdfs::exists(final_ply));
    EXPECT_NE(state->stage, PipelineStage::Completed);
    // The plan may have been saved before the extraction failed; no extraction is recorded.
    if (state->frames) {
      EXPECT_FALSE(state->frames->extracted_frames);
    }
  }
}

TEST_F(VideoRoadBadInput, AnInputTypeThatDisagreesWithTheCheckpointIsRefused) {
  auto p = create_project(tmp.path() / "projects", video);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  // The checkpoint alone is changed and the metadata still describes a video project, so the two
  // records contradict each other.
  state->input_type = project::ProjectInputType::Images;
  ASSERT_TRUE(
      project::ProjectManager(p.paths.root.parent_path()).write_state(p.paths.state_json, *state));
  auto r = run_road(p, engines);
  ASSERT_FALSE(r);
  // The message says that the project's input type and the checkpoint disagree and that continuing
  // would not be safe.
  EXPECT_EQ(*r.error().text(), "项目输入类型与检查点不一致，无法安全继续");
}

TEST_F(VideoRoadBadInput, AnUnfixedProjectionIsDetectedAndAChangedOneRefused) {
  struct Case {
    const char* name;
    media::VideoProjection projection;
    bool saved_panorama;
    std::optional<std::string> error;  // none: the ordinary road runs to the end
  };
  const Case cases[] = {
      {"auto ordinary video", media::VideoProjection::Auto, false, std::nullopt},
      {"auto with a saved panorama", media::VideoProjection::Auto, true,
       "源视频投影已发生变化，不能复用球面重建；请将修改后的素材创建为新任务"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = create_project(tmp.path() / c.name, video);
    auto state = project::ProjectManager::read_state(p.paths.state_json);
    state->video_projection = c.projection;
    // A default checkpoint is enough here: its presence says that an earlier run treated the
    // source as a panorama, while the video itself is an ordinary one.
    if (c.saved_panorama) state->panorama = media::PanoramaCheckpoint{};
    ASSERT_TRUE(project::ProjectManager(p.paths.root.parent_path())
                    .write_state(p.paths.state_json, *state));
    const auto before = state_text(p);
    auto r = generate(p.paths, engines);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    // The message says that the source's projection has changed, that the spherical reconstruction
    // cannot be reused, and that the altered material needs a new task.
    EXPECT_EQ(*r.error().text(), *c.error);
    EXPECT_EQ(state_text(p), before);
  }
}

using VideoRoadResume = VideoRoadTest;

TEST_F(VideoRoadResume, ThePlanIsSavedBeforeExtractionAndAnEarlierRecordStillResumes) {
  auto p = create_project(tmp.path() / "projects", video);
  // The mode file beside the colmap program makes its mapper step fail. The run therefore stops
  // after extraction and matching are recorded, which leaves a real checkpoint to resume from. The
  // file has to be removed before the resuming run.
  engines::testing::write_text(engines.colmap().string() + ".mode", "fail-run=mapper");
  // What state.json holds when the extraction starts (its last announcement, after the plan;
  // the first one comes as the frame times are read).
  std::optional<project::PipelineStateFile> at_extraction;
  // The state is read from disk inside the callback, while the run is still at that message. The
  // message comes more than once and each read replaces the one before, so the last announcement
  // is the one kept.
  auto failed = generate(p.paths, engines, nullptr, [&](std::string_view message) {
    if (message == "FFmpeg 开始提取画面") {
      auto read = project::ProjectManager::read_state(p.paths.state_json);
      ASSERT_TRUE(read) << read.error().display();
      at_extraction = std::move(*read);
    }
  });
  ASSERT_FALSE(failed);
  stdfs::remove(engines.colmap().string() + ".mode");
  ASSERT_TRUE(at_extraction);
  ASSERT_TRUE(at_extraction->frames);
  // This refers into at_extraction, which must stay untouched until the comparison with the later
  // state below.
  const auto& planned = *at_extraction->frames;
  EXPECT_FALSE(planned.extracted_frames);
  EXPECT_FALSE(planned.image_format);
  EXPECT_FALSE(planned.mask_count);
  EXPECT_GT(planned.estimated_frames, 0u);
  EXPECT_EQ(planned.initial_extracted_frames, planned.estimated_frames);
  EXPECT_EQ(planned.colmap_input_version, project::kColmapInputVersion);
  EXPECT_EQ(at_extraction->input_type, project::ProjectInputType::Video);
  EXPECT_TRUE(at_extraction->video);

  auto after = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(after && after->frames);
  ASSERT_TRUE(after->frames->extracted_frames);
  EXPECT_GT(*after->frames->extracted_frames, 0u);
  // The initial count keeps the planned figure after extraction, while the real number goes into
  // extracted_frames.
  EXPECT_EQ(after->frames->initial_extracted_frames, planned.estimated_frames);
  EXPECT_EQ(after->frames->image_format, "jpeg");

  // A record saved by an earlier version (its initial count the extracted one) is still reused.
  auto earlier = *after;
  // If the plan had estimated 30 frames and 28 were extracted, the current record would hold 30
  // and 28, and the earlier form 28 and 28. Reuse must not depend on the initial count being the
  // estimate.
  earlier.frames->initial_extracted_frames = *earlier.frames->extracted_frames;
  ASSERT_TRUE(
      project::ProjectManager(tmp.path() / "projects").write_state(p.paths.state_json, earlier));
  std::vector<std::string> logs;
  auto done = generate(p.paths, engines, &logs);
  ASSERT_TRUE(done) << done.error().display();
  // The message reports how many checkpointed frames were reused. Together with the missing
  // extraction message below, it shows that the images came from disk.
  EXPECT_NE(std::ranges::find(
                logs, fmt::format("stage: 已复用 {} 帧检查点", *earlier.frames->extracted_frames)),
            logs.end());
  EXPECT_EQ(std::ranges::find(logs, "stage: FFmpeg 开始提取画面"), logs.end());
}

TEST_F(VideoRoadResume, AProjectMovedWhileIdleIsRefusedResumablyAndResumesOnceBack) {
  auto p = create_project(tmp.path() / "projects", video);
  engines::testing::write_text(engines.colmap().string() + ".mode", "fail-run=mapper");
  auto failed = run_road(p, engines);
  ASSERT_FALSE(failed);
  // A failed mapper leaves the stage at Matching, which is why the last run below can skip the
  // extractor and the matcher.
  EXPECT_EQ(project::ProjectManager::read_state(p.paths.state_json)->stage,
            PipelineStage::Matching);
  stdfs::remove(engines.colmap().string() + ".mode");

  // Moved while idle: the recorded source (inside the old folder) is gone, and the run stops
  // before touching anything, with the state still resumable.
  const auto moved = tmp.path() / "elsewhere" / p.paths.root.filename();
  stdfs::create_directories(moved.parent_path());
  stdfs::rename(p.paths.root, moved);
  // The paths point at the new folder but the metadata is carried over unchanged, so its source
  // path still names the old place.
  Project there{project::ProjectPaths::existing(p.metadata.id, moved), p.metadata};
  const auto before = state_text(there);
  // Clears the calls of the first run. The refused run must add none, so the counts at the end
  // belong to the final run alone.
  stdfs::remove(tmp.path() / "calls.log");
  auto refused = run_road(there, engines);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().path());
  EXPECT_EQ(*refused.error().path(), p.metadata.source_path);
  EXPECT_EQ(state_text(there), before);
  EXPECT_FALSE(stdfs::exists(moved / "final.ply"));
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());

  // Back in its place, the run goes on at the mapper.
  stdfs::rename(moved, p.paths.root);
  auto done = generate(p.paths, engines);
  ASSERT_TRUE(done) << done.error().display();
  const auto runs = engine_runs(tmp.path() / "calls.log");
  EXPECT_EQ(count_runs(runs, "colmap feature_extractor"), 0u);
  EXPECT_EQ(count_runs(runs, "colmap sequential_matcher"), 0u);
  EXPECT_EQ(count_runs(runs, "colmap mapper"), 1u);
}

TEST_F(VideoRoadResume, CancellingTheRunStopsTheRunningMapperAndLeavesTheRunResumable) {
  auto p = create_project(tmp.path() / "projects", video);
  engines::testing::write_text(engines.colmap().string() + ".mode", "hang-run=mapper");
  RoadHarness run(engines);
  project::ProjectManager manager(p.paths.root.parent_path());
  auto metadata = value_of(project::ProjectManager::read_metadata(p.paths.project_json));
  auto state = value_of(project::ProjectManager::read_state(p.paths.state_json));
  // run_project blocks this thread, so a second one waits until the mapper's call is in the log
  // and then cancels. Waiting for the log makes the cancellation land in the mapper and not in an
  // earlier step.
  std::thread canceller([&] {
    while (count_runs(engine_runs(tmp.path() / "calls.log"), "colmap mapper") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.processes.cancel();
  });
  // Called directly instead of through run_road, because the canceller needs the process manager
  // that belongs to this run.
  auto r = run_project(run.road, manager, p.paths, metadata, state, cpu_acceleration(), {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
  EXPECT_FALSE(run.processes.has_active_processes());
  EXPECT_EQ(project::ProjectManager::read_state(p.paths.state_json)->stage,
            PipelineStage::Matching);

  // With the mode file left in place the mapper would hang again, and with the old log the
  // cancelled mapper call would be counted too, giving 2 instead of 1.
  stdfs::remove(engines.colmap().string() + ".mode");
  stdfs::remove(tmp.path() / "calls.log");
  ASSERT_TRUE(generate(p.paths, engines));
  const auto runs = engine_runs(tmp.path() / "calls.log");
  EXPECT_EQ(count_runs(runs, "colmap sequential_matcher"), 0u);
  EXPECT_EQ(count_runs(runs, "colmap mapper"), 1u);
}

TEST_F(VideoRoadResume, ATrainerOutputOnDiskIsPublishedWithoutTraining) {
  auto p = create_project(tmp.path() / "projects", video);
  ASSERT_TRUE(generate(p.paths, engines));
  // The digest of the finished model is kept, since publishing again has to give the same bytes.
  const auto digest = crypto::hex(value_of(crypto::sha256_file(p.paths.root / "final.ply")));
  // Back to the moment after training as an earlier build recorded it on the video road's own
  // working set (no material work order): brushComplete recorded, candidate gone, final.ply kept
  // (it restores the candidate), no transaction pending.
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  state->inputs.reset();
  state->stage = PipelineStage::TrainingSplats;
  ASSERT_TRUE(
      project::ProjectManager(p.paths.root.parent_path()).write_state(p.paths.state_json, *state));
  for (const auto& e : stdfs::directory_iterator(p.paths.brush)) stdfs::remove_all(e.path());
  stdfs::remove(p.paths.work / "publish-transaction.json");
  // The first, complete run logged its engine calls, so the log is cleared to let an empty one
  // prove that nothing was started again.
  stdfs::remove(tmp.path() / "calls.log");

  auto done = run_road(p, engines);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(engine_runs(tmp.path() / "calls.log").empty());
  EXPECT_EQ(crypto::hex(value_of(crypto::sha256_file(p.paths.root / "final.ply"))), digest);
}

TEST_F(VideoRoadResume, AHandOffThatDeclinesTheProjectIsTheUnrestorableRefusal) {
  auto p = create_project(tmp.path() / "projects", video);
  bool called = false;
  // An empty optional inside a successful result means that the hand-off declines the project,
  // which is different from returning an error. The road itself turns that answer into the refusal
  // checked below.
  auto r = run_road(p, engines, [&](const RoadRun&, HandoffRequest request) {
    called = true;
    // The hand-off receives one model folder directly under "sparse", such as sparse/0, and not
    // the "sparse" folder itself.
    EXPECT_EQ(request.model.folder.parent_path().filename(), "sparse");
    return Result<std::optional<PipelineResult>>(std::nullopt);
  });
  // Shows that the run got as far as the hand-off, so the refusal is the answer to its declining
  // and not an earlier failure.
  EXPECT_TRUE(called);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(),
            "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
  EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
