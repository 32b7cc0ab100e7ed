/*
 * Covers the steps from feature extraction to matching and image retrieval: the exact command
 * lines, the checks made before COLMAP starts and those made on the database afterwards. The
 * fixture supplies a scripted colmap that records its arguments; runs() reads that record, so an
 * empty result proves that nothing was started. Matching tests begin with a database that already
 * holds features for 25 images. Faults set on pool jobs show what the caller sees when a worker is
 * lost.
 */
#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "engines/colmap/matching/features.h"
#include "engines/colmap/matching/matching.h"
#include "engines/colmap/matching/retrieval.h"
#include "engines/colmap/matching/vocab_tree.h"
#include "engines/colmap/support.h"

namespace tz::engines {
namespace {

using testing::ColmapFixture;
using testing::read_text;
using testing::write_text;
using Argv = std::vector<std::string>;

// The GPU option names select the family, and the whole argument vector is compared, so a changed
// order fails as well.
TEST(FeatureArgs, BothFamiliesAndTheirLimits) {
  const GpuOptionPair modern{"--FeatureExtraction.use_gpu", "--FeatureExtraction.gpu_index"};
  const GpuOptionPair legacy{"--SiftExtraction.use_gpu", "--SiftExtraction.gpu_index"};
  // In the modern family only the image size moves to FeatureExtraction; the feature count stays
  // under SiftExtraction. With the GPU off, no gpu_index is passed.
  EXPECT_EQ(feature_extraction_args("db", "img", std::nullopt, {false, 0}, modern, {1600, 8192},
                                    std::nullopt, std::nullopt),
            (Argv{"feature_extractor", "--database_path", "db", "--image_path", "img",
                  "--ImageReader.camera_model", "SIMPLE_RADIAL", "--ImageReader.single_camera", "1",
                  "--FeatureExtraction.use_gpu", "0", "--FeatureExtraction.max_image_size", "1600",
                  "--SiftExtraction.max_num_features", "8192"}));
  // The optional parts follow the fixed ones in a set order: GPU index, mask folder, image list,
  // camera parameters.
  EXPECT_EQ(feature_extraction_args("db", "img", stdfs::path("m"), {true, 1}, legacy, {1600, 8192},
                                    stdfs::path("l.txt"), std::string("1,2,3,4")),
            (Argv{"feature_extractor",
                  "--database_path",
                  "db",
                  "--image_path",
                  "img",
                  "--ImageReader.camera_model",
                  "SIMPLE_RADIAL",
                  "--ImageReader.single_camera",
                  "1",
                  "--SiftExtraction.use_gpu",
                  "1",
                  "--SiftExtraction.max_image_size",
                  "1600",
                  "--SiftExtraction.max_num_features",
                  "8192",
                  "--SiftExtraction.gpu_index",
                  "1",
                  "--ImageReader.mask_path",
                  "m",
                  "--image_list_path",
                  "l.txt",
                  "--ImageReader.camera_params",
                  "1,2,3,4"}));
  // An existing camera id takes the place of the camera model and single_camera options. The empty
  // size limit leaves its option out instead of passing a zero.
  EXPECT_EQ(incremental_feature_extraction_args("db", "img", "l.txt", 7, std::nullopt, {false, 0},
                                                modern, {std::nullopt, 100}),
            (Argv{"feature_extractor", "--database_path", "db", "--image_path", "img",
                  "--image_list_path", "l.txt", "--ImageReader.existing_camera_id", "7",
                  "--FeatureExtraction.use_gpu", "0", "--SiftExtraction.max_num_features", "100"}));
}

TEST(FeatureArgs, ImageListLines) {
  // A carriage return at the line end is removed and empty lines are dropped, but a line holding
  // one blank stays as a name.
  auto names = expected_feature_images("a.png\r\n\nb.png\n \n");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (Argv{"a.png", "b.png", " "}));
  EXPECT_EQ(message_of(expected_feature_images("\n\n")),
            "COLMAP feature_extractor image list is empty");
  EXPECT_EQ(message_of(expected_feature_images("a\na\n")),
            "COLMAP feature_extractor image list contains duplicate names");
}

class FeatureGroup : public ColmapFixture {
 protected:
  // Only paths and limits are filled in. The image list is not created here, so each test writes
  // list.txt before it extracts.
  FeatureGroupRequest request() {
    FeatureGroupRequest r;
    r.log_path = log;
    r.image_folder = images;
    r.image_list = work / "list.txt";
    r.max_image_size = 1600;
    r.max_num_features = 8192;
    r.colmap = colmap;
    r.database = database;
    return r;
  }
};

TEST_F(FeatureGroup, ExtractsAndChecksEveryListedImage) {
  add_images(3);
  write_text(work / "list.txt", "frame_0001.jpg\nframe_0002.jpg\nframe_0003.jpg\n");
  ASSERT_TRUE(extract_preflighted_group(request(), manager));
  // The check can also be called alone, with a subset of the images in the database.
  ASSERT_TRUE(validate_extracted_feature_group(database, {"frame_0001.jpg"}, CancellationToken()));
  // A name the database does not know, and images whose features were skipped.
  auto missing = validate_extracted_feature_group(database, {"nope.jpg"}, CancellationToken());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text()->find("samples=[nope.jpg: image missing]"), std::string::npos);
  // A lost list read is an I/O error before COLMAP starts; a lost check answers with its own
  // words after the run.
  struct Case {
    std::string_view job;
    bool io;
    std::string_view text;
  };
  // The io flag carries two expectations: the error kind, and that COLMAP was not started. Losing
  // the list read gives both; losing the later check gives neither.
  for (const Case& c : {Case{"feature-image-list", true, "worker lost"},
                        Case{"feature-database-validation", false,
                             "COLMAP feature database validation task failed: worker lost"}}) {
    // Drops the record of the earlier run, so that runs() below speaks for this case alone.
    stdfs::remove(argv_log);
    // The hook sees the name of each job and throws only in the one under test.
    pool::set_job_fault([c](std::string_view name) {
      if (name == c.job) throw std::runtime_error("worker lost");
    });
    auto r = request();
    // A new database per case keeps the features of the first extraction out of the result.
    r.database = work / (std::string(c.job) + ".db");
    auto lost = extract_preflighted_group(r, manager);
    // Cleared before the assertions, because a failing ASSERT leaves the test and the hook would
    // stay set.
    pool::set_job_fault({});
    ASSERT_FALSE(lost) << c.job;
    EXPECT_EQ(lost.error().is(Error::Kind::Io), c.io) << c.job;
    EXPECT_NE(lost.error().display().find(c.text), std::string::npos) << lost.error().display();
    EXPECT_EQ(runs().empty(), c.io) << c.job;
  }
}

