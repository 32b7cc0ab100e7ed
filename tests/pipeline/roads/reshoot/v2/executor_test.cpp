/*
 * Drives execute_reshoot_v2 from entry to the hand-off to training, with small image files on disk
 * and lambdas in place of the engine steps. SetUp fills the frozen source, the run, the saved
 * recipe and the steps; a test then changes members or single steps, calls execute(), and judges
 * the run by the files left behind, the state read back from disk and what the lambdas recorded. A
 * resume is played by loading the saved state into the fixture's state and calling execute()
 * again. The last two tests call reusable_camera and reshoot_stage directly, without the fixture.
 */
#include "pipeline/roads/reshoot/v2/executor.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/reshoot/source/identity.h"
#include "pipeline/run/blocking/steps.h"
#include "presets/trainer_profile.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;
using project::PipelineStage;

// SetUp's SQL repeats these two numbers as literals in the camera row, so a new size has to be
// entered there as well.
constexpr uint32_t kW = 32, kH = 24;

// Gives the error's own text where it has one and the display form otherwise, so the tests can
// compare whole sentences.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// A frozen source (three prepared frames, a mask, a COLMAP database with one camera row and a
// text model), a new project with a saved version-2 recipe, and engine steps that stand in for
// the preparation, the extraction, the matcher and the mapper.
class ReshootV2 : public project::testing::TempHome {
 protected:
  // The base class goes first because everything below is built under its folder. The lambdas
  // capture this and read new_images, odd_sized and misplaced_attempts when they are called, so a
  // test may still set those after SetUp.
  void SetUp() override {
    TempHome::SetUp();
    frozen = dir / "frozen";
    base = colmap_test::sample_model(3);
    // The model's camera gets the size of the pictures written below; with another size the source
    // camera could not be reused for the new images.
    base.cameras[0].width = kW;
    base.cameras[0].height = kH;
    for (auto& im : base.images) im.name = stdfs::path(im.name).replace_extension(".png").string();
    source.frames = frozen / "frames";
    source.colmap_frames = frozen / "colmap_frames";
    source.masks = frozen / "masks";
    source.database = frozen / "database.db";
    source.model = frozen / "sparse";
    for (size_t i = 0; i < base.images.size(); ++i) {
      const std::string& n = base.images[i].name;
      source.names.push_back(n);
      const std::string png = project::testing::png(kW, kH, static_cast<uint16_t>(i));
      write(source.frames / n, png);
      write(source.colmap_frames / n, png);
    }
    // A mask is named by the whole image name plus ".png", so a.png has the mask a.png.png. Only
    // the first source image gets one, which makes the file count of the source copy 3 + 3 + 1 + 1
    // + 3 = 11.
    write(source.masks / (source.names[0] + ".png"), project::testing::png(kW, kH, 9));
    stdfs::create_directories(source.model);
    colmap_test::write_text_set(base, source.model);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(source.database.c_str(), &h), SQLITE_OK);
    // The params column starts as NULL, so any focal length found later in the working copy must
    // have come from the model.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, "
                           "width INTEGER, height INTEGER, params BLOB, prior_focal_length "
                           "INTEGER); INSERT INTO cameras VALUES (1, 1, 32, 24, NULL, 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);

    run.manager = &manager;
    run.paths = project::ProjectPaths::existing(project::new_uuid(), dir / "new");
    // Only the work folder exists before a run. The image folders are left to the executor, which
    // lets a test take a missing frames folder as proof that nothing was started.
    stdfs::create_directories(run.paths.work);
    // Stage messages and log lines go into the same list, so logged() finds a sentence whichever
    // way it was sent.
    run.on_stage = [this](PipelineStage, std::string_view m) { events.emplace_back(m); };
    run.on_log = [this](PipelineStage, std::string_view m) { events.emplace_back(m); };
    run.open_activity = [this](PipelineStage, std::string_view label, uint64_t total) {
      // The label is a view that need not outlive this call, so the callbacks keep their own copy
      // of the name. Opening a label again starts its record afresh, and the total stays the one
      // given at opening.
      const std::string name(label);
      activities[name] = {0, total, false};
      return StepActivity{[this, name](uint64_t done, uint64_t) { activities[name].done = done; },
                          [this, name] { activities[name].finished = true; }};
    };
    metadata.source_path = dir / "capture.mp4";

