// Reuse decisions over a real extraction and model: which saved frame records are trusted again,
// the frame record written back, the trainer candidate, the best model of a pool, and the model
// paths recorded relative to the COLMAP folder.
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/video/frames.h"

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

using VideoRoadReuse = FinishedProjectTest;

TEST_F(VideoRoadReuse, SavedFramesAreTrustedOnlyWhileEveryRecordAgreesWithTheFiles) {
  auto saved = prepared_frames_from_checkpoint(p.paths, state);
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(*saved);
  EXPECT_EQ((*saved)->frame_count, *state.frames->extracted_frames);
  EXPECT_EQ((*saved)->image_format, "jpeg");
  EXPECT_EQ((*saved)->plan.selected_frames, state.frames->selected_frames);

  struct Case {
    const char* name;
    std::function<void(project::PipelineStateFile&)> change;
    bool reused;
  };
  const Case cases[] = {
      {"input version 1", [](auto& s) { s.frames->colmap_input_version = 1; }, false},
      {"no input version", [](auto& s) { s.frames->colmap_input_version.reset(); }, false},
      {"nothing extracted", [](auto& s) { s.frames->extracted_frames = 0; }, false},
      {"count differs", [](auto& s) { *s.frames->extracted_frames += 1; }, false},
      {"format differs", [](auto& s) { s.frames->image_format = "png"; }, false},
      {"no format recorded", [](auto& s) { s.frames->image_format.reset(); }, true},
      {"mask count differs", [](auto& s) { s.frames->mask_count = 3; }, false},
      {"no video facts", [](auto& s) { s.video.reset(); }, false},
      {"planned size differs",
       [](auto& s) {
         s.resolution_plan = presets::PlannerResolutionPlan{};
         s.resolution_plan->working_width = 1600;
         s.resolution_plan->working_height = 900;
       },
       false},
  };
  for (const auto& c : cases) {
    auto s = state;
    c.change(s);
    auto r = prepared_frames_from_checkpoint(p.paths, s);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->has_value(), c.reused) << c.name;
  }

  // A frame missing from the COLMAP copy is an unusable cache, not an error.
  stdfs::remove(*stdfs::directory_iterator(p.paths.colmap_frames));
  auto broken = prepared_frames_from_checkpoint(p.paths, state);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(*broken);
}

TEST(VideoRoadFrameRecord, AFurtherExtractionRecordsItsOwnCounts) {
  PreparedFrames prepared;
  prepared.plan.estimated_frames = 40;
  prepared.plan.selected_frames = {{3, 0.3}, {7, 0.7}};
  prepared.frame_count = 25;
  prepared.mask_count = 25;
  prepared.image_format = "png";
  prepared.has_masks = true;
  auto f = frame_state_for(prepared);
  EXPECT_EQ(f.extracted_frames, 25u);
  EXPECT_EQ(f.initial_extracted_frames, 25u);  // the frames prepared, not the plan's estimate
  EXPECT_EQ(f.colmap_input_version, project::kColmapInputVersion);
  EXPECT_TRUE(f.has_alpha);

  project::PipelineStateFile state;
  update_frame_checkpoint(state, prepared);  // no record: nothing to update
  EXPECT_FALSE(state.frames);
  state.frames = f;
  state.frames->colmap_input_version = 1;
  prepared.frame_count = 31;
  update_frame_checkpoint(state, prepared);
  EXPECT_EQ(state.frames->estimated_frames, 31u);
  EXPECT_EQ(state.frames->extracted_frames, 31u);
  EXPECT_EQ(state.frames->initial_extracted_frames, 25u);  // kept from the first preparation
  EXPECT_EQ(state.frames->colmap_input_version, project::kColmapInputVersion);
}

TEST(VideoRoadFramePlan, TheFixedRatioPlanRoundsHalvesAwayFromZero) {
  media::VideoInfo v;
  v.fps = 30;
  v.total_frames = 1001;
  auto plan = media::ratio_only_plan(v, 0.3);
  EXPECT_DOUBLE_EQ(plan.sampling_fps, 9.0);
  EXPECT_EQ(plan.estimated_frames, 300u);
  v.total_frames = 5;
  EXPECT_EQ(media::ratio_only_plan(v, 0.5).estimated_frames, 3u);
  EXPECT_TRUE(media::ratio_only_plan(v, 0.5).selected_frames.empty());
}