TEST_F(FeatureGroup, IncompleteImagesAreReportedWithFiveSamplesAndLogged) {
  add_images(6, "s_");
  // Six real images and one name without a file make the expected count of 7. The tab in that name
  // is missing from the message below, so control characters do not reach the text.
  write_text(work / "list.txt",
             "s_0001.jpg\ns_0002.jpg\ns_0003.jpg\ns_0004.jpg\ns_0005.jpg\n"
             "s_0006.jpg\nabsent\t.jpg\n");
  // COLMAP itself still succeeds in this mode, so the gap is found only by looking into the
  // database.
  set_mode("skip-features=s_0002.jpg");
  auto st = extract_preflighted_group(request(), manager);
  ASSERT_FALSE(st);
  const std::string text = *st.error().text();
  EXPECT_EQ(text,
            "COLMAP feature_extractor database validation failed: expected images=7, incomplete "
            "images=2; samples=[s_0002.jpg: features missing or invalid; absent.jpg: image "
            "missing]. Inspect the feature extraction log for skipped-image errors.");
  // The same sentence must reach the extraction log, on a line of its own.
  EXPECT_NE(read_text(log).find("[Quintavor] " + text + "\n"), std::string::npos);
}

TEST_F(FeatureGroup, PanoramaGroupPassesItsCameraOnce) {
  add_images(2);
  write_text(work / "list.txt", "frame_0001.jpg\nframe_0002.jpg\n");
  // The stored width and height match the panorama size of the request below.
  write_text(work / "panorama-camera.json",
             R"({"version":1,"sourceSha256":"a","sfmWidth":3200,"sfmHeight":1600,"faceSize":1,)"
             R"("fieldOfViewDegrees":90.0,"imageSources":[]})");
  auto r = request();
  r.panorama_size = std::pair<uint32_t, uint32_t>{3200, 1600};
  ASSERT_TRUE(extract_preflighted_group(r, manager));
  auto argv = runs().at(0);
  // The panorama parameters must not be joined by a second set from another source.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--ImageReader.camera_params"), 1);
  auto at = std::find(argv.begin(), argv.end(), "--ImageReader.camera_model");
  EXPECT_EQ(*(at + 1), "EQUIRECTANGULAR");
  // The equirectangular camera takes just width and height as its parameters.
  EXPECT_EQ(argv.back(), "3200,1600");
  // A panorama brings its own camera, so asking for an existing one at the same time is refused.
  r.existing_camera_id = 1;
  EXPECT_FALSE(extract_preflighted_group(r, manager));
}