    state.reshoot = project::ReshootState{};
    project::ReshootRecipe r;
    // Version 1 is what makes the executor decide on the camera and, for a planner run, on the
    // resolution; without it both are left out.
    r.normal_parameters_version = 1;
    // This value and stored_input_identity below must equal the answers of the two identity steps,
    // or the run is refused as changed before it writes anything.
    r.options.source_identity = "source-id";
    r.options.camera_relation = project::CameraRelation::Same;
    r.options.projection = media::VideoProjection::Perspective;
    r.stored_input_identity = "input-id";
    // The batch id becomes part of each new file name, giving the prefix "reshoot_b1_" that
    // map_into and the tests spell out.
    r.batch_id = "b1";
    state.reshoot->recipe = r;

    steps.source_identity = []() -> Result<std::string> { return std::string("source-id"); };
    steps.input_identity = [](const stdfs::path&) -> Result<std::string> {
      return std::string("input-id");
    };
    steps.prepare_capture = [this](const stdfs::path& staging, bool,
                                   project::PipelineStateFile&) -> Result<PreparedCapture> {
      ++prepared;
      // Images are staged under plain names such as frame_0000000010.png, and the executor gives
      // them their batch names. Index 10 is the one with a mask, so a batch needs at least 11
      // images to cover mask renaming.
      for (size_t i = 0; i < new_images; ++i) {
        const std::string n = fmt::format("frame_{:010}.png", i);
        const uint32_t w = i == odd_sized ? kW * 2 : kW;
        const std::string png = project::testing::png(w, kH, static_cast<uint16_t>(100 + i));
        write(staging / "frames" / n, png);
        write(staging / "colmap" / n, png);
        if (i == 10) write(staging / "masks" / (n + ".png"), png);
      }
      return PreparedCapture{};
    };
    steps.ensure_masks = [](const std::vector<std::string>&,
                            const std::function<void(uint64_t)>&) -> Status { return {}; };
    steps.extract_group = [this](const stdfs::path& list, std::optional<uint32_t> camera, size_t,
                                 bool) -> Status {
      // Keeps the text of the list rather than its path, so the record does not depend on what
      // later happens to the file.
      groups.push_back({read(list), camera});
      return {};
    };
    steps.match = [this](bool full) -> Status {
      matches.push_back(full);
      return {};
    };
    steps.map = [this](const stdfs::path& output) { return map_into(output); };
    // Returns the model folder unchanged, so the later steps see the very folder the mapper wrote.
    steps.georeference = [](const stdfs::path& m,
                            project::PipelineStateFile&) -> Result<stdfs::path> { return m; };
    // Success with an empty optional means that no finished training was there to publish, and the
    // run goes on to train_and_publish.
    steps.publish_trained = [](project::PipelineStateFile&,
                               const stdfs::path&) -> Result<std::optional<PipelineResult>> {
      return std::optional<PipelineResult>{};
    };
    steps.train_and_publish = [this](project::PipelineStateFile s,
                                     const stdfs::path& model) -> Result<PipelineResult> {
      // Keeps the state exactly as training receives it, and returns the model folder as finalPly
      // so that a test can tell which plan's model was chosen.
      trained = std::move(s);
      PipelineResult r;
      r.finalPly = model;
      return r;
    };
  }

  // The mapper's result: the base model (moved when this attempt is to leave the source frame)
  // with every new image registered under the source camera.
  Status map_into(const stdfs::path& output) {
    sfm::Model m = base;
    // The count goes up on every call, moved or not. With misplaced_attempts = 1 the first call
    // compares 0 < 1 and shifts the source frame by one unit, while the second compares 1 < 1 and
    // leaves it in place.
    if (attempts++ < misplaced_attempts) m.images[0].tvec[0] += 1.0;
    for (size_t i = 0; i < new_images; ++i) {
      // Copying a source image brings its pose and camera along. The id, the name and the
      // observations are replaced, the last by a single point that belongs to no 3D point.
      sfm::ModelImage im = base.images[0];
      im.id = static_cast<uint32_t>(100 + i);
      // Must match the names the executor gives the staged files: index 10 becomes
      // reshoot_b1_0000000010.png.
      im.name = fmt::format("reshoot_b1_{:010}.png", i);
      im.observations = {{1.0, 1.0, std::nullopt}};
      m.images.push_back(im);
    }
    // COLMAP's mapper puts its models into numbered subfolders, and the executor looks for the
    // result there.
    return m.write(output / "0");
  }

  // A new project folder and a fresh saved recipe, in the same temporary folder.
  void SetUpFreshProject() {
    // The frozen source lies beside the project folder, not inside it, so it survives this
    // removal.
    stdfs::remove_all(run.paths.root);
    stdfs::create_directories(run.paths.work);
    project::ReshootState fresh;
    // The recipe has to be copied before state is cleared below. The fields a run fills in are
    // then emptied, while the identities, the options and the batch id stay, so the entry checks
    // still pass.
    fresh.recipe = state.reshoot->recipe;
    fresh.recipe->camera_assignment.reset();
    fresh.recipe->source_names.clear();
    fresh.recipe->new_names.clear();
    // Clears the whole state, planner_enabled included, so a test that needs the planner sets it
    // again. The records prepared, groups, matches, activities and trained are not touched here.
    state = {};
    state.reshoot = fresh;
    attempts = 0;
    events.clear();
  }

  Result<PipelineResult> execute() {
    return execute_reshoot_v2(run, state, metadata, source, steps);
  }

  // Keyed by path, so an added or removed file shows up in a comparison just as a changed one
  // does.
  std::map<std::string, std::string> frozen_hashes() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(frozen))
      if (e.is_regular_file()) out[e.path().string()] = crypto::sha256_hex(read(e.path()));
    return out;
  }
  // Compares whole lines, so a sentence with other counts in it does not match.
  bool logged(std::string_view line) const {
    return std::find(events.begin(), events.end(), line) != events.end();
  }

  stdfs::path frozen;
  sfm::Model base;
  FrozenCopySource source;
  project::ProjectManager manager{dir};
  ExecutorRun run;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
  ExecutorSteps steps;
  // Eleven images reach the two-digit index 10, which is also the masked one.
  size_t new_images = 11;
  // No image has this index, so by default all new images have the source's size.
  size_t odd_sized = SIZE_MAX;
  int attempts = 0;
  // How many of the first mapper calls return a model with a moved source frame.
  int misplaced_attempts = 0;
  int prepared = 0;
  // One entry for each extraction call: the text of its image list and the camera id to reuse,
  // empty when the group gets a camera of its own.
  std::vector<std::pair<std::string, std::optional<uint32_t>>> groups;
  std::vector<bool> matches;
  std::vector<std::string> events;
  struct Shown {
    uint64_t done = 0, total = 0;
    bool finished = false;
    bool operator==(const Shown&) const = default;
  };
  std::map<std::string, Shown> activities;
  // Stays empty until train_and_publish is reached, so it also shows that a refused run never got
  // to training.
  std::optional<project::PipelineStateFile> trained;
};

