/*
 * Exercises the incremental mapping stage from command line to chosen model: argument building,
 * output guards, camera and seed checks, recovery of a failed start, and the choice between Ceres
 * and Caspar. The early tests call helpers directly, without running a mapper. The fixture tests
 * follow one path: prepare a database, set the failure mode of the test COLMAP program, run the
 * map, then compare recorded command lines, log text and the selected model. Job faults,
 * configuration scopes and the Caspar fallback state outlive a single call, so tests clear them,
 * hold them in scope or use separate GPU indices.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "engines/colmap/assessment/mapper_assessment.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/mapper/mapper.h"
#include "engines/colmap/mapper/mapper_args.h"
#include "engines/colmap/mapper/mapper_backend.h"
#include "engines/colmap/mapper/mapper_selection_record.h"
#include "engines/colmap/matching/features.h"
#include "engines/colmap/matching/matching.h"
#include "engines/colmap/support.h"
#include "presets/config_scope.h"
#include "sfm/database/sqlite.h"

namespace tz::engines {
namespace {

using testing::ColmapFixture;
using testing::read_text;
using testing::write_text;
using Argv = std::vector<std::string>;

// Argument order is compared as well as content, because the expected vectors are matched element
// by element. The second call changes both the input model and the flag, so its extra options
// cover the two together.
TEST(MapperArgs, CommandLinesAndBackendRemoval) {
  EXPECT_EQ(mapper_args("D", "I", std::nullopt, "O", false),
            (Argv{"mapper", "--database_path", "D", "--image_path", "I", "--output_path", "O"}));
  EXPECT_EQ(mapper_args("D", "I", stdfs::path("M"), "O", true),
            (Argv{"mapper", "--database_path", "D", "--image_path", "I", "--input_path", "M",
                  "--Mapper.multiple_models", "0", "--output_path", "O",
                  "--Mapper.tri_ignore_two_view_tracks", "0"}));
  // Pins the length of the continuation command alone: the program word plus eighteen further
  // arguments. Adding or dropping an option there changes this number.
  EXPECT_EQ(incremental_mapper_args("D", "I", "M", "O", "L").size(), 19u);
  // A backend option is removed together with its value, so CERES goes while the neighbouring a
  // and b stay. The GPU index option stands last with no value after it, and the removal must cope
  // with that without reading past the end.
  EXPECT_EQ(without_ba_backends({"mapper", "a", "--Mapper.ba_local_backend", "CERES", "b",
                                 "--Mapper.ba_gpu_index"}),
            (Argv{"mapper", "a", "b"}));
}

// The guard receives the intended output, the working directory and the whole command. Relative
// paths on both sides are resolved against the working directory, which is why the cases can use
// short names below a temporary folder.
TEST(MapperArgs, OutputGuard) {
  const auto base = stdfs::temp_directory_path() / "tz-guard-base";
  stdfs::create_directories(base / "images");
  // Folds the result into one string so that a case is a single comparison: ok on success,
  // otherwise the exact refusal. The extra arguments follow a fixed database and image path, so
  // the overlap cases have something to collide with.
  auto guard = [&](const std::string& out, Argv extra) -> std::string {
    Argv c = {"mapper", "--database_path", "db.db", "--image_path", "images"};
    c.insert(c.end(), extra.begin(), extra.end());
    auto st = guard_mapper_output(out, base, c);
    return st ? "ok" : *st.error().text();
  };
  EXPECT_EQ(guard("out", {"--output_path", "out"}), "ok");
  // Paths are compared after normalisation: x/../out names the same folder as out, although x does
  // not exist.
  EXPECT_EQ(guard("out", {"--output_path", "x/../out"}), "ok");
  // Repeating the option is refused even when both values agree, so the guard does not have to
  // decide which of them the mapper would obey.
  EXPECT_EQ(guard("out", {"--output_path", "out", "--output_path", "out"}),
            "Duplicate protected mapper option --output_path");
  EXPECT_EQ(guard("out", {"--output_path"}), "Mapper output path is missing");
  // The joined spelling with an equals sign is not taken as the output option; it gives the same
  // answer as an option without a value.
  EXPECT_EQ(guard("out", {"--output_path=out"}), "Mapper output path is missing");
  // The output equals the working directory itself here. A matching path is therefore not enough:
  // the output must be a folder of its own.
  EXPECT_EQ(guard(".", {"--output_path", "."}),
            "Mapper output must be a separate attempt directory");
  EXPECT_EQ(guard("out", {"--output_path", "other"}),
            "Mapper output path does not match its attempt");
  // Overlap is about containment. An output below the image folder is refused, and in the next
  // case so is an image list lying inside the output. Sharing a parent is fine, as lists/out
  // beside lists/list.txt shows.
  EXPECT_EQ(guard("images/out", {"--output_path", "images/out"}),
            "Mapper output overlaps its database, source images or input model");
  EXPECT_EQ(guard("out", {"--output_path", "out", "--Mapper.image_list_path", "out/list.txt"}),
            "Mapper output overlaps its database, source images or input model");
  EXPECT_EQ(guard("lists/out",
                  {"--output_path", "lists/out", "--Mapper.image_list_path", "lists/list.txt"}),
            "ok");
  stdfs::remove_all(base);
}

TEST(MapperArgs, RecoveryRewriteAndEligibility) {
  // The old output path is replaced in place, while the seed pair 7 is taken out of the middle and
  // added again at the end as 0. Unrelated options keep their order. The tail is thus the image
  // option, its ID, the seed option and 0, a layout that a later test indexes from the back.
  auto rewritten = recovery_args({"mapper", "--database_path", "d", "--output_path", "old",
                                  "--Mapper.random_seed", "7", "--Mapper.multiple_models", "0"},
                                 "attempt", 12);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, (Argv{"mapper", "--database_path", "d", "--output_path", "attempt",
                              "--Mapper.multiple_models", "0", "--Mapper.init_image_id1", "12",
                              "--Mapper.random_seed", "0"}));
  // The bound is exclusive: 2147483647 is refused and 2147483646, one below, is accepted. The same
  // number is the multiplier with which COLMAP packs two image IDs into one pair ID.
  EXPECT_EQ(message_of(recovery_args({"mapper", "--output_path", "o"}, "a", 2147483647)),
            "Invalid COLMAP initialization image");
  EXPECT_TRUE(recovery_args({"mapper", "--output_path", "o"}, "a", 2147483646));
  // An input model blocks the rewrite even in its joined spelling, since a run that continues a
  // model has no first image to replace.
  EXPECT_EQ(message_of(recovery_args({"mapper", "--input_path=m", "--output_path", "o"}, "a", 1)),
            "Constrained Mapper initialization cannot be replaced");
  const stdfs::path wd = stdfs::temp_directory_path();
  // Two layers of result: the call succeeds, but the optional inside is empty. Being ineligible
  // for recovery is an ordinary answer and not an error, so both layers are checked separately.
  auto fixed = eligible_request(
      {"mapper", "--database_path", "d.db", "--Mapper.fix_existing_frames", "1"}, wd);
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(*fixed);
  // A joined database option next to a separate one also makes the request ineligible, again
  // without an error.
  auto joined = eligible_request({"mapper", "--database_path=x", "--database_path", "d.db"}, wd);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
}

TEST(MapperAssessment, CameraProblemLines) {
  // PINHOLE parameters are two focal lengths and then the principal point. The first focal length
  // gives 50 / 1920 = 0.026, below the lower bound of 0.1. The principal point is the image
  // centre, so the two lines come from the two focal lengths of 50.
  sfm::ColmapCamera c{3, 1, "PINHOLE", 1920, 1080, {50, 50, 960, 540}};
  EXPECT_FALSE(valid_camera(c));
  auto lines = invalid_camera_parameters(c);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "camera_id=3 model_id=1 parameter_index=0 value=50 normalized_value=0.026041666666666668 "
      "allowed_normalized_range=[0.1,10]");
  // A focal length of 1e9 on a 10 pixel image is far outside the range quoted above, yet this
  // model is accepted. The range test therefore does not apply to every camera model.
  sfm::ColmapCamera fisheye{1, 5, "OPENCV_FISHEYE", 10, 10, {1e9, 0, 0, 0, 9, 9, 9, 9}};
  EXPECT_TRUE(valid_camera(fisheye));
}

// The pair IDs decode as first image times 2147483647 plus second image. 2147483649 is thus images
// 1 and 2, 4294967297 is 2 and 3, and 8589934593 is 4 and 5. The last three rows join image 1 to
// images 3, 4 and 5.
TEST(MapperSeeds, WorkedExample) {
  const auto dir = stdfs::temp_directory_path() / ("tz-seeds-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const auto path = dir / "db.db";
  {
    // The inner block closes the writing connection before the selection opens the same file.
    sqlite::OpenOptions o;
    o.mode = sqlite::OpenOptions::Mode::ReadWrite;
    o.create = true;
    auto db = sqlite::Database::open(path, o);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE cameras(camera_id INTEGER PRIMARY KEY, model INTEGER, prior_focal_length "
        "INTEGER);CREATE TABLE images(image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
        "CREATE TABLE two_view_geometries(pair_id INTEGER PRIMARY KEY, rows INTEGER, config "
        "INTEGER);INSERT INTO cameras VALUES(1,2,0);"
        "INSERT INTO images VALUES(1,'a',1),(2,'b',1),(3,'c',1),(4,'d',1),(5,'e',1);"
        "INSERT INTO two_view_geometries VALUES(2147483649,100,2),(4294967297,80,2),"
        "(8589934593,50,2),(2147483650,20,2),(2147483651,10,2),(2147483652,90,1);"));
  }
  auto seeds = select_seed_images({path, std::nullopt}, CancellationToken());
  ASSERT_TRUE(seeds) << seeds.error().display();
  // Without the row of configuration 1 the match totals are 180 for image 2, 130 for 1, 100 for 3,
  // 60 for 4 and 50 for 5. Image 2 leads; 4 comes next because, unlike 1 and 3, it shares no pair
  // with 2; then 1 follows as the strongest one left. Counting the 90 matches of the last row
  // would lift image 1 to 220 and put it first.
  EXPECT_EQ(seeds->image_ids, (std::vector<uint32_t>{2, 4, 1}));
  EXPECT_EQ(seeds->input_images, 5u);
  auto listed =
      select_seed_images({path, std::unordered_set<std::string>{"a", "zz"}}, CancellationToken());
  // Image a exists in the database but zz does not. One unknown name refuses the whole list
  // instead of being skipped.
  ASSERT_FALSE(listed);
  EXPECT_EQ(*listed.error().text(), "Mapper image list does not match the feature database");
  stdfs::remove_all(dir);
}

// Shared ground for tests that run the mapper through the process manager. Tests call prepare
// first and set a failure mode afterwards, so that feature extraction and matching run undisturbed
// and the mode affects just the mapping under test.
class MapperRunTest : public ColmapFixture {
 protected:
  // Extracts features for n images under one shared camera, then matches them exhaustively. The
  // single camera matters later: a constant-camera list holding just ID 1 covers the whole
  // database.
  void prepare(int n) {
    add_images(n);
    ColmapArgs fe = {"feature_extractor",
                     "--database_path",
                     database.string(),
                     "--image_path",
                     images.string(),
                     "--ImageReader.single_camera",
                     "1"};
    ASSERT_TRUE(run_colmap(manager, colmap, fe, work, log));
    ASSERT_TRUE(match_exhaustive({log, false, 0, colmap, database, {}}, manager));
    // Drops the recorded arguments of the two preparation commands so that the record begins with
    // the test's own runs.
    stdfs::remove(argv_log);
  }
  // Leaves the GPU index unset, so a plain map stays on Ceres. Tests that want Caspar set the
  // index on the returned copy.
  MapInputs inputs() {
    MapInputs in;
    in.log_path = log;
    in.colmap = colmap;
    in.database = database;
    in.image_folder = images;
    in.output_folder = work / "sparse";
    in.optimization_enabled = true;
    return in;
  }
  // Keeps the recorded commands whose first word is mapper, in recorded order. Empty entries are
  // tested first, because reading element 0 of one would be out of bounds.
  std::vector<Argv> mapper_runs() {
    std::vector<Argv> out;
    for (auto& r : runs())
      if (!r.empty() && r[0] == "mapper") out.push_back(r);
    return out;
  }
  // The search resumes one character after each hit, so overlapping matches count: aa is found
  // twice in aaa.
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
};

TEST_F(MapperRunTest, FreshMapWithCeresAndModelSelection) {
  prepare(6);
  ASSERT_TRUE(map(inputs(), manager));
  auto r = mapper_runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0],
            (Argv{"mapper", "--database_path", database.string(), "--image_path", images.string(),
                  "--output_path", (work / "sparse").string(), "--Mapper.ba_local_backend", "CERES",
                  "--Mapper.ba_global_backend", "CERES"}));
  // The backend decision is also written to the log, so its wording is part of what this test
  // fixes.
  EXPECT_NE(read_text(log).find(
                "[Quintavor] BA: Ceres CPU; no compatible Caspar GPU (or macOS CPU build)\n"),
            std::string::npos);
  auto selected = select_reconstruction_model(work / "sparse", 6);
  ASSERT_TRUE(selected) << selected.error().display();
  // The result wraps an optional: success with nothing inside would mean that no model was found,
  // which must be told apart from an error before the arrow access below.
  ASSERT_TRUE(*selected);
  EXPECT_EQ((*selected)->path, work / "sparse" / "0");
  EXPECT_EQ((*selected)->inspection.registered_images, 6u);
  EXPECT_EQ((*selected)->inspection.status, CandidateStatus::Good);
  // Mapping on from the model keeps its poses exactly.
  add_images(8);
  // Limits extraction to the two new frames by an image list, leaving the six existing entries
  // alone. The list has to be written before the command runs, not before these arguments are
  // built.
  ColmapArgs fe = {
      "feature_extractor", "--database_path",   database.string(),          "--image_path",
      images.string(),     "--image_list_path", (work / "new.txt").string()};
  write_text(work / "new.txt", "frame_0007.jpg\nframe_0008.jpg\n");
  ASSERT_TRUE(run_colmap(manager, colmap, fe, work, log));
  auto in = inputs();
  in.output_folder = work / "continued";
  ASSERT_TRUE(map_from_existing(in, work / "sparse" / "0", manager));
  auto before = sfm::read_model(work / "sparse" / "0");
  // The continued model lies directly in its output folder, unlike a fresh map, whose models sit
  // in numbered subfolders such as sparse/0.
  auto after = sfm::read_model(work / "continued");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->images.size(), 8u);
  // Compares by position, which requires the six earlier images to come first and in the same
  // order in the continued model. Equality is exact, with no tolerance, so even a tiny pose
  // refinement would fail here.
  for (size_t i = 0; i < before->images.size(); ++i) {
    EXPECT_EQ(after->images[i].qvec, before->images[i].qvec);
    EXPECT_EQ(after->images[i].tvec, before->images[i].tvec);
  }
}

TEST_F(MapperRunTest, NoInitialPairIsRecoveredFromAnotherFirstImage) {
  prepare(5);
  // The plain run finds no initial pair, and a start succeeds just from image 2. Success therefore
  // proves that a recovery attempt supplied the first image.
  set_mode("no-initial-pair,init-ok=2");
  ASSERT_TRUE(map(inputs(), manager));
  auto r = mapper_runs();
  ASSERT_GE(r.size(), 2u);
  const std::string text = read_text(log);
  EXPECT_NE(text.find("initialization_rejection=no_sparse_model"), std::string::npos);
  EXPECT_NE(text.find("[Quintavor] Valid initialization adopted: 5/5 registered images."),
            std::string::npos);
  // Relies on the tail written by recovery_args: third from the end is the first image's ID, last
  // is the random seed.
  EXPECT_EQ(r.back()[r.back().size() - 3], "2");
  EXPECT_EQ(r.back().back(), "0");
  auto selected = select_reconstruction_model(work / "sparse", 5);
  ASSERT_TRUE(selected && *selected) << (selected ? "" : selected.error().display());
  // The failed first run left no model, so the recovered one takes number 0. Compare the
  // invalid-intrinsics test, where it becomes number 1.
  EXPECT_EQ((*selected)->path, work / "sparse" / "0");
  EXPECT_TRUE(stdfs::exists(work / "sparse" / initialization_selection::kRecordFile));
  // A changed model file makes the record refuse the model.
  { std::ofstream(work / "sparse" / "0" / "points3D.bin", std::ios::app) << 'x'; }
  auto changed = select_reconstruction_model(work / "sparse", 5);
  ASSERT_FALSE(changed);
  EXPECT_EQ(*changed.error().text(), "Selected Mapper initialization identity no longer matches");
}

TEST_F(MapperRunTest, EveryAttemptFailingReturnsTheLastFailureWithHistory) {
  prepare(5);
  set_mode("no-initial-pair");
  auto st = map(inputs(), manager);
  ASSERT_FALSE(st);
  const EngineProcessFailure* f = st.error().engine_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->geometric_no_model);
  // One run is the ordinary map and the rest are recovery attempts. With three seeds there are
  // four runs and three attempts. The history also holds three entries, but different ones: the
  // ordinary run and the first two attempts, since the last attempt is the returned error itself.
  // The rejection line in the log is counted once for each recovery attempt.
  const auto attempts = mapper_runs().size() - 1;
  EXPECT_EQ(f->earlier_attempts.size(), attempts);
  const std::string text = read_text(log);
  EXPECT_EQ(count(text, "rejected geometrically; no verified candidate is available"), attempts);
  EXPECT_NE(text.find("Initialization check 1/3: first image ID"), std::string::npos);
}

TEST_F(MapperRunTest, InvalidIntrinsicsWithFewImagesAreRecovered) {
  prepare(10);
  // The first run does write a model, but with unusable camera values and 5 of 10 images. Recovery
  // may start from any of the ten IDs, so this test does not depend on which seed is tried first.
  set_mode("bad-intrinsics,partial=5,init-ok=1:2:3:4:5:6:7:8:9:10");
  ASSERT_TRUE(map(inputs(), manager));
  const std::string text = read_text(log);
  EXPECT_NE(text.find("[Quintavor] Invalid cold Mapper intrinsics with 5/10 registered images"),
            std::string::npos);
  auto selected = select_reconstruction_model(work / "sparse", 10);
  ASSERT_TRUE(selected && *selected);
  // The recovered model is placed beside the first one under the next number, and selection must
  // prefer it to model 0.
  EXPECT_EQ((*selected)->path, work / "sparse" / "1");
  EXPECT_EQ((*selected)->inspection.registered_images, 10u);
}

// A blocking step of the initialisation recovery that is lost on the pool ends the recovery with
// that step's own words, and no later step runs.
TEST_F(MapperRunTest, LostRecoveryStepsAnswerWithTheirOwnWords) {
  prepare(5);
  struct Case {
    std::string_view job;
    int skip;  // matching jobs that run before the lost one
    std::string_view text;
  };
  const Case cases[] = {
      {"mapper-output-inspection", 0, "Mapper output inspection failed: worker lost"},
      {"mapper-initialization-inspection", 0,
       "Mapper initialization inspection failed: worker lost"},
      {"mapper-output-inspection", 1, "Mapper output inspection failed: worker lost"},
      {"mapper-model-admission", 0, "Mapper model admission failed: worker lost"},
      {"mapper-selection", 0, "Mapper selection validation failed: worker lost"},
  };
  for (const Case& c : cases) {
    // Output left by the previous case would change which steps run and could leave a selection
    // record behind, so each case starts from an empty place.
    stdfs::remove_all(work / "sparse");
    set_mode("no-initial-pair,init-ok=2");
    // The counter is shared by copies of the hook and atomic because jobs run on pool threads.
    auto seen = std::make_shared<std::atomic<int>>(0);
    pool::set_job_fault([c, seen](std::string_view name) {
      // The name is compared first, so unrelated jobs do not advance the counter. With skip 1 the
      // first matching job sees 0 and runs, the second sees 1 and throws. Later ones see higher
      // values, so the fault strikes once per case.
      if (name == c.job && seen->fetch_add(1) == c.skip) throw std::runtime_error("worker lost");
    });
    auto st = map(inputs(), manager);
    // Cleared before the first assertion that can leave the test; otherwise the hook would stay
    // installed for the jobs of later tests.
    pool::set_job_fault({});
    ASSERT_FALSE(st) << c.job;
    const std::string* text = st.error().innermost().text();
    ASSERT_NE(text, nullptr) << c.job;
    EXPECT_EQ(*text, c.text) << c.job << " " << c.skip;
    // No selection may be recorded after a lost step, even when the loss comes as late as the
    // selection check.
    EXPECT_FALSE(stdfs::exists(work / "sparse" / initialization_selection::kRecordFile));
  }
}

// A promotion whose final switch (the rename into the next number) is refused: it runs in a child
// process as an unprivileged user who may write beside the output folder but not into it. The
// staged copy is removed, the output keeps exactly its earlier model, selection is unaffected,
// and the next promotion takes the next number.
TEST_F(MapperRunTest, PromotionFailingAtTheSwitchLeavesTheOutputSound) {
  prepare(4);
  ASSERT_TRUE(map(inputs(), manager));
  const auto attempt = work / "initialization-attempt-x";
  stdfs::copy(work / "sparse" / "0", attempt);
  auto candidate = assess_model(attempt, CancellationToken());
  ASSERT_TRUE(candidate && *candidate);
  const std::string before = read_text(work / "sparse" / "0" / "images.bin");
  // Opens the two parent folders to the unprivileged child so that it can create the staged copy.
  // The permissions of sparse itself are not touched, and that is what makes the final rename
  // fail.
  for (const auto& p : {root, work})
    stdfs::permissions(p, stdfs::perms::all, stdfs::perm_options::replace);

  // The privileges are dropped in a child because setuid from root cannot be undone; the parent
  // needs its rights for the checks that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process would no longer be allowed to change it. This
    // needs a privileged test process, and exit code 10 reports that the drop was refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The child reports by exit code instead of assertions: 11 means the promotion went through,
    // 12 that it failed for a reason other than EACCES, 0 the expected refusal. Leaving through
    // _exit skips the exit handlers and stream flushing inherited from the parent.
    auto r = promote_if_better(work / "sparse", std::nullopt, **candidate, CancellationToken());
    if (r) ::_exit(11);
    const IoError* io = r.error().io_error();
    ::_exit(io && io->code == EACCES ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(work))
    if (e.path().filename().string().starts_with(".sparse.promotion-"))
      left.push_back(e.path().filename().string());
  // The streamed text is evaluated just when the expectation fails, so front is not called on an
  // empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
  std::vector<std::string> models;
  for (const auto& e : stdfs::directory_iterator(work / "sparse"))
    models.push_back(e.path().filename().string());
  // A single expected entry makes the unspecified directory order harmless, and it also rules out
  // a stray partial model or record file.
  EXPECT_EQ(models, std::vector<std::string>{"0"});
  EXPECT_EQ(read_text(work / "sparse" / "0" / "images.bin"), before);
  auto selected = select_reconstruction_model(work / "sparse", 4);
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->path, work / "sparse" / "0");

  // The same candidate now succeeds with the parent's rights. Passing no current model means there
  // is nothing to beat, and number 0 is taken, so it lands in 1.
  auto promoted =
      promote_if_better(work / "sparse", std::nullopt, **candidate, CancellationToken());
  ASSERT_TRUE(promoted && *promoted) << (promoted ? "" : promoted.error().display());
  EXPECT_EQ((*promoted)->path, work / "sparse" / "1");
  EXPECT_EQ(read_text(work / "sparse" / "1" / "images.bin"), before);
  // Compared with its own promoted copy the candidate is equal, not better. A tie is a successful
  // call with an empty result, which avoids piling up identical models.
  auto same = promote_if_better(work / "sparse", *promoted, **candidate, CancellationToken());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST_F(MapperRunTest, FailedCasparRunFallsBackToCeresOnce) {
  prepare(4);
  set_mode("caspar,caspar-fail");
  auto config = *presets::pipeline_optimization_config();
  // The default thresholds are two million keypoints and matches, far above this small dataset.
  // Lowering both to 1 lets Caspar be chosen at all; the scope object applies the changed copy
  // until the test ends.
  config.caspar.minimum_keypoints = 1;
  config.caspar.minimum_verified_matches = 1;
  presets::PipelineConfigScope scope(config);
  auto in = inputs();
  in.gpu_index = 0;
  ASSERT_TRUE(map(in, manager));
  auto r = mapper_runs();
  ASSERT_EQ(r.size(), 2u);
  const Argv base = {"mapper",        "--database_path", database.string(),         "--image_path",
                     images.string(), "--output_path",   (work / "sparse").string()};
  // Caspar takes just the global adjustment; the local one stays on Ceres. The retry below uses
  // the same output folder with both set to Ceres and without the GPU and log level options.
  Argv caspar = base;
  caspar.insert(caspar.end(), {"--Mapper.ba_local_backend", "CERES", "--Mapper.ba_global_backend",
                               "CASPAR", "--Mapper.ba_gpu_index", "0", "--log_level", "2"});
  Argv ceres = base;
  ceres.insert(ceres.end(),
               {"--Mapper.ba_local_backend", "CERES", "--Mapper.ba_global_backend", "CERES"});
  EXPECT_EQ(r[0], caspar);
  EXPECT_EQ(r[1], ceres);
  const std::string text = read_text(log);
  // Four images at 24 keypoints each give 96. The match count is left out of the expected text so
  // that the test does not depend on it.
  EXPECT_NE(text.find("[Quintavor] BA: local Ceres, global Caspar GPU 0; execution probe passed; "
                      "keypoints=96, verified_matches="),
            std::string::npos);
  EXPECT_NE(text.find("[Quintavor] Global Caspar mapper failed; resetting mapper output and "
                      "retrying once with local/global Ceres: "),
            std::string::npos);
  EXPECT_NE(text.find("[Quintavor] Ceres fallback completed successfully;"), std::string::npos);
  // The failure is remembered after the map has succeeded: a fresh selection for this program and
  // GPU answers Ceres and names the cause.
  EXPECT_EQ(select(colmap, 0).reason,
            "BA: Ceres CPU; Caspar disabled after mapper failure: Caspar mapper process failed; "
            "Ceres fallback activated");
}

// The Caspar fallback state is process-wide per COLMAP program and GPU, and every test here runs
// the one stand-in: each Caspar test below takes a GPU index of its own.
class CasparRunTest : public MapperRunTest {
 protected:
  // A member, not a local, so that the lowered thresholds remain in force after map_with_caspar
  // returns, while the test queries the backend again. Optional because it is filled after the
  // database has been prepared.
  std::optional<presets::PipelineConfigScope> scope;
  // A map of four images with Caspar chosen for `gpu`, the stand-in in "caspar,<extra>" mode.
  Status map_with_caspar(const std::string& extra, uint32_t gpu) {
    prepare(4);
    set_mode("caspar," + extra);
    auto config = *presets::pipeline_optimization_config();
    config.caspar.minimum_keypoints = 1;
    config.caspar.minimum_verified_matches = 1;
    scope.emplace(config);
    auto in = inputs();
    in.gpu_index = gpu;
    return map(in, manager);
  }
  static bool uses_caspar(const Argv& run) {
    return std::find(run.begin(), run.end(), "CASPAR") != run.end();
  }
};

// A Caspar run that fails for storage (a locked database) is the user's disk or database to fix:
// no Ceres run is started over it and Caspar stays available.
TEST_F(CasparRunTest, StorageFailureStartsNoFallback) {
  auto st = map_with_caspar("locked-db=mapper", 3);
  ASSERT_FALSE(st);
  const EngineProcessFailure* f = st.error().engine_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, "mapper_storage");
  // An empty history together with a single recorded run shows that the failure was returned
  // directly, without a retry in between.
  EXPECT_TRUE(f->earlier_attempts.empty());
  auto r = mapper_runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(uses_caspar(r[0]));
  EXPECT_EQ(read_text(log).find("retrying once with local/global Ceres"), std::string::npos);
  EXPECT_EQ(select(colmap, 3).backend, BaBackend::Caspar);
}

// When the Ceres retry after a failed Caspar run fails too, the error is the Ceres run's, with
// the Caspar run kept as its previous attempt 1, and Caspar stays disabled.
TEST_F(CasparRunTest, FailedCeresRetryKeepsTheCasparRunAsPreviousAttempt) {
  auto st = map_with_caspar("caspar-fail,ceres-fail", 4);
  ASSERT_FALSE(st);
  auto r = mapper_runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(uses_caspar(r[0]));
  EXPECT_FALSE(uses_caspar(r[1]));
  const EngineProcessFailure* f = st.error().engine_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->detail.find("Ceres solver failed"), std::string::npos) << f->detail;
  ASSERT_EQ(f->earlier_attempts.size(), 1u);
  // The older failure must keep its own text. If the retry's detail overwrote it, the GPU error
  // that caused the fallback would be lost to the reader.
  EXPECT_NE(f->earlier_attempts[0].detail.find("CUDA error: an illegal memory access"),
            std::string::npos)
      << f->earlier_attempts[0].detail;
  const std::string shown = f->display();
  EXPECT_NE(shown.find("attempt 2: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("--- previous attempt 1 (context only) ---"), std::string::npos) << shown;
  EXPECT_EQ(read_text(log).find("Ceres fallback completed successfully"), std::string::npos);
  EXPECT_EQ(select(colmap, 4).reason,
            "BA: Ceres CPU; Caspar disabled after mapper failure: Caspar mapper process failed; "
            "Ceres fallback activated");
}

// The reasons a mapper command is kept off Caspar, step by step, over the stand-in's database
// (SIMPLE_RADIAL cameras, one reference sensor per camera).
TEST_F(MapperRunTest, CasparCompatibilityOfMapperCommands) {
  prepare(3);
  // The list files in the cases are named relative to the working directory, which is passed as
  // the last argument of the check.
  const Argv base = {"mapper", "--database_path", database.string()};
  write_text(work / "empty.txt", "");
  write_text(work / "stranger.txt", "frame_0001.jpg\nnot_in_database.jpg\n");
  write_text(work / "two.txt", "frame_0001.jpg\nframe_0002.jpg\n");
  write_text(work / "constant.txt", "1\n");
  struct Case {
    Argv extra;
    std::optional<std::string> reason;
  };
  const std::string refine =
      "Caspar requires variable focal length and extra parameters to be refined together";
  // No reason means compatible. Refining just one of focal length and extra parameters is refused,
  // while switching both off passes. Fixing focal length alone passes too once constant.txt holds
  // camera 1, since no variable camera is left for the rule to apply to.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--Mapper.image_list_path", "two.txt"}, std::nullopt},
      {{"--Mapper.image_list_path", "empty.txt"}, "empty mapper image list"},
      {{"--Mapper.image_list_path", "stranger.txt"},
       "mapper image/camera membership cannot be verified"},
      {{"--Mapper.ba_refine_focal_length", "0"}, refine},
      {{"--Mapper.ba_refine_extra_params", "0"}, refine},
      {{"--Mapper.ba_refine_focal_length", "0", "--Mapper.ba_refine_extra_params", "0"},
       std::nullopt},
      {{"--Mapper.ba_refine_focal_length", "0", "--Mapper.constant_camera_list_path",
        "constant.txt"},
       std::nullopt},
      {{"--Mapper.ba_constant_rig_from_world_rotation", "1"},
       "Caspar does not support constant rig rotation with variable rig poses"},
  };
  for (const auto& c : cases) {
    Argv command = base;
    command.insert(command.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(mapper_compatibility(database, command, work), c.reason)
        << ::testing::PrintToString(c.extra);
  }
  // A model given as input must use Caspar's camera models and plain one-camera rigs.
  ASSERT_TRUE(map(inputs(), manager));
  const Argv from_model = {"mapper", "--database_path", database.string(), "--input_path",
                           (work / "sparse" / "0").string()};
  EXPECT_EQ(mapper_compatibility(database, from_model, work), std::nullopt);
  // A database of OPENCV cameras is refused with the model named.
  const auto other = root / "opencv";
  stdfs::create_directories(other);
  ColmapArgs fe = {"feature_extractor",
                   "--database_path",
                   (other / "database.db").string(),
                   "--image_path",
                   images.string(),
                   "--ImageReader.camera_model",
                   "OPENCV"};
  ASSERT_TRUE(run_colmap(manager, colmap, fe, other, other / "colmap.log"));
  // OPENCV has model ID 4 in COLMAP, and that number appears in the reason.
  EXPECT_EQ(
      mapper_compatibility(other / "database.db",
                           {"mapper", "--database_path", (other / "database.db").string()}, other),
      "Caspar does not support camera model Some(4); using all observations with Ceres");
  // The returned optional holds a reason, so true means refused: a database that cannot be read
  // keeps the command off Caspar.
  EXPECT_TRUE(mapper_compatibility(root / "missing.db", base, work));
}

// The rig definitions of an input model, binary and text.
TEST_F(MapperRunTest, InputModelRigsOnlyPlainOneCameraRigsAreVerified) {
  // Builds a binary rig file: an 8-byte count, then 16 bytes per rig for ID, sensor count,
  // reference type and reference ID. At most two rigs are written whatever the count says, so a
  // huge count costs nothing and can disagree with the data.
  auto rig = [](uint64_t count, uint32_t sensors, int32_t ref_type, std::string tail = "") {
    std::string b;
    auto put = [&](auto v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(count);
    for (uint64_t i = 0; i < std::min<uint64_t>(count, 2); ++i) {
      put(static_cast<uint32_t>(i + 1));
      put(sensors);
      put(ref_type);
      put(static_cast<uint32_t>(i + 1));
    }
    return b + tail;
  };
  struct Case {
    std::string file, bytes;
    std::optional<std::string> reason;
  };
  // Two rigs take 8 + 2 * 16 = 40 bytes, so cutting at 30 ends inside the second, and 1234 is too
  // short even for the count. The count 100001 has just two rigs behind it, yet the answer names
  // the count, so that limit is checked before the data runs out. One trailing byte is refused as
  // well. A folder without rig or frame files passes, but frames without rigs do not.
  const std::vector<Case> cases = {
      {"", "", std::nullopt},
      {"rigs.bin", rig(2, 1, 0), std::nullopt},
      {"rigs.bin", "1234", "failed to fill whole buffer"},
      {"rigs.bin", rig(2, 1, 0).substr(0, 30), "failed to fill whole buffer"},
      {"rigs.bin", rig(100001, 1, 0), "invalid input-model rig count"},
      {"rigs.bin", rig(1, 2, 0),
       "input-model non-reference rig sensors are not verified for Caspar"},
      {"rigs.bin", rig(1, 1, 1),
       "input-model non-reference rig sensors are not verified for Caspar"},
      {"rigs.bin", rig(1, 1, 0, "x"), "invalid input-model rig data"},
      {"rigs.txt", "# rig list\n1 1 CAMERA 1\n\n2 1 CAMERA 2\n", std::nullopt},
      {"rigs.txt", "1 2 CAMERA 1 CAMERA 2\n",
       "input-model rig capability is not verified for Caspar"},
      {"rigs.txt", "1 1 IMU 1\n", "input-model rig capability is not verified for Caspar"},
      {"frames.bin", "", "input-model frames have no verifiable rig definition"},
      {"frames.txt", "", "input-model frames have no verifiable rig definition"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto model = root / "models" / std::to_string(n++);
    // The number in the folder name keeps the cases apart, so a rig file from one case cannot
    // influence the next.
    stdfs::create_directories(model);
    if (!c.file.empty()) write_text(model / c.file, c.bytes);
    EXPECT_EQ(check_model_rigs(model), c.reason) << c.file << " case " << n - 1;
  }
}

TEST_F(MapperRunTest, BackendPolicyReasons) {
  prepare(3);
  BaPolicyInputs policy;
  policy.saved_ba_policy = 2;
  // A saved policy of 2 is an error and not a silent choice of Ceres, so a project saved with an
  // unknown policy is not run under different rules.
  auto unsupported = with_ba_policy({"mapper"}, colmap, database, work, log, policy);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is(Error::Kind::EngineInterfaceUnsupported));
  policy.saved_ba_policy.reset();
  auto legacy = with_ba_policy({"mapper"}, colmap, database, work, log, policy);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->second.reason,
            "BA: Ceres CPU; saved legacy BA scope keeps this route on Ceres");
  // The inputs are the same as for the legacy answer above, but the reason differs: the
  // position-prior check takes precedence over the saved scope.
  auto gps = with_ba_policy({"pose_prior_mapper"}, colmap, database, work, log, policy);
  EXPECT_EQ(gps->second.reason,
            "BA: Ceres CPU; Caspar does not support GPS pose priors; all position constraints "
            "retained");
  // The presence of this file in the working directory marks a panorama run. Besides the Ceres
  // backends, the command then gains two initialisation options ahead of them.
  write_text(work / "panorama-camera.json", "{}");
  policy.fresh_route = true;
  policy.gpu_index = 0;
  auto pano = with_ba_policy({"mapper"}, colmap, database, work, log, policy);
  EXPECT_EQ(pano->first, (Argv{"mapper", "--Mapper.init_min_tri_angle", "1",
                               "--Mapper.init_max_forward_motion", "1", "--Mapper.ba_local_backend",
                               "CERES", "--Mapper.ba_global_backend", "CERES"}));
  EXPECT_EQ(select_for_mapper(colmap, 0, database, false).reason,
            "BA: Ceres CPU; automatic optimization is disabled");
  auto stats = read_database_stats(database);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->keypoints, 72u);
  // Uses the default thresholds, since no configuration scope is active here. The 72 keypoints are
  // 3 images at 24 each; the match count is read from the statistics so that the text follows the
  // actual database.
  EXPECT_EQ(select_for_mapper(colmap, 0, database, true).reason,
            "BA: Ceres CPU; dataset below Caspar threshold (keypoints=72, verified_matches=" +
                std::to_string(stats->verified_matches) +
                ", required keypoints>=2000000, verified_matches>=2000000)");
  // The repeated option is reported from the arguments alone; neither a nor b has to exist.
  EXPECT_EQ(
      mapper_compatibility(database, {"mapper", "--input_path", "a", "--input_path", "b"}, work),
      "duplicate mapper option --input_path");
  // A lost capability check or statistics read keeps the route on Ceres and says why.
  stdfs::remove(work / "panorama-camera.json");
  policy.optimization_enabled = true;
  for (const auto& [job, reason] :
       {std::pair{"mapper-compatibility", "BA: Ceres CPU; Caspar capability check failed: lost"},
        std::pair{"database-statistics", "BA: Ceres CPU; database statistics task failed: lost"}}) {
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("lost");
    });
    auto decided = with_ba_policy({"mapper", "--database_path", database.string()}, colmap,
                                  database, work, log, policy);
    // Removes the fault before the assertion, which could otherwise leave the test with the hook
    // still active.
    pool::set_job_fault({});
    // Losing either job does not fail the call. The decision falls back to Ceres and carries the
    // job's error text as its reason.
    ASSERT_TRUE(decided) << job;
    EXPECT_EQ(decided->second.reason, reason);
  }
}

}  // namespace
}  // namespace tz::engines
