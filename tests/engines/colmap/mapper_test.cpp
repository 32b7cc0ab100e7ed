#include <gtest/gtest.h>

#include "engines/colmap/features.h"
#include "engines/colmap/mapper.h"
#include "engines/colmap/mapper_args.h"
#include "engines/colmap/mapper_assessment.h"
#include "engines/colmap/mapper_backend.h"
#include "engines/colmap/mapper_outcome.h"
#include "engines/colmap/mapper_selection_record.h"
#include "engines/colmap/matching.h"
#include "engines/colmap/support.h"
#include "presets/config_scope.h"
#include "sfm/sqlite.h"

namespace tz::engines {
namespace {

using testing::ColmapFixture;
using testing::read_text;
using testing::write_text;
using Argv = std::vector<std::string>;

TEST(MapperArgs, CommandLinesAndBackendRemoval) {
  EXPECT_EQ(mapper_args("D", "I", std::nullopt, "O", false),
            (Argv{"mapper", "--database_path", "D", "--image_path", "I", "--output_path", "O"}));
  EXPECT_EQ(mapper_args("D", "I", stdfs::path("M"), "O", true),
            (Argv{"mapper", "--database_path", "D", "--image_path", "I", "--input_path", "M",
                  "--Mapper.multiple_models", "0", "--output_path", "O",
                  "--Mapper.tri_ignore_two_view_tracks", "0"}));
  EXPECT_EQ(incremental_mapper_args("D", "I", "M", "O", "L").size(), 19u);
  EXPECT_EQ(without_ba_backends({"mapper", "a", "--Mapper.ba_local_backend", "CERES", "b",
                                 "--Mapper.ba_gpu_index"}),
            (Argv{"mapper", "a", "b"}));
}

TEST(MapperArgs, OutputGuard) {
  const auto base = stdfs::temp_directory_path() / "tz-guard-base";
  stdfs::create_directories(base / "images");
  auto guard = [&](const std::string& out, Argv extra) -> std::string {
    Argv c = {"mapper", "--database_path", "db.db", "--image_path", "images"};
    c.insert(c.end(), extra.begin(), extra.end());
    auto st = guard_mapper_output(out, base, c);
    return st ? "ok" : *st.error().text();
  };
  EXPECT_EQ(guard("out", {"--output_path", "out"}), "ok");
  EXPECT_EQ(guard("out", {"--output_path", "x/../out"}), "ok");
  EXPECT_EQ(guard("out", {"--output_path", "out", "--output_path", "out"}),
            "Duplicate protected mapper option --output_path");
  EXPECT_EQ(guard("out", {"--output_path"}), "Mapper output path is missing");
  EXPECT_EQ(guard("out", {"--output_path=out"}), "Mapper output path is missing");
  EXPECT_EQ(guard(".", {"--output_path", "."}),
            "Mapper output must be a separate attempt directory");
  EXPECT_EQ(guard("out", {"--output_path", "other"}),
            "Mapper output path does not match its attempt");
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
  auto rewritten = recovery_args({"mapper", "--database_path", "d", "--output_path", "old",
                                  "--Mapper.random_seed", "7", "--Mapper.multiple_models", "0"},
                                 "attempt", 12);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, (Argv{"mapper", "--database_path", "d", "--output_path", "attempt",
                              "--Mapper.multiple_models", "0", "--Mapper.init_image_id1", "12",
                              "--Mapper.random_seed", "0"}));
  EXPECT_EQ(*recovery_args({"mapper", "--output_path", "o"}, "a", 2147483647).error().text(),
            "Invalid COLMAP initialization image");
  EXPECT_TRUE(recovery_args({"mapper", "--output_path", "o"}, "a", 2147483646));
  EXPECT_EQ(
      *recovery_args({"mapper", "--input_path=m", "--output_path", "o"}, "a", 1).error().text(),
      "Constrained Mapper initialization cannot be replaced");
  const stdfs::path wd = stdfs::temp_directory_path();
  auto fixed = eligible_request(
      {"mapper", "--database_path", "d.db", "--Mapper.fix_existing_frames", "1"}, wd);
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(*fixed);
  auto joined = eligible_request({"mapper", "--database_path=x", "--database_path", "d.db"}, wd);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
}

TEST(MapperAssessment, CameraProblemLines) {
  sfm::ColmapCamera c{3, 1, "PINHOLE", 1920, 1080, {50, 50, 960, 540}};
  EXPECT_FALSE(valid_camera(c));
  auto lines = invalid_camera_parameters(c);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "camera_id=3 model_id=1 parameter_index=0 value=50 normalized_value=0.026041666666666668 "
      "allowed_normalized_range=[0.1,10]");
  sfm::ColmapCamera fisheye{1, 5, "OPENCV_FISHEYE", 10, 10, {1e9, 0, 0, 0, 9, 9, 9, 9}};
  EXPECT_TRUE(valid_camera(fisheye));
}