TEST_F(ReshootV2, RegistersTheBatchIntoTheFrozenSourceAndHandsItToTraining) {
  const auto before = frozen_hashes();
  auto result = execute();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(frozen_hashes(), before);  // the frozen source is only read

  const auto& paths = run.paths;
  for (const std::string& n : source.names) EXPECT_TRUE(stdfs::exists(paths.frames / n)) << n;
  EXPECT_TRUE(stdfs::exists(paths.masks / (source.names[0] + ".png")));
  // The eleventh image, and its mask named after it.
  EXPECT_TRUE(stdfs::exists(paths.frames / "reshoot_b1_0000000010.png"));
  EXPECT_TRUE(stdfs::exists(paths.colmap_frames / "reshoot_b1_0000000010.png"));
  EXPECT_TRUE(stdfs::exists(paths.masks / "reshoot_b1_0000000010.png.png"));

  // Read from disk and not from the fixture's member, because a resume has only the saved file to
  // go by.
  auto saved = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(saved) << saved.error().display();
  const auto& r = *saved->reshoot;
  EXPECT_TRUE(r.source_snapshot_complete && r.supplemental_frames_complete &&
              r.supplemental_features_complete && r.incremental_matching_complete &&
              r.incremental_reconstruction_complete);
  EXPECT_EQ(saved->stage, PipelineStage::TrainingSplats);
  EXPECT_EQ(r.source_image_count, 3u);
  EXPECT_EQ(r.reshoot_frame_count, 11u);
  EXPECT_EQ(r.registered_reshoot_count, 11u);
  EXPECT_EQ(r.colmap_input_version, 2u);
  ASSERT_TRUE(r.connection_proof);
  EXPECT_EQ(r.connection_proof->new_registered, 11u);
  EXPECT_EQ(r.recipe->source_names, source.names);
  ASSERT_EQ(r.recipe->new_names.size(), 11u);
  // The first number is the assignment's version, which the entry check refuses at 2; the second
  // is the id of the reused source camera.
  EXPECT_EQ(r.recipe->camera_assignment, (project::CameraAssignment{1, 1u}));
  // The count covers the whole project: 3 source images and 11 new ones.
  EXPECT_EQ(saved->frames->extracted_frames, 14u);

  EXPECT_TRUE(logged("补拍相机设置：沿用原设置"));
  EXPECT_TRUE(logged("补拍画面准备完成：原画面 3 张，新增 11 张"));
  // 3 frames, 3 COLMAP frames, 1 mask, the database and the 3 model files.
  EXPECT_EQ(activities["正在准备原项目文件"], (Shown{11, 11, true}));
  EXPECT_EQ(activities["正在整理补拍画面"], (Shown{11, 11, true}));
  EXPECT_EQ(activities["正在检查画面与蒙版"], (Shown{14, 14, true}));
  EXPECT_TRUE(logged("补拍画面已加入：11/11"));
  // A video's new images form one group with the reused camera.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].second, 1u);
  EXPECT_EQ(matches, std::vector<bool>{false});
  // The reused camera's id stands alone in the file, without a line break after it.
  EXPECT_EQ(read(paths.colmap / "fixed-cameras.txt"), "1");
  // The first 11 characters are exactly the first source name, so the source images come before
  // the new ones in the list.
  EXPECT_EQ(read(paths.colmap / "mapper-images.txt").substr(0, 11), "frame_1.png");
  ASSERT_TRUE(trained);
  // The working database (not the frozen one) carries the model's camera parameters.
  sqlite3* h = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((paths.colmap / "database.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT params FROM cameras WHERE camera_id = 1", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  double focal = 0;
  // COLMAP keeps the parameters as a blob of doubles with the focal length first. The copy avoids
  // reading a double through a pointer that may not be aligned for one.
  std::memcpy(&focal, sqlite3_column_blob(st, 0), 8);
  EXPECT_EQ(focal, 500.0);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

// The accepted model is validated against the prepared images, and measured, before the run
// announces how many new images joined and writes the refined cameras into the database; a model
// that fails the validation ends the run there.
TEST_F(ReshootV2, TheAcceptedModelIsValidatedBeforeItIsAnnouncedAndItsCamerasSynced) {
  const std::string announced = "补拍画面已加入：11/11";
  std::vector<bool> announced_at_validation;
  steps.validate_reconstruction = [&](const stdfs::path& model) -> Status {
    EXPECT_EQ(model, run.paths.colmap / "sparse" / "0");
    // Records what had been announced at the moment of validation. The comparison with a single
    // false then proves two things: the step ran once, and it ran before the announcement.
    announced_at_validation.push_back(logged(announced));
    return {};
  };
  ASSERT_TRUE(execute());
  EXPECT_EQ(announced_at_validation, std::vector<bool>{false});
  EXPECT_TRUE(logged(announced));

  // Refused: the run ends with the validation's error, before the announcement and before the
  // camera sync (which would fail on the database the georeferencing step took away).
  SetUpFreshProject();
  // The first half of the test filled this and SetUpFreshProject leaves it alone, so without the
  // reset the last check would see the earlier run's state.
  trained.reset();
  steps.georeference = [&](const stdfs::path& m,
                           project::PipelineStateFile&) -> Result<stdfs::path> {
    stdfs::remove(run.paths.colmap / "database.db");
    return m;
  };
  steps.validate_reconstruction = [](const stdfs::path&) -> Status {
    return fail_message("COLMAP 未生成完整的稀疏模型");
  };
  auto refused = execute();
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "COLMAP 未生成完整的稀疏模型");
  EXPECT_FALSE(logged(announced));
  EXPECT_FALSE(trained);
}

TEST_F(ReshootV2, ResumedRunRepeatsOnlyIncompleteSteps) {
  // The working mapper is put aside so that the second run can have it back.
  auto mapper = steps.map;
  steps.map = [](const stdfs::path&) -> Status { return fail_message("mapper crashed"); };
  auto first = execute();
  ASSERT_FALSE(first);
  EXPECT_EQ(message(first.error()), "mapper crashed");
  auto saved = project::ProjectManager::read_state(run.paths.state_json);
  ASSERT_TRUE(saved);
  // The steps before the mapper had already been saved as complete, which makes reconstruction the
  // first one open.
  EXPECT_EQ(saved->stage, PipelineStage::Reconstructing);

  // The resumed run copies and prepares nothing: a file put into frames survives it.
  write(run.paths.frames / "marker.txt", "x");
  state = *saved;
  steps.map = mapper;
  events.clear();
  // The records are emptied between the runs, so whatever they hold afterwards was done by the
  // resumed run alone.
  groups.clear();
  matches.clear();
  prepared = 0;
  auto again = execute();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(prepared, 0);
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(matches.empty());
  EXPECT_TRUE(stdfs::exists(run.paths.frames / "marker.txt"));
  EXPECT_TRUE(logged("复用已完成的补拍缓存：原项目文件"));
  EXPECT_TRUE(logged("复用已完成的补拍缓存：补拍画面"));
  EXPECT_TRUE(logged("复用已完成的补拍缓存：特征提取"));
}

TEST_F(ReshootV2, InterruptedBatchIsRemovedByPrefixBeforeItIsPreparedAgain) {
  auto prepare = steps.prepare_capture;
  steps.prepare_capture = [](const stdfs::path&, bool,
                             project::PipelineStateFile&) -> Result<PreparedCapture> {
    return fail_message("extraction stopped");
  };
  ASSERT_FALSE(execute());
  auto saved = project::ProjectManager::read_state(run.paths.state_json);
  ASSERT_TRUE(saved);
  // With the snapshot complete, the second run does not copy the source again. The stale files
  // below must therefore go through the removal by prefix and not through a rebuilt folder.
  ASSERT_TRUE(saved->reshoot->source_snapshot_complete);
  // Index 99 lies outside the new batch of two, so the file cannot disappear merely by being
  // overwritten.
  write(run.paths.frames / "reshoot_b1_0000000099.png", "stale");
  write(run.paths.masks / "reshoot_b1_0000000099.png.png", "stale");

  state = *saved;
  steps.prepare_capture = prepare;
  new_images = 2;
  ASSERT_TRUE(execute());
  EXPECT_FALSE(stdfs::exists(run.paths.frames / "reshoot_b1_0000000099.png"));
  EXPECT_FALSE(stdfs::exists(run.paths.masks / "reshoot_b1_0000000099.png.png"));
  // A source frame lacks the batch prefix and has to outlive the removal.
  EXPECT_TRUE(stdfs::exists(run.paths.frames / source.names[0]));
  EXPECT_TRUE(stdfs::exists(run.paths.frames / "reshoot_b1_0000000001.png"));
  EXPECT_EQ(trained->reshoot->recipe->new_names.size(), 2u);
}

// Walks through the checks made before any work starts. Each case changes fresh copies of the
// state and the steps, so no change reaches the next case.
TEST_F(ReshootV2, EntryRefusals) {
  struct Case {
    const char* what;
    std::function<void(project::PipelineStateFile&, ExecutorSteps&)> change;
    std::string message;
  };
  // Taken from the function itself, so the three cases for a changed source or input follow its
  // wording.
  const std::string changed = message(reshoot_source::changed());
  const std::vector<Case> cases = {
      {"no section", [](auto& s, auto&) { s.reshoot.reset(); }, "Missing reshoot checkpoint"},
      {"no recipe", [](auto& s, auto&) { s.reshoot->recipe.reset(); }, "Missing reshoot recipe"},
      {"recipe version", [](auto& s, auto&) { s.reshoot->recipe->version = 3; },
       "Unsupported reshoot recipe"},
      {"normal parameters 2",
       [](auto& s, auto&) { s.reshoot->recipe->normal_parameters_version = 2; },
       "Unsupported reshoot recipe"},
      {"camera assignment 2",
       [](auto& s, auto&) {
         s.reshoot->recipe->camera_assignment = project::CameraAssignment{2, {}};
       },
       "Unsupported reshoot recipe"},
      {"batch id that leaves the image folders",
       [](auto& s, auto&) { s.reshoot->recipe->batch_id = "../b1"; }, "Unsupported reshoot recipe"},
      {"batch id with a blank", [](auto& s, auto&) { s.reshoot->recipe->batch_id = "b 1"; },
       "Unsupported reshoot recipe"},
      {"source changed",
       [](auto&, auto& st) {
         st.source_identity = []() -> Result<std::string> { return std::string("other"); };
       },
       changed},
      {"no stored input identity",
       [](auto& s, auto&) { s.reshoot->recipe->stored_input_identity.reset(); }, changed},
      {"input changed",
       [](auto&, auto& st) {
         st.input_identity = [](const stdfs::path&) -> Result<std::string> {
           return std::string("other");
         };
       },
       changed},
  };
  for (const Case& c : cases) {
    project::PipelineStateFile s = state;
    ExecutorSteps st = steps;
    c.change(s, st);
    auto r = execute_reshoot_v2(run, s, metadata, source, st);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message(r.error()), c.message) << c.what;
  }
  // All cases share one project folder, so a single look after the loop shows that none of the
  // refusals saved a state or created the frames folder.
  EXPECT_FALSE(stdfs::exists(run.paths.state_json));
  EXPECT_FALSE(stdfs::exists(run.paths.frames));
}

// A source image whose name COLMAP would split at the blank never reaches a list file.
TEST_F(ReshootV2, ListNamesWithBlanksAreRefusedBeforeTheMapperRuns) {
  const std::string odd = "frame 1.png";
  for (const stdfs::path& folder : {source.frames, source.colmap_frames})
    stdfs::rename(folder / source.names[1], folder / odd);
  // The name list has to follow the files renamed in both folders, or the run would look for a
  // file that is no longer there.
  source.names[1] = odd;
  auto r = execute();
  ASSERT_FALSE(r);
  // map_into counts its calls, so zero means the mapper was never started.
  EXPECT_EQ(attempts, 0);
  EXPECT_FALSE(stdfs::exists(run.paths.colmap / "mapper-images.txt"));
}

// The recipe does not allow a fallback unless a test sets it. One moved source frame therefore
// ends the run after a single attempt, with the general sentence and without the technical reason
// in the log.
TEST_F(ReshootV2, MisplacedRegistrationWithoutFallbackFailsAtOnce) {
  misplaced_attempts = 1;
  const auto before = frozen_hashes();
  auto refused = execute();
  EXPECT_EQ(frozen_hashes(), before);  // a failed road leaves the frozen source as it was
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "补拍画面没有成功加入原项目。请确保新旧素材有足够重叠。");
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(logged("补拍注册改动了原项目的相机或坐标系。"));
}

