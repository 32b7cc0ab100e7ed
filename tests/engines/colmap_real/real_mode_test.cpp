// The stand-in COLMAP's real mode over Debian's COLMAP 3.8: the translation of 4.x command lines
// and databases, a failed real run that leaves the database alone, and real reconstructions of the
// rendered sample scene through the pipeline's own COLMAP driver. Every suite here is named
// RealColmap*, which gives its tests the ctest label real_colmap; they skip where COLMAP 3.8 is not
// installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/mapper/mapper.h"
#include "engines/colmap/matching/features.h"
#include "engines/colmap/matching/matching.h"
#include "engines/colmap/support.h"
#include "engines/colmap_real/reprojection.h"
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "pipeline/run/observer/engine_lines.h"
#include "sfm/database/sqlite.h"
#include "sfm/model/colmap_model.h"

namespace tz::engines {
namespace {

using testing::read_text;
using testing::write_text;
using Argv = std::vector<std::string>;

constexpr const char* kColmap38 = "/usr/bin/colmap";

class RealColmapTest : public testing::ColmapFixture {
 protected:
  void SetUp() override {
    if (::access(kColmap38, X_OK) != 0) GTEST_SKIP() << "Debian's colmap is not installed";
    ColmapFixture::SetUp();
    set_mode("real");
    // Nothing of a real run may land in the system's temporary folder.
    tmp = root / "tmp";
    stdfs::create_directories(tmp);
    saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    ColmapFixture::TearDown();
  }

  void render(int frames, int arc, int width = 640, int height = 480) {
    process::ProcessSpec spec;
    spec.program = stdfs::path(TZ_BINARY_DIR) / "tools/engines/bin/tz-sample-scene";
    spec.args = {"--output", images.string(),       "--frames", std::to_string(frames),
                 "--arc",    std::to_string(arc),   "--width",  std::to_string(width),
                 "--height", std::to_string(height)};
    auto out = manager.run(spec);
    ASSERT_TRUE(out && out->success);
  }
  // One run; the argv log then holds just its start.
  Status colmap_run(Argv args) {
    stdfs::remove(argv_log);
    return run_colmap(manager, colmap, std::move(args), work, log);
  }

  // The "real" records of the argv log: what COLMAP 3.8 was given, in start order.
  std::vector<json::Value> real_records() const {
    std::vector<json::Value> out;
    std::ifstream in(argv_log);
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line); v && v->find("real")) out.push_back(*v->find("real"));
    return out;
  }
  static Argv texts(const json::Value& list) {
    Argv out;
    for (const auto& v : list.items()) out.push_back(v.as_string());
    return out;
  }
  static bool has_pair(const Argv& a, const std::string& name, const std::string& value) {
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == name && a[i + 1] == value) return true;
    return false;
  }
  static bool mentions(const Argv& a, const std::string& needle) {
    for (const auto& s : a)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
  // Rows of a query over the 4.x database, each row its columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite::OpenOptions o;
    auto db = sqlite::Database::open(database, o);
    EXPECT_TRUE(db) << db.error().display();
    std::vector<std::string> out;
    if (!db) return out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    while (st && *st->step()) {
      std::string row;
      for (int c = 0; c < st->column_count(); ++c) {
        if (c) row += "|";
        auto v = st->get_opt_i64(c);
        row += v && *v ? std::to_string(**v) : "-";
      }
      out.push_back(row);
    }
    return out;
  }
  MapInputs map_inputs() const {
    MapInputs in;
    in.log_path = log;
    in.colmap = colmap;
    in.database = database;
    in.image_folder = images;
    in.output_folder = work / "sparse";
    return in;
  }

  // The staging folders of real runs in the run's work folder.
  size_t staging_folders() const {
    size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(work))
      n += e.path().filename().string().starts_with("tz-colmap38-");
    return n;
  }

  stdfs::path tmp;
  std::string saved_tmpdir;
};

