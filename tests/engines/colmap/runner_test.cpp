#include <gtest/gtest.h>

#include "core/errors/failure.h"
#include "engines/colmap/runner.h"
#include "engines/colmap/support.h"

namespace tz::engines {
namespace {

using testing::ColmapFixture;
using testing::read_text;
using testing::write_text;

// A video's checkpoint: no "imageSources" key.
constexpr const char* kPanorama =
    R"({"version":1,"sourceSha256":"ab","sfmWidth":4096,"sfmHeight":2048,"faceSize":512,)"
    R"("fieldOfViewDegrees":90.0})";

TEST(ColmapPaths, ResolvedPathNormalisesAndRefusesClimbingAboveRoot) {
  // The first ".." cancels "a"; the second would climb above "/", which must be an error rather
  // than stay at the root.
  auto above = resolved_path("a/../..", "/");
  ASSERT_FALSE(above);
  EXPECT_TRUE(above.error().is(Error::Kind::UnsupportedPath));
  const auto base = stdfs::temp_directory_path();
  auto r = resolved_path("missing-x/y", base);
  ASSERT_TRUE(r);
  // The tail does not exist, so only the base can be made canonical; this matters where the
  // temporary folder is itself reached through a symlink.
  EXPECT_EQ(*r, stdfs::canonical(base) / "missing-x" / "y");
  auto detour = resolved_path("missing-x/../missing-x/./y", base);
  ASSERT_TRUE(detour);
  EXPECT_EQ(*detour, *r);
}

TEST(ColmapPaths, PanoramaCameraIsGivenOnce) {
  ColmapArgs with = {"feature_extractor", "--ImageReader.camera_model", "SIMPLE_RADIAL",
                     "--ImageReader.camera_params", "3200,1600"};
  // The old 3200,1600 must be replaced in place, since a second --ImageReader.camera_params would
  // leave two competing values.
  apply_panorama_camera(with, 4096, 2048);
  EXPECT_EQ(with, (ColmapArgs{"feature_extractor", "--ImageReader.camera_model", "EQUIRECTANGULAR",
                              "--ImageReader.camera_params", "4096,2048"}));
  // Without a camera model option there is nothing to switch, so the arguments stay as they are.
  ColmapArgs without = {"feature_extractor", "--database_path", "d"};
  apply_panorama_camera(without, 4096, 2048);
  EXPECT_EQ(without, (ColmapArgs{"feature_extractor", "--database_path", "d"}));
}

TEST(ColmapPaths, GpuOptionNamesPreferTheModernFamily) {
  auto both = feature_gpu_options_from_help("--SiftExtraction.use_gpu --FeatureExtraction.use_gpu");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->use_gpu, "--FeatureExtraction.use_gpu");
  auto legacy = matching_gpu_options_from_help("--SiftMatching.use_gpu");
  ASSERT_TRUE(legacy);
  // The help text shows only use_gpu; the index option's name follows from the family that was
  // found.
  EXPECT_EQ(legacy->gpu_index, "--SiftMatching.gpu_index");
  // A feature option must not pass as proof that matching supports the GPU.
  EXPECT_FALSE(matching_gpu_options_from_help("--FeatureExtraction.use_gpu"));
}

TEST_F(ColmapFixture, AppendLogCreatesMissingFolders) {
  const auto path = root / "a" / "b" / "step.log";
  ASSERT_TRUE(append_log(path, "one\n"));
  ASSERT_TRUE(append_log(path, "two\n"));
  EXPECT_EQ(read_text(path), "one\ntwo\n");
}

TEST_F(ColmapFixture, FeatureRunInPanoramaFolderGetsEquirectangularCamera) {
  add_images(2);
  write_text(work / "panorama-camera.json", kPanorama);
  ColmapArgs args = {"feature_extractor", "--database_path", database.string(),
                     "--image_path",      images.string(),   "--ImageReader.camera_model",
                     "SIMPLE_RADIAL"};
  ASSERT_TRUE(run_colmap(manager, colmap, args, work, log));
  // Same folder, same camera option, but not an extraction: the panorama record must leave it
  // alone. Only the recorded argv matters here, so the result is ignored.
  ColmapArgs mapper = {"mapper", "--ImageReader.camera_model", "SIMPLE_RADIAL"};
  (void)run_colmap(manager, colmap, mapper, work, log);
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"feature_extractor", "--database_path",
                                            database.string(), "--image_path", images.string(),
                                            "--ImageReader.camera_model", "EQUIRECTANGULAR",
                                            "--ImageReader.camera_params", "4096,2048"}));
  EXPECT_EQ(r[1],
            (std::vector<std::string>{"mapper", "--ImageReader.camera_model", "SIMPLE_RADIAL"}));
  const std::string text = read_text(log);
  EXPECT_NE(text.find("executable: " + colmap.string()), std::string::npos);
  EXPECT_NE(text.find("Processed file [2/2]"), std::string::npos);
}