TEST_F(VideoRoadReuse, TheTrainerCandidateAndTheBestModelOfThePool) {
  const auto brush = tmp.path() / "brush";
  stdfs::create_directories(brush);
  EXPECT_FALSE(brush_candidate(brush));
  engines::testing::write_text(brush / "final.ply.tmp.ply", "broken");
  EXPECT_EQ(brush_candidate(brush), brush / "final.ply.tmp.ply");
  EXPECT_FALSE(reusable_brush_candidate(brush));
  stdfs::copy_file(p.paths.root / "final.ply", brush / "final.ply.tmp");
  EXPECT_EQ(reusable_brush_candidate(brush), brush / "final.ply.tmp");

  const auto sparse = p.paths.colmap / "sparse";
  auto best = best_sparse_model(sparse, p.paths.frames);
  ASSERT_TRUE(best) << best.error().display();
  EXPECT_EQ(best->folder, sparse / "0");
  EXPECT_EQ(relative_model_path(p.paths, best->folder), "work/colmap/sparse/0");
  EXPECT_EQ(relative_model_path(p.paths, tmp.path() / "x"), (tmp.path() / "x").generic_string());
  // A name that is not UTF-8 is recorded with the replacement character, so the record stays text.
  EXPECT_EQ(relative_model_path(p.paths, p.paths.colmap / "m\xff"), "work/colmap/m\uFFFD");
  auto back = recorded_model_folder(p.paths, "work/colmap/sparse/0");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, best->folder);
  for (const char* hostile : {"../sparse", "/etc", "sparse/../..", "", "a\\b"})
    EXPECT_TRUE(error_of(recorded_model_folder(p.paths, hostile)).is(Error::Kind::UnsupportedPath))
        << hostile;

  // A model folder that is incomplete is the selection's error, not a skipped candidate.
  stdfs::create_directories(sparse / "1");
  engines::testing::write_text(sparse / "1" / "cameras.bin", std::string(8, '\0'));
  EXPECT_EQ(*error_of(best_sparse_model(sparse, p.paths.frames)).text(),
            "COLMAP sparse model output is incomplete");
  stdfs::remove_all(sparse / "1");

  auto identity = model_identity(best->folder, CancellationToken());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->size(), 64u);
  EXPECT_EQ(value_of(model_identity(best->folder, CancellationToken())), *identity);

  auto none = best_sparse_model(tmp.path() / "empty", p.paths.frames);
  ASSERT_FALSE(none);
  auto unusable = reusable_cache_validation(std::move(none));
  ASSERT_TRUE(unusable);
  EXPECT_FALSE(*unusable);
}

// The model a re-shoot may build on: every valid model of "sparse" and of the safely named
// candidate folders; a record's preferred candidate narrows the choice, an unsafe one refuses.
TEST_F(VideoRoadReuse, AReshootSourceModelIsChosenFromBothPools) {
  const auto root = p.paths.root;
  const auto candidates = p.paths.colmap / "candidates";
  stdfs::create_directories(candidates);
  for (const char* name : {"first", "second"})
    stdfs::copy(p.paths.colmap / "sparse" / "0", candidates / name, stdfs::copy_options::recursive);
  auto chosen = [&]() { return reusable_reconstruction(root, p.paths.frames, std::nullopt); };

  // Equal models: the smallest path, here in the candidates pool.
  auto any = chosen();
  ASSERT_TRUE(any) << any.error().display();
  EXPECT_EQ(any->folder, candidates / "first");

  // The planner's record prefers one candidate.
  stdfs::create_directories(root / "logs");
  engines::testing::write_text(root / "logs" / "planner.json",
                               R"({"planner":{"bestReconstructionId":"second"}})");
  auto preferred = chosen();
  ASSERT_TRUE(preferred) << preferred.error().display();
  EXPECT_EQ(preferred->folder, candidates / "second");
  // A preferred id that names no candidate narrows nothing; counts no model has change nothing.
  engines::testing::write_text(root / "logs" / "planner.json", R"({"bestReconstructionId":"x"})");
  project::ProjectOutput recorded;
  recorded.registered_images = 999;
  auto unnarrowed = reusable_reconstruction(root, p.paths.frames, recorded);
  ASSERT_TRUE(unnarrowed) << unnarrowed.error().display();
  EXPECT_EQ(unnarrowed->folder, candidates / "first");

  engines::testing::write_text(root / "logs" / "planner.json",
                               R"({"bestReconstructionId":"../x"})");
  auto unsafe = chosen();
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(*unsafe.error().text(), "项目记录的 COLMAP 候选模型标识不安全，已拒绝访问");

  auto none = reusable_reconstruction(tmp.path() / "nothing", p.paths.frames, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(*none.error().text(),
            "原项目缺少可复用的 COLMAP 稀疏重建模型（已检查 sparse 与 candidates）");

  // The search is a job of the pool; a lost job answers with its own text.
  pool::set_job_fault([](std::string_view name) {
    if (name == kReusableReconstructionJob) throw std::runtime_error("lost");
  });
  auto lost = chosen();
  pool::set_job_fault({});
  EXPECT_EQ(*error_of(lost).text(), "读取可复用重建模型失败：lost");
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