TEST_F(ReshootV2, MisplacedRegistrationFallsBackOnceWhenAllowed) {
  misplaced_attempts = 1;
  state.reshoot->recipe->options.allow_fallback = true;
  auto retried = execute();
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(attempts, 2);
  // The first matching is the narrow one and the fallback repeats it in full.
  EXPECT_EQ(matches, (std::vector<bool>{false, true}));
  // The returned path is the model folder sparse-full/0, so the plan's name is that of its parent.
  EXPECT_EQ(retried->finalPly.parent_path().filename(), "sparse-full");
  EXPECT_EQ(trained->reshoot->recipe->reconstruction_fallbacks, 1u);
  // The recipe now names the full plan, so the work order's model folder is the fallback's.
  EXPECT_TRUE(trained->reshoot->recipe->expanded_matching);
  EXPECT_EQ(trained->reshoot->recipe->actual.reconstruction, project::ReconstructionMode::Full);
  EXPECT_EQ(trained->reshoot->recipe->actual.training, project::TrainingMode::Cold);
  EXPECT_EQ(pipeline::work_order_sparse_folder(run.paths, *trained).filename(), "sparse-full");
  // The switch is announced with the road's own sentence and no other reason line.
  EXPECT_TRUE(logged("当前方案未能完成，正在自动改用更耗时的方案。"));
  EXPECT_FALSE(logged("补拍注册改动了原项目的相机或坐标系。"));
}