std::string file_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 4.x command lines become 3.8 ones, the database stays 4.x with its ids, rigs and frames, a
// vocabulary-tree search without a 3.8 tree matches exhaustively, and a failed real run leaves the
// database as it was and no staging folder behind.
TEST_F(RealColmapTest, TranslationKeepsTheDatabaseIn4xSchema) {
  render(4, 30, 320, 240);
  write_text(work / "first.txt", "frame_0001.png\nframe_0002.png\nframe_0003.png\n");
  ASSERT_TRUE(colmap_run(
      {"feature_extractor", "--database_path", database.string(), "--image_path", images.string(),
       "--image_list_path", (work / "first.txt").string(), "--ImageReader.camera_model",
       "SIMPLE_RADIAL", "--ImageReader.single_camera", "1", "--FeatureExtraction.use_gpu", "1",
       "--FeatureExtraction.gpu_index", "0", "--FeatureExtraction.max_image_size", "320"}));
  auto records = real_records();
  ASSERT_EQ(records.size(), 1u);
  const Argv fe = texts(*records[0].find("argv"));
  EXPECT_EQ(fe[0], "feature_extractor");
  EXPECT_TRUE(has_pair(fe, "--SiftExtraction.use_gpu", "0"));
  EXPECT_TRUE(has_pair(fe, "--SiftExtraction.max_image_size", "320"));
  EXPECT_FALSE(mentions(fe, "FeatureExtraction") || mentions(fe, database.string()));
  EXPECT_EQ(texts(*records[0].find("dropped")), Argv{"--FeatureExtraction.gpu_index 0"});
  EXPECT_TRUE(mentions(texts(*records[0].find("emulated")), "--FeatureExtraction.use_gpu 1"));

  const auto images_before = rows("SELECT image_id,camera_id FROM images ORDER BY image_id");
  EXPECT_EQ(images_before, (Argv{"1|1", "2|1", "3|1"}));
  EXPECT_EQ(rows("SELECT rig_id,ref_sensor_id,ref_sensor_type FROM rigs"), Argv{"1|1|0"});
  EXPECT_EQ(rows("SELECT f.frame_id,f.rig_id,d.data_id,d.sensor_id FROM frames f JOIN frame_data "
                 "d USING(frame_id) ORDER BY frame_id"),
            (Argv{"1|1|1|1", "2|1|2|1", "3|1|3|1"}));
  const auto keypoints_before = rows("SELECT image_id,rows,length(data) FROM keypoints");
  ASSERT_EQ(keypoints_before.size(), 3u);

  // A later group joins the same camera with the next id; what was there is kept.
  write_text(work / "second.txt", "frame_0004.png\n");
  ASSERT_TRUE(colmap_run({"feature_extractor", "--database_path", database.string(), "--image_path",
                          images.string(), "--image_list_path", (work / "second.txt").string(),
                          "--ImageReader.existing_camera_id", "1"}));
  EXPECT_EQ(rows("SELECT image_id,camera_id FROM images ORDER BY image_id"),
            (Argv{"1|1", "2|1", "3|1", "4|1"}));
  EXPECT_EQ(rows("SELECT count(*) FROM cameras"), Argv{"1"});
  EXPECT_EQ(rows("SELECT frame_id FROM frame_data WHERE data_id=4"), Argv{"4"});
  auto keypoints_after = rows("SELECT image_id,rows,length(data) FROM keypoints");
  keypoints_after.resize(3);
  EXPECT_EQ(keypoints_after, keypoints_before);

  install_vocab_tree();
  write_text(work / "queries.txt", "frame_0004.png\n");
  ASSERT_TRUE(colmap_run({"vocab_tree_matcher", "--database_path", database.string(),
                          "--FeatureMatching.use_gpu", "0", "--VocabTreeMatching.vocab_tree_path",
                          vocab_file().string(), "--VocabTreeMatching.match_list_path",
                          (work / "queries.txt").string(), "--VocabTreeMatching.num_images", "2"}));
  records = real_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(texts(*records[0].find("argv"))[0], "exhaustive_matcher");
  EXPECT_TRUE(mentions(texts(*records[0].find("emulated")), "runs as exhaustive_matcher"));
  EXPECT_TRUE(mentions(texts(*records[0].find("dropped")), "--VocabTreeMatching.num_images 2"));
  // Pair ids in COLMAP's encoding: 2147483647 * smaller id + larger id.
  EXPECT_EQ(
      rows("SELECT pair_id FROM two_view_geometries ORDER BY pair_id"),
      (Argv{"2147483649", "2147483650", "2147483651", "4294967297", "4294967298", "6442450945"}));

  // 3.8 refuses the value: the run fails and the database is untouched.
  const std::string before = file_bytes(database);
  EXPECT_FALSE(colmap_run({"exhaustive_matcher", "--database_path", database.string(),
                           "--FeatureMatching.max_ratio", "not-a-number"}));
  EXPECT_EQ(file_bytes(database), before);
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_TRUE(stdfs::is_empty(tmp));

  // Sequential matching with loop detection asked for but no tree to run it: the run says that
  // loop detection is skipped, in words the pipeline does not take for a loop-detection phase.
  (void)colmap_run({"sequential_matcher", "--database_path", database.string(),
                    "--SequentialMatching.loop_detection", "1",
                    "--SequentialMatching.vocab_tree_path", vocab_file().string()});
  records = real_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(
      has_pair(texts(*records[0].find("argv")), "--SequentialMatching.loop_detection", "0"));
  const std::string said = read_text(log);
  EXPECT_NE(said.find("loop detection skipped"), std::string::npos) << said;
  for (size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = said.substr(at, end - at);
    EXPECT_NE(pipeline::matching_phase(line), std::optional<std::string>("matchingLoop")) << line;
  }

  // Mapper options of 4.x in 3.8's names, the backends dropped.
  write_text(work / "list.txt", "frame_0001.png\nframe_0002.png\n");
  stdfs::create_directories(work / "out");
  (void)colmap_run({"mapper", "--database_path", database.string(), "--image_path", images.string(),
                    "--output_path", (work / "out").string(), "--Mapper.image_list_path",
                    (work / "list.txt").string(), "--Mapper.fix_existing_frames", "0",
                    "--Mapper.random_seed", "3", "--Mapper.ba_local_backend", "CERES",
                    "--Mapper.ba_global_backend", "CERES"});
  records = real_records();
  ASSERT_EQ(records.size(), 1u);
  const Argv mapper = texts(*records[0].find("argv"));
  EXPECT_TRUE(has_pair(mapper, "--image_list_path", (work / "list.txt").string()));
  EXPECT_TRUE(has_pair(mapper, "--Mapper.fix_existing_images", "0"));
  EXPECT_TRUE(has_pair(mapper, "--random_seed", "3"));
  EXPECT_EQ(texts(*records[0].find("dropped")),
            (Argv{"--Mapper.ba_local_backend CERES", "--Mapper.ba_global_backend CERES"}));
}