TEST(MapperSeeds, WorkedExample) {
  const auto dir = stdfs::temp_directory_path() / ("tz-seeds-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  const auto path = dir / "db.db";
  {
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
  EXPECT_EQ(seeds->image_ids, (std::vector<uint32_t>{2, 4, 1}));
  EXPECT_EQ(seeds->input_images, 5u);
  auto listed =
      select_seed_images({path, std::unordered_set<std::string>{"a", "zz"}}, CancellationToken());
  ASSERT_FALSE(listed);
  EXPECT_EQ(*listed.error().text(), "Mapper image list does not match the feature database");
  stdfs::remove_all(dir);
}

class MapperRunTest : public ColmapFixture {
 protected:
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
    stdfs::remove(argv_log);
  }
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
  std::vector<Argv> mapper_runs() {
    std::vector<Argv> out;
    for (auto& r : runs())
      if (!r.empty() && r[0] == "mapper") out.push_back(r);
    return out;
  }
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
  EXPECT_NE(read_text(log).find(
                "[Quintavor] BA: Ceres CPU; no compatible Caspar GPU (or macOS CPU build)\n"),
            std::string::npos);
  auto selected = select_reconstruction_model(work / "sparse", 6);
  ASSERT_TRUE(selected) << selected.error().display();
  ASSERT_TRUE(*selected);
  EXPECT_EQ((*selected)->path, work / "sparse" / "0");
  EXPECT_EQ((*selected)->inspection.registered_images, 6u);
  EXPECT_EQ((*selected)->inspection.status, CandidateStatus::Good);
  // Mapping on from the model keeps its poses exactly.
  add_images(8);
  ColmapArgs fe = {
      "feature_extractor", "--database_path",   database.string(),          "--image_path",
      images.string(),     "--image_list_path", (work / "new.txt").string()};
  write_text(work / "new.txt", "frame_0007.jpg\nframe_0008.jpg\n");
  ASSERT_TRUE(run_colmap(manager, colmap, fe, work, log));
  auto in = inputs();
  in.output_folder = work / "continued";
  ASSERT_TRUE(map_from_existing(in, work / "sparse" / "0", manager));
  auto before = sfm::read_model(work / "sparse" / "0");
  auto after = sfm::read_model(work / "continued");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->images.size(), 8u);
  for (size_t i = 0; i < before->images.size(); ++i) {
    EXPECT_EQ(after->images[i].qvec, before->images[i].qvec);
    EXPECT_EQ(after->images[i].tvec, before->images[i].tvec);
  }
}

TEST_F(MapperRunTest, NoInitialPairIsRecoveredFromAnotherFirstImage) {
  prepare(5);
  set_mode("no-initial-pair,init-ok=2");
  ASSERT_TRUE(map(inputs(), manager));
  auto r = mapper_runs();
  ASSERT_GE(r.size(), 2u);
  const std::string text = read_text(log);
  EXPECT_NE(text.find("initialization_rejection=no_sparse_model"), std::string::npos);
  EXPECT_NE(text.find("[Quintavor] Valid initialization adopted: 5/5 registered images."),
            std::string::npos);
  EXPECT_EQ(r.back()[r.back().size() - 3], "2");
  EXPECT_EQ(r.back().back(), "0");
  auto selected = select_reconstruction_model(work / "sparse", 5);
  ASSERT_TRUE(selected && *selected) << (selected ? "" : selected.error().display());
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
  const auto attempts = mapper_runs().size() - 1;
  EXPECT_EQ(f->earlier_attempts.size(), attempts);
  const std::string text = read_text(log);
  EXPECT_EQ(count(text, "rejected geometrically; no verified candidate is available"), attempts);
  EXPECT_NE(text.find("Initialization check 1/3: first image ID"), std::string::npos);
}

TEST_F(MapperRunTest, InvalidIntrinsicsWithFewImagesAreRecovered) {
  prepare(10);
  set_mode("bad-intrinsics,partial=5,init-ok=1:2:3:4:5:6:7:8:9:10");
  ASSERT_TRUE(map(inputs(), manager));
  const std::string text = read_text(log);
  EXPECT_NE(text.find("[Quintavor] Invalid cold Mapper intrinsics with 5/10 registered images"),
            std::string::npos);
  auto selected = select_reconstruction_model(work / "sparse", 10);
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->path, work / "sparse" / "1");
  EXPECT_EQ((*selected)->inspection.registered_images, 10u);
}