class Matching : public ColmapFixture {
 protected:
  // Matchers need features in the database, so one extraction runs first. Its record is then
  // deleted, which lets the tests index runs() from their own first matcher.
  void SetUp() override {
    ColmapFixture::SetUp();
    add_images(25);
    ColmapArgs fe = {"feature_extractor", "--database_path", database.string(), "--image_path",
                     images.string()};
    ASSERT_TRUE(run_colmap(manager, colmap, fe, work, log));
    stdfs::remove(argv_log);
  }
  // The GPU index stays 0; the flag alone decides whether it appears on the command line.
  MatchingInputs inputs(bool gpu = false) { return {log, gpu, 0, colmap, database, {}}; }
};

TEST_F(Matching, CommandLinesOfEveryMatcher) {
  install_vocab_tree();
  write_text(work / "pairs.txt", "frame_0001.jpg frame_0003.jpg\n");
  write_text(work / "reshoot.txt", "frame_0002.jpg\n");
  ASSERT_TRUE(match_exhaustive(inputs(), manager));
  // The only call with the GPU on, which adds the index; loop detection is off, so no vocabulary
  // tree is named.
  ASSERT_TRUE(match_sequential(inputs(true), false, manager));
  ASSERT_TRUE(match_sequential(inputs(), true, manager));
  ASSERT_TRUE(match_pairs(inputs(), work / "pairs.txt", manager));
  ASSERT_TRUE(match_reshoot_candidates(inputs(), work / "reshoot.txt", 7, manager));
  const std::string db = database.string();
  const std::string tree = vocab_file().string();
  auto r = runs();
  // A fatal check, because the lines below index five entries in the order of the calls above.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0],
            (Argv{"exhaustive_matcher", "--database_path", db, "--FeatureMatching.use_gpu", "0"}));
  EXPECT_EQ(r[1], (Argv{"sequential_matcher", "--database_path", db, "--FeatureMatching.use_gpu",
                        "1", "--FeatureMatching.gpu_index", "0", "--SequentialMatching.overlap",
                        "10", "--SequentialMatching.loop_detection", "0"}));
  // Loop detection adds its period, its image count and the tree path. With it off, as in the
  // entry before, only the overlap and the zero flag are passed.
  EXPECT_EQ(r[2],
            (Argv{"sequential_matcher", "--database_path", db, "--FeatureMatching.use_gpu", "0",
                  "--SequentialMatching.overlap", "10", "--SequentialMatching.loop_detection", "1",
                  "--SequentialMatching.loop_detection_period", "10",
                  "--SequentialMatching.loop_detection_num_images", "50",
                  "--SequentialMatching.vocab_tree_path", tree}));
  EXPECT_EQ(r[3],
            (Argv{"matches_importer", "--database_path", db, "--FeatureMatching.use_gpu", "0",
                  "--match_list_path", (work / "pairs.txt").string(), "--match_type", "pairs"}));
  EXPECT_EQ(r[4], (Argv{"vocab_tree_matcher", "--database_path", db, "--FeatureMatching.use_gpu",
                        "0", "--VocabTreeMatching.vocab_tree_path", tree,
                        "--VocabTreeMatching.match_list_path", (work / "reshoot.txt").string(),
                        "--VocabTreeMatching.num_images", "7"}));
}

TEST_F(Matching, DamagedVocabularyTreeStopsBeforeColmap) {
  install_vocab_tree();
  {
    // Opening for input and output keeps the content. One changed byte leaves the size as it was,
    // so only the hash can notice it.
    std::fstream f(vocab_file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x7f');
  }
  auto st = match_sequential(inputs(), true, manager);
  ASSERT_FALSE(st);
  EXPECT_EQ(*st.error().text(),
            "闭环检测所需的辅助文件缺失或损坏。请重新安装 Quintavor，或关闭自动优化后重试。\n"
            "词汇树 SHA256 与引擎锁不一致");
  // A cut file has a wrong hash too, yet the message speaks of the size, so the size is compared
  // first.
  stdfs::resize_file(vocab_file(), 10);
  EXPECT_NE(match_reshoot_candidates(inputs(), work / "x", 1, manager)
                .error()
                .text()
                ->find("词汇树文件大小与引擎锁不一致"),
            std::string::npos);
  EXPECT_TRUE(runs().empty());
  // A bare program name has no folder from which the resource directory could be found.
  auto bare = vocabulary::bundled_path("colmap");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text()->find("无法定位 COLMAP 资源目录"), std::string::npos);
  CancellationToken cancelled;
  cancelled.cancel();
  // The tree is still cut to 10 bytes here, so cancellation is reported ahead of the damage.
  EXPECT_TRUE(error_of(vocabulary::prepare(colmap, cancelled)).is(Error::Kind::Cancelled));
  // A check that is lost on the pool names the tree's resource text and the loss, and no
  // matcher starts.
  install_vocab_tree();
  pool::set_job_fault([](std::string_view name) {
    if (name == "vocabulary-check") throw std::runtime_error("worker lost");
  });
  auto lost = match_sequential(inputs(), true, manager);
  pool::set_job_fault({});
  ASSERT_FALSE(lost);
  EXPECT_EQ(*lost.error().text(),
            "闭环检测所需的辅助文件缺失或损坏。请重新安装 Quintavor，或关闭自动优化后重试。\n"
            "worker lost");
  EXPECT_TRUE(runs().empty());
}