// Both attempts return a moved source frame. The permission covers one switch to the full plan, so
// the second failure is final and no third mapper call follows.
TEST_F(ReshootV2, SecondMisplacedRegistrationHasNoFallbackLeft) {
  misplaced_attempts = 2;
  state.reshoot->recipe->options.allow_fallback = true;
  auto twice = execute();
  ASSERT_FALSE(twice);
  EXPECT_EQ(message(twice.error()), "补拍画面没有成功加入原项目。请确保新旧素材有足够重叠。");
  EXPECT_EQ(attempts, 2);
}

TEST_F(ReshootV2, CameraIsNotReusedWhenOneImageDiffersAndEachFolderImageGetsItsGroup) {
  run.input_is_folder = true;
  new_images = 3;
  // Image 1 is 64 pixels wide and the other two 32, and this one is enough to deny the source
  // camera to the whole batch.
  odd_sized = 1;
  // Only the steps up to extraction matter here, so the run is stopped at the mapper.
  steps.map = [](const stdfs::path&) -> Status { return fail_message("stop"); };
  ASSERT_FALSE(execute());
  EXPECT_TRUE(logged("补拍相机设置：条件不兼容，独立处理"));
  ASSERT_EQ(groups.size(), 3u);
  // A group of one image has a list holding just that name, and the empty camera id tells the
  // extraction to reuse none.
  EXPECT_EQ(groups[1], (std::pair<std::string, std::optional<uint32_t>>{"reshoot_b1_0000000001.png",
                                                                        std::nullopt}));
}