TEST_F(MapperRunTest, InterruptedPromotionNeverBlocksSelection) {
  prepare(4);
  ASSERT_TRUE(map(inputs(), manager));
  // What an interrupted promotion leaves: a hidden folder beside the output, no numbered folder.
  write_text(work / ".sparse.promotion-dead" / "images.bin", "12345678");
  auto selected = select_reconstruction_model(work / "sparse", 4);
  ASSERT_TRUE(selected && *selected);
  // A promotion takes the next number and leaves no staging folder behind.
  const auto attempt = work / "initialization-attempt-x";
  stdfs::copy(work / "sparse" / "0", attempt);
  auto candidate = assess_model(attempt, CancellationToken());
  ASSERT_TRUE(candidate && *candidate);
  auto promoted =
      promote_if_better(work / "sparse", std::nullopt, **candidate, CancellationToken());
  ASSERT_TRUE(promoted && *promoted) << (promoted ? "" : promoted.error().display());
  EXPECT_EQ((*promoted)->path, work / "sparse" / "1");
  EXPECT_TRUE(stdfs::is_regular_file(work / "sparse" / "1" / "cameras.bin"));
  size_t staging = 0;
  for (const auto& e : stdfs::directory_iterator(work))
    if (e.path().filename().string().starts_with(".sparse.promotion-")) ++staging;
  EXPECT_EQ(staging, 1u);  // only the dead one planted above
  auto same = promote_if_better(work / "sparse", *promoted, **candidate, CancellationToken());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST_F(MapperRunTest, FailedCasparRunFallsBackToCeresOnce) {
  prepare(4);
  set_mode("caspar,caspar-fail");
  auto config = *presets::pipeline_optimization_config();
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
  Argv caspar = base;
  caspar.insert(caspar.end(), {"--Mapper.ba_local_backend", "CERES", "--Mapper.ba_global_backend",
                               "CASPAR", "--Mapper.ba_gpu_index", "0", "--log_level", "2"});
  Argv ceres = base;
  ceres.insert(ceres.end(),
               {"--Mapper.ba_local_backend", "CERES", "--Mapper.ba_global_backend", "CERES"});
  EXPECT_EQ(r[0], caspar);
  EXPECT_EQ(r[1], ceres);
  const std::string text = read_text(log);
  EXPECT_NE(text.find("[Quintavor] BA: local Ceres, global Caspar GPU 0; execution probe passed; "
                      "keypoints=96, verified_matches="),
            std::string::npos);
  EXPECT_NE(text.find("[Quintavor] Global Caspar mapper failed; resetting mapper output and "
                      "retrying once with local/global Ceres: "),
            std::string::npos);
  EXPECT_NE(text.find("[Quintavor] Ceres fallback completed successfully;"), std::string::npos);
  EXPECT_EQ(select(colmap, 0).reason,
            "BA: Ceres CPU; Caspar disabled after mapper failure: Caspar mapper process failed; "
            "Ceres fallback activated");
}

TEST_F(MapperRunTest, BackendPolicyReasons) {
  prepare(3);
  BaPolicyInputs policy;
  policy.saved_ba_policy = 2;
  auto unsupported = with_ba_policy({"mapper"}, colmap, database, work, log, policy);
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().is(Error::Kind::EngineInterfaceUnsupported));
  policy.saved_ba_policy.reset();
  auto legacy = with_ba_policy({"mapper"}, colmap, database, work, log, policy);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->second.reason,
            "BA: Ceres CPU; saved legacy BA scope keeps this route on Ceres");
  auto gps = with_ba_policy({"pose_prior_mapper"}, colmap, database, work, log, policy);
  EXPECT_EQ(gps->second.reason,
            "BA: Ceres CPU; Caspar does not support GPS pose priors; all position constraints "
            "retained");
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
  EXPECT_EQ(select_for_mapper(colmap, 0, database, true).reason,
            "BA: Ceres CPU; dataset below Caspar threshold (keypoints=72, verified_matches=" +
                std::to_string(stats->verified_matches) +
                ", required keypoints>=2000000, verified_matches>=2000000)");
  EXPECT_EQ(
      mapper_compatibility(database, {"mapper", "--input_path", "a", "--input_path", "b"}, work),
      "duplicate mapper option --input_path");
}

}  // namespace
}  // namespace tz::engines