// The pid of a running child of `parent` whose command line holds `word`, or 0.
pid_t child_running(pid_t parent, const std::string& word) {
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != parent || state == 'Z') continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(word) != std::string::npos && cmdline.find(" -h") == std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

bool alive(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// COLMAP 3.8 never outlives the stand-in that started it, even when the stand-in alone is killed
// outright (so that no process group kill reaches COLMAP 3.8).
TEST_F(RealColmapTest, RealRunEndsWithTheStandIn) {
  render(36, 360);  // an extraction of several seconds
  const pid_t standin = ::fork();
  ASSERT_GE(standin, 0);
  if (standin == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(colmap.c_str(), colmap.c_str(), "feature_extractor", "--database_path",
            database.c_str(), "--image_path", images.c_str(), nullptr);
    ::_exit(127);
  }
  pid_t real = 0;
  for (int i = 0; i < 200 && !real; ++i) {
    real = child_running(standin, "feature_extractor");
    if (!real) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(real, 0) << "COLMAP 3.8 did not start";
  ::kill(standin, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(standin, &status, 0), standin);
  for (int i = 0; i < 40 && alive(real); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(alive(real));
  if (alive(real)) ::kill(real, SIGKILL);
  // The killed run left its working copy in the run's work folder, nothing in the system's
  // temporary folder; the next run there removes it.
  EXPECT_EQ(staging_folders(), 1u);
  EXPECT_TRUE(stdfs::is_empty(tmp));
  (void)colmap_run({"exhaustive_matcher", "--database_path", database.string(),
                    "--FeatureMatching.max_ratio", "not-a-number"});
  EXPECT_EQ(staging_folders(), 0u);
}

// The pipeline's driver reconstructs the rendered orbit for real: most frames registered with a
// small reprojection error, in a model that reads as 4.x.
TEST_F(RealColmapTest, SampleSceneIsReconstructed) {
  constexpr int kFrames = 36;
  render(kFrames, 360);
  auto extracted =
      extract_features_quality_v2(log, colmap, database, images, std::nullopt, std::nullopt,
                                  std::nullopt, FeatureGpu{}, 640, 2048, manager);
  ASSERT_TRUE(extracted) << extracted.error().display() << "\n" << read_text(log);
  ASSERT_TRUE(match_sequential({log, false, 0, colmap, database, {}}, false, manager));
  auto mapped = map(map_inputs(), manager);
  ASSERT_TRUE(mapped) << mapped.error().display() << "\n" << read_text(log);
  auto selected = select_reconstruction_model(work / "sparse", kFrames);
  ASSERT_TRUE(selected && *selected) << (selected ? "no model" : selected.error().display());
  const stdfs::path model_folder = (*selected)->path;
  // A run measured 36 of 36 registered and 0.30 px.
  EXPECT_GE((*selected)->inspection.registered_images, kFrames * 9 / 10);
  auto model = sfm::read_model(model_folder);
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_GT(model->points.size(), 1000u);
  EXPECT_LT(testing::mean_reprojection_error(*model), 0.8);
  auto files = sfm::reusable_model_files(model_folder);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 5u);
  // frames.bin begins with its number of frames: one per registered image.
  const std::string frames = file_bytes(model_folder / "frames.bin");
  uint64_t count = 0;
  ASSERT_GE(frames.size(), sizeof count);
  std::memcpy(&count, frames.data(), sizeof count);
  EXPECT_EQ(count, model->images.size());

  // Bundle adjustment (its 4.x backend option dropped) and undistortion write 4.x models too.
  stdfs::create_directories(work / "adjusted");
  ASSERT_TRUE(colmap_run({"bundle_adjuster", "--input_path", model_folder.string(), "--output_path",
                          (work / "adjusted").string(), "--BundleAdjustment.backend", "CERES"}));
  auto adjusted = sfm::reusable_model_files(work / "adjusted");
  ASSERT_TRUE(adjusted) << adjusted.error().display();
  EXPECT_EQ(adjusted->size(), 5u);
  ASSERT_TRUE(colmap_run({"image_undistorter", "--image_path", images.string(), "--input_path",
                          model_folder.string(), "--output_path", (work / "dense").string(),
                          "--output_type", "COLMAP"}));
  auto undistorted = sfm::read_undistorted_training_model(work / "dense" / "sparse");
  ASSERT_TRUE(undistorted) << undistorted.error().display();
  EXPECT_EQ(undistorted->first.images.size(), model->images.size());
  EXPECT_TRUE(stdfs::is_regular_file(work / "dense" / "sparse" / "frames.bin"));
}

// A re-shoot maps new frames onto the source's model with the source's cameras listed as constant
// and its images fixed. COLMAP 3.8 has no constant camera list and rescales the model it
// continues: the real mode holds the listed cameras and the fixed images where the input model
// had them, so the model passes the re-shoot's check that the source did not move.
TEST_F(RealColmapTest, AnIncrementalMappingKeepsTheListedCamerasAndFixedImagesInPlace) {
  constexpr int kSource = 8, kNew = 4;
  render(kSource + kNew, 120, 320, 240);
  std::string first, second, all;
  for (int i = 1; i <= kSource + kNew; ++i) {
    const std::string name = fmt::format("frame_{:04}.png\n", i);
    (i <= kSource ? first : second) += name;
    all += name;
  }
  write_text(work / "first.txt", first);
  write_text(work / "second.txt", second);
  write_text(work / "all.txt", all);
  for (const char* list : {"first.txt", "second.txt"})
    ASSERT_TRUE(colmap_run({"feature_extractor", "--database_path", database.string(),
                            "--image_path", images.string(), "--image_list_path",
                            (work / list).string(), "--ImageReader.camera_model", "SIMPLE_RADIAL",
                            "--ImageReader.single_camera", "1"}))
        << read_text(log);
  // The new frames came with a camera of their own.
  EXPECT_EQ(rows("SELECT count(*) FROM cameras"), Argv{"2"});
  ASSERT_TRUE(match_exhaustive({log, false, 0, colmap, database, {}}, manager)) << read_text(log);

  MapInputs source = map_inputs();
  source.output_folder = work / "source";
  write_text(work / "source-list.txt", first);
  ReshootMapInputs fresh;
  fresh.base = source;
  fresh.image_list = work / "source-list.txt";
  fresh.fresh_route = true;
  ASSERT_TRUE(map_reshoot(fresh, manager)) << read_text(log);
  auto selected = select_reconstruction_model(work / "source", kSource);
  ASSERT_TRUE(selected && *selected) << read_text(log);
  const stdfs::path source_model = (*selected)->path;
  auto before = sfm::read_model(source_model);
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_GE(before->images.size(), 6u);

  write_text(work / "fixed-cameras.txt", "1\n");
  ReshootMapInputs reshoot;
  reshoot.base = map_inputs();
  reshoot.base.output_folder = work / "reshoot";
  reshoot.input_model = source_model;
  reshoot.image_list = work / "all.txt";
  reshoot.constant_camera_list = work / "fixed-cameras.txt";
  ASSERT_TRUE(map_reshoot(reshoot, manager)) << read_text(log);
  std::vector<json::Value> mappers;
  for (const auto& r : real_records())
    if (texts(*r.find("argv"))[0] == "mapper") mappers.push_back(r);
  ASSERT_FALSE(mappers.empty());
  EXPECT_TRUE(
      mentions(texts(*mappers.back().find("emulated")), "--Mapper.constant_camera_list_path"));
  EXPECT_FALSE(
      mentions(texts(*mappers.back().find("dropped")), "--Mapper.constant_camera_list_path"));

  const stdfs::path out = stdfs::is_regular_file(work / "reshoot" / "cameras.bin")
                              ? work / "reshoot"
                              : work / "reshoot" / "0";
  auto after = sfm::read_model(out);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_GT(after->images.size(), before->images.size()) << "no new frame was registered";
  auto unmoved = pipeline::collection::collection_coordinates_match(source_model, out);
  ASSERT_TRUE(unmoved) << unmoved.error().display();
  EXPECT_TRUE(*unmoved) << read_text(log);
  const std::string said = read_text(log);
  const size_t held = said.find("--Mapper.constant_camera_list_path: held 1 listed camera(s)");
  EXPECT_NE(held, std::string::npos) << said;
  // The new frames still fit the model that was held in place.
  EXPECT_LT(testing::mean_reprojection_error(*after), 1.0);
}

// COLMAP 3.8 cannot start from a strip of nearly identical frames: its words for that are passed
// on as 4.x's, so the mapper's initialisation recovery takes over with other first images.
TEST_F(RealColmapTest, InitialPairRecoveryEngagesOnNearlyIdenticalFrames) {
  render(8, 1, 320, 240);
  auto extracted =
      extract_features_quality_v2(log, colmap, database, images, std::nullopt, std::nullopt,
                                  std::nullopt, FeatureGpu{}, 1600, 8192, manager);
  ASSERT_TRUE(extracted) << extracted.error().display() << "\n" << read_text(log);
  ASSERT_TRUE(match_exhaustive({log, false, 0, colmap, database, {}}, manager));
  auto mapped = map(map_inputs(), manager);
  EXPECT_FALSE(mapped);
  const std::string text = read_text(log);
  EXPECT_NE(text.find("initialization_rejection=no_sparse_model"), std::string::npos) << text;
  std::vector<Argv> mappers;
  for (const auto& r : real_records())
    if (texts(*r.find("argv"))[0] == "mapper") mappers.push_back(texts(*r.find("argv")));
  ASSERT_GE(mappers.size(), 2u);
  EXPECT_FALSE(mentions(mappers[0], "--Mapper.init_image_id1"));
  for (size_t i = 1; i < mappers.size(); ++i)
    EXPECT_TRUE(mentions(mappers[i], "--Mapper.init_image_id1"));
}

}  // namespace
}  // namespace tz::engines