TEST_F(ReshootV2, PanoramaVideoFramesAreTimedFromTheFrameTimeIndex) {
  state.reshoot->recipe->options.projection = media::VideoProjection::Equirectangular;
  new_images = 2;
  // Each entry starts with the source frame index and ends with its time in seconds. The lambda
  // below holds this vector by reference, so the cases further down can swap its contents.
  std::vector<media::FrameTime> times = {{0, 0, 0.0}, {1, 3000, 0.1}};
  auto prepare = steps.prepare_capture;
  steps.prepare_capture = [&](const stdfs::path& staging, bool panorama,
                              project::PipelineStateFile& st) -> Result<PreparedCapture> {
    EXPECT_TRUE(panorama);
    // The images are staged first and the time index is written beside them, as the executor reads
    // both from the staging folder.
    TZ_TRY(out, prepare(staging, panorama, st));
    TZ_CHECK(media::write_frame_times(staging, times));
    return out;
  };
  steps.map = [](const stdfs::path&) -> Status { return fail_message("stop"); };
  ASSERT_FALSE(execute());
  auto saved = project::ProjectManager::read_state(run.paths.state_json);
  ASSERT_TRUE(saved);
  const auto& records = saved->reshoot->recipe->panorama_frames;
  ASSERT_EQ(records.size(), 2u);
  // The staged frame_0000000001.png gives index 1, the index file gives 0.1 seconds for it, and
  // the record carries the batch name.
  EXPECT_EQ(records[1].prepared_name, "reshoot_b1_0000000001.png");
  EXPECT_EQ(records[1].batch_id, "b1");
  EXPECT_EQ(records[1].source_name, "capture.mp4");
  EXPECT_EQ(records[1].source_index, 1u);
  EXPECT_EQ(records[1].timestamp_seconds, 0.1);
  EXPECT_TRUE(logged("补拍相机设置：独立处理"));  // a panorama never shares the camera

  struct Case {
    const char* what;
    std::vector<media::FrameTime> times;
    std::string extra;
    std::string message;
  };
  // In the first case two frames are staged but only frame 0 has a time. In the second both have
  // one, and the added still.png has no number in its name to look up.
  for (const Case& c :
       {Case{"index without a time", {{0, 0, 0.0}}, "", "Missing panorama timestamp"},
        Case{"stem without an index",
             {{0, 0, 0.0}, {1, 1, 0.1}},
             "still.png",
             "Invalid panorama source index"}}) {
    SCOPED_TRACE(c.what);
    state = {};
    // Starts from the saved checkpoint with only the frames step reopened, so the source copy is
    // kept and the capture is prepared again.
    state.reshoot = saved->reshoot;
    state.reshoot->supplemental_frames_complete = false;
    times = c.times;
    // The wrapper calls the step it replaces, so it needs its own copy; calling through
    // steps.prepare_capture would call the wrapper itself. Putting the step back at the end of the
    // loop keeps one case's extra file out of the next.
    auto with_extra = steps.prepare_capture;
    steps.prepare_capture = [&, with_extra](
                                const stdfs::path& staging, bool panorama,
                                project::PipelineStateFile& st) -> Result<PreparedCapture> {
      TZ_TRY(out, with_extra(staging, panorama, st));
      if (!c.extra.empty()) write(staging / "frames" / c.extra, "x");
      return out;
    };
    auto r = execute();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.message);
    steps.prepare_capture = with_extra;
  }
}