TEST_F(Matching, SourceLoopRetrievalPairsQueriesWithTheirCandidates) {
  install_vocab_tree();
  set_mode("retrieval-prefix");
  std::vector<std::string> names;
  // Names go in from 25 down to 1, so the ordered query list below shows that the function sorts
  // them itself.
  for (int i = 25; i >= 1; --i) {
    char n[32];
    std::snprintf(n, sizeof n, "frame_%04d.jpg", i);
    names.push_back(n);
  }
  auto pairs = retrieve_source_loop_pairs(log, colmap, database, names, manager);
  ASSERT_TRUE(pairs) << pairs.error().display();
  // Queries 1, 11 and 21, each with its 49 (or fewer) nearest other images, itself dropped.
  ASSERT_EQ(pairs->size(), 72u);
  EXPECT_EQ(pairs->front(),
            (std::pair<std::string, std::string>{"frame_0001.jpg", "frame_0002.jpg"}));
  for (const auto& [q, c] : *pairs) EXPECT_NE(q, c);
  // Every tenth name of the sorted list, starting with the first, and no newline after the last.
  EXPECT_EQ(read_text(work / "retrieval-query.txt"),
            "frame_0001.jpg\nframe_0011.jpg\nframe_0021.jpg");
  auto argv = runs().at(0);
  EXPECT_EQ(Argv(argv.end() - 6, argv.end()), (Argv{"--num_neighbors", "1", "--num_checks", "64",
                                                    "--num_images_after_verification", "0"}));
  // x.jpg is the only permitted source and is not among the images, so no answer survives the
  // filter and that is an error.
  RetrievalInputs none{log, colmap, database, {"x.jpg"}, {"frame_0001.jpg"}, {}, 5};
  auto no_pairs = retrieve_reshoot_pairs(none, manager);
  ASSERT_FALSE(no_pairs);
  EXPECT_EQ(*no_pairs.error().text(), "COLMAP retrieval returned no verifiable source candidates");
  // Without queries there is nothing to ask, and the result is an empty list instead of an error.
  RetrievalInputs empty{log, colmap, database, {"frame_0001.jpg"}, {}, {}, 5};
  EXPECT_TRUE(retrieve_reshoot_pairs(empty, manager)->empty());
}

TEST(Retrieval, CollectorKeepsOnlyKnownNamesWithinTheLimit) {
  // The names contain brackets, and one contains a score text, to show that a line is cut at its
  // last such marker. The limit is three sources per query.
  RetrievalCollector c({"a", "b [x]", "c, score=1", "d", "e"}, {"q [1]", "r"}, 3);
  // The first line comes before a query and is dropped. For q [1], zz is unknown and uses up no
  // place, so a, b [x] and c fill the three and d is left out. The unknown query ends q [1], so
  // the e after it is lost, while the e under r counts. Pairs hold the source first.
  for (const char* line :
       {"image_name=a, score=1", "Querying for image q [1] [1/2]", "image_name=zz, score=1",
        "image_name=a, score=0.9", "image_name=b [x], score=0.8", "image_name=c, score=1, score=2",
        "image_name=d, score=0.1", "Querying for image unknown [2/2]", "image_name=e, score=1",
        "Querying for image r [2/2]", "image_name=e, score=1"})
    c.observe(line);
  EXPECT_EQ(c.take(),
            (ImagePairs{{"a", "q [1]"}, {"b [x]", "q [1]"}, {"c, score=1", "q [1]"}, {"e", "r"}}));
}

}  // namespace
}  // namespace tz::engines