TEST_F(ColmapFixture, BrokenPanoramaRecordStopsBeforeColmapStarts) {
  // Well-formed JSON without fields such as sfmHeight still counts as a Json error.
  write_text(work / "panorama-camera.json", R"({"sfmWidth": 1})");
  auto st = run_colmap(manager, colmap, {"feature_extractor", "--ImageReader.camera_model", "X"},
                       work, log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Error::Kind::Json));
  EXPECT_TRUE(runs().empty());
}

TEST_F(ColmapFixture, FailedRunsAreClassifiedEngineFailures) {
  struct Case {
    std::string mode;
    std::optional<std::string> kind;
    bool geometric;
  };
  // Only the missing initial pair is geometric; a crash or a locked database says nothing about
  // the images.
  for (const Case& c : {Case{"crash=mapper", "colmap_crash", false},
                        Case{"locked-db=mapper", "mapper_storage", false},
                        Case{"no-initial-pair", "mapper_source", true}}) {
    set_mode(c.mode);
    auto st = run_colmap(manager, colmap, {"mapper", "--output_path", (work / "out").string()},
                         work, log);
    ASSERT_FALSE(st) << c.mode;
    const EngineProcessFailure* f = st.error().engine_failure();
    ASSERT_NE(f, nullptr) << c.mode;
    EXPECT_EQ(f->label, "mapper");
    EXPECT_EQ(f->kind, c.kind) << c.mode;
    EXPECT_EQ(f->geometric_no_model, c.geometric) << c.mode;
  }
}

TEST_F(ColmapFixture, HelpProbeFailureNamesTheExitCode) {
  set_mode("signal=sequential_matcher,exit-nonzero=exhaustive_matcher");
  auto killed = command_help(manager, colmap, "sequential_matcher");
  ASSERT_FALSE(killed);
  // A process ended by a signal has no exit code, hence None; an ordinary exit with 1 gives
  // Some(1).
  EXPECT_EQ(*killed.error().text(), "COLMAP sequential_matcher -h 退出码 None");
  auto exited = command_help(manager, colmap, "exhaustive_matcher");
  ASSERT_FALSE(exited);
  EXPECT_EQ(*exited.error().text(), "COLMAP exhaustive_matcher -h 退出码 Some(1)");
  set_mode("no-gpu-options");
  auto none = feature_gpu_options(manager, colmap);
  ASSERT_FALSE(none);
  // Here the probe itself succeeds but lists no known option, which is a different kind of error
  // from a failed probe.
  EXPECT_TRUE(none.error().is(Error::Kind::EngineInterfaceUnsupported));
  EXPECT_EQ(*none.error().text(), "COLMAP feature_extractor 不支持已知的 SIFT GPU 参数");
  // The same executable asked again answers as it does now, not as it did.
  set_mode("");
  auto options = feature_gpu_options(manager, colmap);
  ASSERT_TRUE(options) << options.error().display();
  EXPECT_EQ(options->use_gpu, "--FeatureExtraction.use_gpu");
  EXPECT_FALSE(require_verified_cli(root / "nothing"));
  EXPECT_TRUE(require_verified_cli(colmap));
}

}  // namespace
}  // namespace tz::engines