TEST_F(ReshootV2, PlannerRunGetsAResolutionPlanFromTheLargestImageOnce) {
  state.planner_enabled = true;
  odd_sized = 3;  // one new image twice as wide as the rest
  steps.map = [](const stdfs::path&) -> Status { return fail_message("stop"); };
  ASSERT_FALSE(execute());
  auto saved = project::ProjectManager::read_state(run.paths.state_json);
  ASSERT_TRUE(saved && saved->resolution_plan);
  // The widest image measures 64 by 24, against 32 by 24 for the rest, and the plan has to be
  // worked out from that size.
  const auto expected =
      presets::resolve_planner_resolution_plan(metadata.quality, std::nullopt, kW * 2, kH, true);
  EXPECT_EQ(*saved->resolution_plan, expected);

  // Without the version-1 normal parameters there is neither a camera decision nor a plan.
  SetUpFreshProject();
  // SetUpFreshProject cleared this flag. It is set again so that a missing plan can only be due to
  // the missing parameters version.
  state.planner_enabled = true;
  state.reshoot->recipe->normal_parameters_version.reset();
  ASSERT_FALSE(execute());
  saved = project::ProjectManager::read_state(run.paths.state_json);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->resolution_plan);
  EXPECT_FALSE(saved->reshoot->recipe->camera_assignment);
}

// The accepted call comes first. Each refused row then departs from it in one respect, so a
// refusal can be traced to that respect alone.
TEST(ReshootCamera, ReusableOnlyForTheSameCompatibleCamera) {
  const sfm::ColmapCamera cam{1, 1, "PINHOLE", 32, 24, {30.0, 30.0, 16.0, 12.0}};
  // The third value is the EXIF orientation, where 1 means that the picture is stored upright.
  const std::vector<ImageFacts> fit(3, ImageFacts{32, 24, 1});
  EXPECT_EQ(reusable_camera(project::CameraRelation::Same, cam, 1, fit), 1u);
  struct Case {
    const char* what;
    std::optional<project::CameraRelation> relation = project::CameraRelation::Same;
    sfm::ColmapCamera camera;
    size_t count = 1;
    std::vector<ImageFacts> images;
  };
  sfm::ColmapCamera erp = cam;
  // The model name stays PINHOLE, so the refusal has to come from the id.
  erp.model_id = 17;
  sfm::ColmapCamera zero_focal = cam;
  // PINHOLE parameters are fx, fy, cx, cy: this clears fx, and the non-finite case below spoils
  // cy.
  zero_focal.params[0] = 0;
  sfm::ColmapCamera nan_param = cam;
  nan_param.params[3] = std::nan("");
  std::vector<ImageFacts> rotated = fit;
  // Orientation 6 is a quarter turn. The stored size is still 32 by 24, so comparing sizes alone
  // would let the picture through.
  rotated[2].orientation = 6;
  std::vector<ImageFacts> wider = fit;
  // One image out of three is wider, which shows that all of them are compared and not just a
  // sample.
  wider[0].width = 64;
  const std::vector<Case> refused = {
      {"unanswered", std::nullopt, cam, 1, fit},
      {"different", project::CameraRelation::Different, cam, 1, fit},
      {"unsure", project::CameraRelation::Unsure, cam, 1, fit},
      {"two cameras", project::CameraRelation::Same, cam, 2, fit},
      {"panorama camera", project::CameraRelation::Same, erp, 1, fit},
      {"no focal length", project::CameraRelation::Same, zero_focal, 1, fit},
      {"non-finite parameter", project::CameraRelation::Same, nan_param, 1, fit},
      {"no images", project::CameraRelation::Same, cam, 1, {}},
      {"rotated image", project::CameraRelation::Same, cam, 1, rotated},
      {"other size", project::CameraRelation::Same, cam, 1, wider},
  };
  for (const Case& c : refused)
    EXPECT_EQ(reusable_camera(c.relation, c.camera, c.count, c.images), std::nullopt) << c.what;
}

// Sets the completion flags one by one in the order the road works through them. The source copy
// and the new frames share a stage, so the first flag changes nothing, and with all five set only
// training is left.
TEST(ReshootStage, FirstIncompleteStepNamesTheStage) {
  project::ReshootState r;
  EXPECT_EQ(reshoot_stage(r), PipelineStage::ExtractingFrames);
  r.source_snapshot_complete = true;
  EXPECT_EQ(reshoot_stage(r), PipelineStage::ExtractingFrames);
  r.supplemental_frames_complete = true;
  EXPECT_EQ(reshoot_stage(r), PipelineStage::ExtractingFeatures);
  r.supplemental_features_complete = true;
  EXPECT_EQ(reshoot_stage(r), PipelineStage::Matching);
  r.incremental_matching_complete = true;
  EXPECT_EQ(reshoot_stage(r), PipelineStage::Reconstructing);
  r.incremental_reconstruction_complete = true;
  EXPECT_EQ(reshoot_stage(r), PipelineStage::TrainingSplats);
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
