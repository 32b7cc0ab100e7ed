/*
 * Builds training datasets from a sparse COLMAP model and prepared frames, then checks what lies
 * on disk, when an earlier dataset is reused and what stops a build. The record
 * inputs-dataset.json pairs an identity of the inputs with a description of the dataset; a
 * matching record is reused, otherwise it is set aside before the rebuild, so a failed rebuild
 * leaves no current record. The base fixture covers frames the trainer reads natively and are hard
 * linked. Derived fixtures replace the frames and cameras to go through COLMAP's undistorter,
 * scripted or real, or to cut panoramas into cube faces.
 */
#include "pipeline/training/input_dataset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <variant>

#include "core/records/json.h"
#include "core/result_checks.h"
#include "pipeline/artifacts/capture.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/run/training_steps.h"
#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

using namespace testing;

// Two names with the same inode on one file system are hard links to one file. A failed stat is
// reported and yields 0, so the test goes on but is already marked as failed.
ino_t inode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

size_t set_aside_records(const stdfs::path& dataset) {
  size_t n = 0;
  // Adds 1 for each name with the prefix a record gets when a rebuild moves it aside. A count of 0
  // therefore means no rebuild took place since the folder was last cleared of them.
  for (const auto& e : stdfs::directory_iterator(dataset))
    n += e.path().filename().string().starts_with("inputs-dataset.previous-");
  return n;
}

class InputDataset : public ::testing::Test {
 protected:
  TempDir tmp;
  project::ProjectPaths paths = project::ProjectPaths::existing("p", tmp.path());
  stdfs::path sparse = paths.colmap / "sparse" / "0";
  stdfs::path dataset = paths.brush / "dataset";
  process::ProcessManager processes;
  CancellationToken token;
  std::vector<PipelineEvent> events;

  // Two frames, a PINHOLE and an OPENCV camera, one point seen by both images.
  void SetUp() override {
    // Image sizes must agree with the cameras below, 8 × 6 and 10 × 6, or the native build stops
    // with a dimensions mismatch.
    write_rgb_png(paths.frames / "a.png", 8, 6);
    write_jpeg(paths.frames / "sub/b.jpg", 10, 6);
    sfm::Model m;
    // Model 4 is COLMAP's OPENCV, with fx, fy, cx, cy, k1, k2, p1, p2. Camera 2 thus has a slight
    // distortion, k1 = 0.01, and still goes the native way.
    m.cameras = {pinhole(1, 8, 6, 4, 4, 3), camera(2, 4, 10, 6, {5, 5, 5, 3, 0.01, 0, 0, 0})};
    m.images = {model_image(1, 1, "a.png", {1}), model_image(2, 2, "sub/b.jpg", {1})};
    // The track pairs an image id with the index of an observation in that image: the first
    // observation of images 1 and 2.
    m.points = {point(1, {{1, 0}, {2, 0}})};
    write_model(m);
  }

  // A failing ASSERT leaves only this helper, not its caller. When that happens during SetUp,
  // GoogleTest skips the test body.
  void write_model(const sfm::Model& m) { ASSERT_TRUE(m.write(sparse).has_value()); }

  // By default the first candidate does not exist, so each build that uses the default also has to
  // pass over it and settle on sub/b.jpg.
  DatasetRequest request(std::vector<std::string> candidates = {"missing.png", "sub/b.jpg"}) {
    DatasetRequest r;
    r.sparse_folder = sparse;
    r.reference_candidates = std::move(candidates);
    r.paths = paths;
    r.quality = presets::Quality::Balanced;
    return r;
  }

  Result<Dataset> build(const DatasetRequest& r, bool native = true) {
    // Cleared on each call, so said() speaks of the latest build only. Without this, a reuse
    // message from an earlier build could be taken for a new one.
    events.clear();
    return input_dataset_with_native_runtime(
        r, native, processes, token, [this](PipelineEvent e) { events.push_back(std::move(e)); });
  }

  bool said(std::string_view message) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& e) { return e.message == message; });
  }
};

TEST_F(InputDataset, NativeRoadLinksFramesAndRecordsItsIdentity) {
  auto d = build(request());
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->path, dataset);
  EXPECT_FALSE(d->has_erp);
  // The longest side over both frames, which are 8 × 6 and 10 × 6.
  EXPECT_EQ(d->max_edge, 10u);
  EXPECT_EQ(d->reference, "sub/b.jpg");
  EXPECT_EQ(d->derivation_version, 3u);
  // Hard links of the frames: no extra space, the same bytes.
  EXPECT_EQ(inode(dataset / "images/a.png"), inode(paths.frames / "a.png"));
  EXPECT_EQ(inode(dataset / "images/sub/b.jpg"), inode(paths.frames / "sub/b.jpg"));
  auto model = sfm::read_model(dataset / "sparse/0");
  ASSERT_TRUE(model.has_value());
  auto source = sfm::read_model(sparse);
  EXPECT_TRUE(sfm::same_model(*model, *source));

  // The identity is itself JSON kept as a string, so it is parsed a second time to look at its
  // parts.
  auto identity = read_training_dataset_identity(dataset);
  ASSERT_TRUE(identity.has_value());
  auto parsed = json::parse(*identity);
  ASSERT_TRUE(parsed.has_value());
  const auto& items = parsed->items();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].as_string(), "content-bound-dataset-v1");
  EXPECT_EQ(items[2].as_string(), value_of(video_road::model_identity(sparse, token)));
  // The whole list is recorded, with the missing name too. A changed list of candidates therefore
  // changes the identity even if the same reference would be picked.
  EXPECT_EQ(items[4].dump(), R"(["missing.png","sub/b.jpg"])");
  EXPECT_EQ(items[5].as_string(), "balanced");
  EXPECT_TRUE(items[7].as_bool());
  // The record: pretty [identity, Dataset] with the snake_case keys in order.
  const std::string record = bytes_of(dataset / "inputs-dataset.json");
  // The identity is stored as a string inside the record's array, hence the escaped quotes in the
  // expected start.
  EXPECT_TRUE(record.starts_with("[\n  \"[\\\"content-bound-dataset-v1\\\",3,\\\"")) << record;
  EXPECT_LT(record.find("\"has_erp\""), record.find("\"derivation_version\""));
}

TEST_F(InputDataset, UnchangedInputsReuseTheDatasetWithoutTouchingIt) {
  ASSERT_TRUE(build(request()).has_value());
  // Text alone would not show a rewrite with the same content. A file replaced under the same name
  // would as a rule show a new inode, so both are compared.
  const auto record_inode = inode(dataset / "inputs-dataset.json");
  const std::string record = bytes_of(dataset / "inputs-dataset.json");
  auto again = build(request());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(said("已校验并复用训练缓存"));
  EXPECT_EQ(inode(dataset / "inputs-dataset.json"), record_inode);
  EXPECT_EQ(bytes_of(dataset / "inputs-dataset.json"), record);
  EXPECT_EQ(set_aside_records(dataset), 0u);
}

TEST_F(InputDataset, AnyChangedInputOrBrokenFolderRebuilds) {
  // change receives the request and the native flag by reference, so a case can alter the
  // arguments, the files on disk, or both.
  struct Case {
    const char* what;
    std::function<void(DatasetRequest&, bool&)> change;
  };
  const std::vector<Case> cases = {
      {"one source pixel",
       [&](DatasetRequest&, bool&) {
         // The picture keeps its size of 8 × 6; only the content differs, so a comparison of names
         // and sizes would miss it.
         auto img = decode_rgba(paths.frames / "a.png");
         img.set_sample(0, 0, 0, 1);
         write_png(paths.frames / "a.png", image::convert(img, image::PixelLayout::Rgb8));
       }},
      {"quality", [](DatasetRequest& r, bool&) { r.quality = presets::Quality::High; }},
      {"candidates", [](DatasetRequest& r, bool&) { r.reference_candidates = {"a.png"}; }},
      {"native flag", [](DatasetRequest&, bool& native) { native = false; }},
      {"deleted dataset image",
       [&](DatasetRequest&, bool&) { stdfs::remove(dataset / "images/a.png"); }},
      {"dataset image of another size",
       [&](DatasetRequest&, bool&) {
         // Removed before writing because the dataset image is a hard link to the frame. Writing
         // into it could change the source as well, and the case would no longer test a broken
         // dataset alone.
         stdfs::remove(dataset / "images/a.png");
         write_rgb_png(dataset / "images/a.png", 9, 6);
       }},
      {"record names another folder",
       [&](DatasetRequest&, bool&) {
         // Only the path in the description changes; the identity still fits the inputs. A record
         // copied from another folder must not be taken for this one.
         std::string text = bytes_of(dataset / "inputs-dataset.json");
         const std::string from = "\"path\": \"" + dataset.string() + "\"";
         text.replace(text.find(from), from.size(), "\"path\": \"/elsewhere/dataset\"");
         write_bytes(dataset / "inputs-dataset.json", text);
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty place and its own first build. The pixel changed by the first
    // case stays in the frame, which does no harm since the later first builds already include it.
    stdfs::remove_all(dataset);
    ASSERT_TRUE(build(request()).has_value()) << c.what;
    DatasetRequest r = request();
    bool native = true;
    c.change(r, native);
    if (!native) {
      // The other road needs an undistorter; its failure still shows the rebuild began.
      r.colmap = tmp / "no-colmap";
      EXPECT_FALSE(build(r, native).has_value()) << c.what;
    } else {
      ASSERT_TRUE(build(r, native).has_value()) << c.what;
    }
    EXPECT_FALSE(said("已校验并复用训练缓存")) << c.what;
    // Exactly one record set aside shows that the second build began afresh. This also holds for
    // the case whose build then fails.
    EXPECT_EQ(set_aside_records(dataset), 1u) << c.what;
  }
}

// Records written by older builds: the second identity form is reused, the first only with
// derivation version 0; a form that no longer describes these inputs is rebuilt.
TEST_F(InputDataset, OlderRecordFormsAreReusedAsTheirVersionAllows) {
  ASSERT_TRUE(build(request()).has_value());
  auto record = json::parse(bytes_of(dataset / "inputs-dataset.json"));
  ASSERT_TRUE(record);
  // The description half of a real record, reused in each case so that only the identity and the
  // version vary.
  const json::Value written = record->items()[1];
  auto current = json::parse(record->items()[0].as_string());
  ASSERT_TRUE(current);
  auto frames =
      InputSource::images({paths.frames / "a.png", paths.frames / "sub/b.jpg"}).identity();
  ASSERT_TRUE(frames.has_value());
  // The first form is an array of the model's identity, the frames' identity, the candidates, the
  // quality and the number 1. Two parts are taken from the current identity so that they surely
  // describe these inputs.
  const std::string first =
      json::Value::array({current->items()[2], json::Value(*frames), current->items()[4],
                          json::Value("balanced"), json::Value(uint32_t{1})})
          .dump();
  // The second form wraps the text of the first between a version and the native flag, so it can
  // tell trainers apart.
  auto second = [&](bool native) {
    return json::Value::array({json::Value(uint32_t{3}), json::Value(first), json::Value(native)})
        .dump();
  };
  struct Case {
    const char* what;
    std::string identity;
    uint32_t derivation_version;
    bool reused;
  };
  // The second and third cases carry the same identity and differ only in version, 0 against 3,
  // which isolates that rule. The last differs from the first only in the native flag.
  const std::vector<Case> cases = {
      {"second form", second(true), 3, true},
      {"first form of derivation version 0", first, 0, true},
      {"first form of a later derivation", first, 3, false},
      {"second form of another trainer capability", second(false), 3, false},
  };
  for (const auto& c : cases) {
    json::Value dataset_record = written;
    dataset_record.set("derivation_version", c.derivation_version);
    const std::string text =
        json::Value::array({json::Value(c.identity), std::move(dataset_record)}).pretty();
    write_bytes(dataset / "inputs-dataset.json", text);
    auto again = build(request());
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_EQ(said("已校验并复用训练缓存"), c.reused) << c.what;
    if (c.reused) {
      EXPECT_EQ(again->derivation_version, c.derivation_version) << c.what;
      // A reused old record is not upgraded. It keeps its form, byte for byte, and its own version
      // is what the caller gets back.
      EXPECT_EQ(bytes_of(dataset / "inputs-dataset.json"), text) << c.what;
      EXPECT_EQ(set_aside_records(dataset), 0u) << c.what;
    } else {
      EXPECT_EQ(set_aside_records(dataset), 1u) << c.what;
    }
    // Deletes the records set aside in this case, so the next one counts from zero again.
    for (const auto& e : stdfs::directory_iterator(dataset))
      if (e.path().filename().string().starts_with("inputs-dataset.previous-"))
        stdfs::remove(e.path());
  }
}

TEST_F(InputDataset, InterruptedRebuildLeavesNoRecord) {
  ASSERT_TRUE(build(request()).has_value());
  // A frame that no longer matches its camera stops the rebuild after the record was set aside.
  stdfs::remove(paths.frames / "a.png");
  // The frame is now 9 wide while its camera still says 8. It was removed first because the
  // dataset holds a hard link to the same file.
  write_rgb_png(paths.frames / "a.png", 9, 6);
  auto r = build(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().text(), "Native training image/camera dimensions mismatch");
  EXPECT_FALSE(stdfs::exists(dataset / "inputs-dataset.json"));
  EXPECT_EQ(set_aside_records(dataset), 1u);
}

// A prepared frame the image reader cannot read ends the native build with the plain message
// of what the reader said, never as a broken video.
TEST_F(InputDataset, AnUnreadableFrameEndsTheNativeBuildWithThePlainReaderMessage) {
  write_bytes(paths.frames / "a.png", "not a picture");
  auto r = build(request());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(Error::Kind::Message)) << r.error().display();
  // The text looked for means "invalid video". The reader's failure concerns a still image here
  // and must not be reported in those words.
  EXPECT_EQ(r.error().display().find("视频无效"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(dataset / "inputs-dataset.json"));
}

// The record's identity lists every reference candidate, so the record of a project with tens of
// thousands of frames passes a mebibyte: it is still reused, its identity read, and its manifest
// captured.
TEST_F(InputDataset, ALargeProjectsRecordIsReusedAndRead) {
  // One candidate exists, so a reference can be found; the 60,000 others serve only to make the
  // list long. Each takes about 29 bytes in the record once its quotes are escaped, some 1.7
  // million bytes in all.
  std::vector<std::string> candidates = {"sub/b.jpg"};
  for (int i = 0; i < 60000; ++i) candidates.push_back(fmt::format("missing/frame_{:06}.png", i));
  ASSERT_TRUE(build(request(candidates)).has_value());
  // Makes sure that the record really passes a mebibyte, without which the reads below would prove
  // nothing about large ones.
  ASSERT_GT(stdfs::file_size(dataset / "inputs-dataset.json"), uint64_t{1} << 20);
  ASSERT_TRUE(build(request(candidates)).has_value());
  EXPECT_TRUE(said("已校验并复用训练缓存"));
  auto identity = read_training_dataset_identity(dataset);
  ASSERT_TRUE(identity.has_value()) << identity.error().display();
  EXPECT_TRUE(identity->starts_with(R"(["content-bound-dataset-v1",3,)"));
  auto manifest = capture_training_dataset_cancellable(paths, "attempt", "upstream", token);
  EXPECT_TRUE(manifest.has_value()) << manifest.error().display();
}

TEST_F(InputDataset, NativeFlagComesFromTheTrainerBuild) {
  // The build's own trainer (its digest is in the compiled-in manifest) reads the cameras
  // natively; any other program sends the images through the undistorter, here a missing one.
  DatasetRequest r = request();
  r.trainer = stdfs::path(TZ_BINARY_DIR) / "engines/linux/brush/brush_app";
  r.colmap = tmp / "no-colmap";
  // Unlike build(), this call takes no native flag and works it out from the trainer. Success with
  // a COLMAP path that does not exist shows that no undistorter was needed.
  auto d = input_dataset(r, processes, token, {});
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(inode(dataset / "images/a.png"), inode(paths.frames / "a.png"));
  r.trainer = "/bin/sh";
  EXPECT_FALSE(input_dataset(r, processes, token, {}).has_value());
  // The failed second call had already set aside the record of the first, so no record is left
  // that could be reused by mistake.
  EXPECT_FALSE(stdfs::exists(dataset / "inputs-dataset.json"));
}

TEST_F(InputDataset, Refusals) {
  // A build needs at least one candidate that is an image of the model; there is no fallback to
  // another image.
  auto none = build(request({"nothing.png"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(*none.error().text(), "Missing training reference view");

  write_bytes(dataset / "inputs-dataset.json", R"(["", {}])");
  auto empty = read_training_dataset_identity(dataset);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(*empty.error().text(), "Missing training dataset identity");
  write_bytes(dataset / "inputs-dataset.json", "[");
  EXPECT_TRUE(error_of(read_training_dataset_identity(dataset)).is(Error::Kind::Json));
  auto missing = read_training_dataset_identity(tmp / "none");
  ASSERT_FALSE(missing.has_value());
  // The error is wrapped in context, yet the I/O cause stays reachable through io_error(), so a
  // caller can still tell an absent file from a malformed one.
  EXPECT_TRUE(missing.error().is(Error::Kind::Context));
  EXPECT_NE(missing.error().io_error(), nullptr);

  // Removing a name that does not exist counts as success, so callers need not look first.
  EXPECT_TRUE(unlink_destination(tmp / "never-there").has_value());
  // Comes last because the token belongs to the fixture and stays cancelled for the rest of the
  // test.
  token.cancel();
  EXPECT_TRUE(error_of(build(request())).is_cancelled());
}

TEST_F(InputDataset, NeverWritesThroughAHardLinkToTheUserPhoto) {
  // A stale dataset entry shares its inode with a user's photo; the new dataset must replace
  // the name, not the photo's bytes.
  const stdfs::path photo = tmp / "user/photo.png";
  write_rgb_png(photo, 8, 6);
  const std::string photo_bytes = bytes_of(photo);
  stdfs::create_directories(dataset / "images");
  stdfs::create_hard_link(photo, dataset / "images/a.png");
  // The frame's content has to differ from the photo's. With equal pictures, writing through the
  // link would leave no trace and the test could not fail.
  write_png(paths.frames / "a.png", rgba_image(8, 6, [](auto x, auto) { return x * 30; }));
  ASSERT_TRUE(build(request()).has_value());
  EXPECT_EQ(bytes_of(photo), photo_bytes);
  EXPECT_EQ(bytes_of(dataset / "images/a.png"), bytes_of(paths.frames / "a.png"));
}

// COLMAP's undistorter played by a script that records its argv and lays out the output a test
// prepared: an undistorted model and its images.
class UndistortedDataset : public InputDataset {
 protected:
  stdfs::path prepared = tmp / "prepared";
  stdfs::path argv_log = tmp / "argv.txt";

  void SetUp() override {
    // The base fixture runs first and creates the folders and sub/b.jpg. Its model is then
    // overwritten by the one written below.
    InputDataset::SetUp();
    // a.png now carries alpha (transparent left half) and has a distorting OPENCV camera;
    // sub/b.jpg has a fisheye camera, which only the undistorter can serve.
    stdfs::remove(paths.frames / "a.png");
    write_png(paths.frames / "a.png",
              rgba_image(8, 6, [](uint32_t x, uint32_t) { return x < 4 ? 0 : 255; }));
    sfm::Model m;
    // Model 4 is OPENCV and model 5 OPENCV_FISHEYE. Both images must take the same road, although
    // only the second camera forces it.
    m.cameras = {camera(1, 4, 8, 6, {4, 4, 4, 3, 0, 0, 0, 0}),
                 camera(2, 5, 10, 6, {5, 5, 5, 3, 0, 0, 0, 0})};
    m.images = {model_image(1, 1, "a.png", {1}), model_image(2, 2, "sub/b.jpg", {1})};
    // Point 2 has no observations and is left out of the prepared model below, so the test can
    // check that source points survive even if the undistorter drops them.
    m.points = {point(1, {{1, 0}, {2, 0}}), point(2, {})};
    write_model(m);

    sfm::Model u = m;
    // Camera 1 keeps its focal length of 4, but its principal point moves from x = 4 to x = 6.5.
    // Undistorted column x therefore shows source column x - 2.5, which gives the alpha test its
    // numbers.
    u.cameras = {pinhole(1, 8, 6, 4, 6.5, 3), pinhole(2, 10, 6, 5, 5, 3)};
    u.points = {point(1, {{1, 0}, {2, 0}})};
    ASSERT_TRUE(u.write(prepared / "sparse").has_value());
    write_rgb_png(prepared / "images/a.png", 8, 6);
    write_jpeg(prepared / "images/sub/b.jpg", 10, 6);

    const stdfs::path script = tmp / "colmap";
    // The script logs one argument per line, walks through them to find the value after
    // --output_path, and copies the prepared tree there. The stream is a temporary, so the file is
    // closed before anything runs it; Linux refuses to run a file still open for writing.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << argv_log.string() << "'\n"
                          << "while [ $# -gt 0 ]; do [ \"$1\" = --output_path ] && out=$2; "
                             "shift; done\n"
                          << "cp -R '" << prepared.string() << "/.' \"$out\"\n";
    stdfs::permissions(script, stdfs::perms::owner_all);
  }

  DatasetRequest undistort_request() {
    DatasetRequest r = request();
    r.colmap = tmp / "colmap";
    return r;
  }
};

TEST_F(UndistortedDataset, UndistortsEveryPerspectiveImageAndRestoresAlpha) {
  // The native flag is true, yet the undistorter runs: one fisheye camera sends the whole dataset,
  // a.png included, down this road.
  auto d = build(undistort_request(), true);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  std::vector<std::string> argv;
  std::ifstream in(argv_log);
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  // The input is a model in the work folder, not the sparse folder itself. A maximum size of -1
  // sets no limit, so the images are not shrunk to a fixed size.
  const std::vector<std::string> expected = {"image_undistorter",
                                             "--image_path",
                                             paths.frames.string(),
                                             "--input_path",
                                             (paths.work / "ordinary-training-model").string(),
                                             "--output_path",
                                             (paths.work / "undistorted-training").string(),
                                             "--output_type",
                                             "COLMAP",
                                             "--copy_policy",
                                             "copy",
                                             "--max_image_size",
                                             "-1",
                                             "--max_scale",
                                             "1"};
  EXPECT_EQ(argv, expected);

  // The alpha of a.png resampled into the undistorted copy: columns 0 to 2 lie in the
  // undistorter's border, column 6 straddles the source's edge of transparency.
  const image::Image out = decode_rgba(dataset / "images/a.png");
  // Column 6 maps to source column 3.5, halfway between alpha 0 in column 3 and 255 in column 4:
  // 127.5, rounded to 128. Column 7 maps to 4.5, where both neighbours are 255.
  const std::vector<uint16_t> alpha = {0, 0, 0, 0, 0, 0, 128, 255};
  for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out.sample(x, 2, 3), alpha[x]) << x;
  // The JPEG without alpha is the undistorter's file, byte for byte, in a file of its own.
  EXPECT_EQ(bytes_of(dataset / "images/sub/b.jpg"), bytes_of(prepared / "images/sub/b.jpg"));
  // A separate inode means that later changes in the work folder cannot reach the dataset.
  EXPECT_NE(inode(dataset / "images/sub/b.jpg"), inode(prepared / "images/sub/b.jpg"));

  auto model = sfm::read_model(dataset / "sparse/0");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->cameras[0].model_id, 1);
  // Two points although the undistorter returned one. The second comes from the source model and
  // has an empty track.
  ASSERT_EQ(model->points.size(), 2u);  // every source point, tracks from the undistorter
  EXPECT_EQ(model->points[0].track.size(), 2u);
  EXPECT_TRUE(model->points[1].track.empty());
  EXPECT_EQ(d->max_edge, 10u);
}

TEST_F(UndistortedDataset, TheRunnersDatasetStepObservesTheUndistorter) {
  // No trainer here, so the images go through the undistorter; the runner's observer announces
  // its process at trainingSplats, as COLMAP.
  std::vector<PipelineEvent> seen;
  // The runner may report events from another thread, so the callback and the check at the end
  // take the same lock.
  std::mutex mutex;
  PipelineRunner runner(engines::EnginePaths{tmp.path(), "/usr/bin/ffmpeg", "/usr/bin/ffprobe",
                                             tmp / "colmap", tmp / "no-trainer"},
                        [&](PipelineEvent e) {
                          std::lock_guard lock(mutex);
                          seen.push_back(std::move(e));
                        });
  auto d = input_dataset(runner, sparse, {}, {"a.png"}, paths, presets::Quality::Balanced);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  std::lock_guard lock(mutex);
  const bool started = std::any_of(seen.begin(), seen.end(), [](const PipelineEvent& e) {
    // The stage and the engine must match as well as the text, which means "process started ·
    // PID". Another process or another stage would not satisfy the check.
    return e.stage == PipelineStage::TrainingSplats && e.engine == PipelineEngine::Colmap &&
           e.message.starts_with("进程已启动 · PID");
  });
  EXPECT_TRUE(started);
}

TEST_F(UndistortedDataset, UndistorterFailureEndsTheBuildAndItsRunIsObserved) {
  DatasetRequest r = undistort_request();
  // Overwriting keeps the file's permissions, so the new script is still executable. It prints one
  // line to stderr and exits with 3.
  std::ofstream(tmp / "colmap") << "#!/bin/sh\necho broken >&2\nexit 3\n";
  // The run's observer sees the undistorter start, open its log, print and end: what the run's
  // execution log and a failure report are made of.
  struct Seen {
    std::mutex mutex;
    bool started = false;
    std::optional<stdfs::path> log;
    std::vector<std::string> lines;
    // Empty until the log closes, so "never closed" can be told from "closed after a failure". The
    // last check needs a set value of false.
    std::optional<bool> closed_success;
  };
  // Shared between the test and the observer, so an update that arrives late still finds a living
  // object.
  auto seen = std::make_shared<Seen>();
  r.undistortion_observer = [seen](const process::ProcessUpdate& u) {
    std::lock_guard lock(seen->mutex);
    if (std::holds_alternative<process::ProcessUpdate::Started>(u.event)) seen->started = true;
    if (auto* o = std::get_if<process::ProcessUpdate::LogOpened>(&u.event)) seen->log = o->path;
    if (auto* o = std::get_if<process::ProcessUpdate::Output>(&u.event))
      seen->lines.push_back(o->line);
    if (auto* c = std::get_if<process::ProcessUpdate::LogClosed>(&u.event))
      seen->closed_success = c->success;
  };
  auto d = build(r, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(stdfs::exists(dataset / "inputs-dataset.json"));
  // The log outlives the failed build; without it a failure report would have nothing to quote.
  EXPECT_TRUE(stdfs::exists(paths.logs / "undistort.log"));
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->started);
  EXPECT_EQ(seen->log, paths.logs / "undistort.log");
  EXPECT_EQ(seen->lines, std::vector<std::string>{"broken"});
  EXPECT_EQ(seen->closed_success, false);
}

}  // namespace
}  // namespace tz::pipeline

namespace tz::pipeline {
namespace {

// Two equirectangular frames (64 × 32, cut into six 16-pixel faces each) beside the two
// perspective images of the base fixture.
class PanoramaDataset : public InputDataset {
 protected:
  void SetUp() override {
    InputDataset::SetUp();
    // At 64 × 32 each face is 16 pixels wide, a quarter of the panorama's width for a quarter
    // turn.
    write_rgb_png(paths.frames / "pano/p0.png", 64, 32);
    write_rgb_png(paths.frames / "pano/p1.png", 64, 32);
  }
  void write_panorama_model(bool with_perspective) {
    sfm::Model m;
    if (with_perspective) {
      // The ids leave gaps on purpose of the id tests: camera 7 and image 9 are the highest, so
      // new ids must follow the highest one and not the count.
      m.cameras = {pinhole(1, 8, 6, 4, 4, 3), camera(7, 4, 10, 6, {5, 5, 5, 3, 0.01, 0, 0, 0})};
      m.images = {model_image(1, 1, "a.png", {1}), model_image(9, 7, "sub/b.jpg", {1})};
    }
    // One camera serves both panoramas, and its two parameters repeat the image size.
    m.cameras.push_back(camera(3, 17, 64, 32, {64, 32}));
    m.images.push_back(model_image(4, 3, "pano/p0.png", {1}));
    m.images.push_back(model_image(5, 3, "pano/p1.png"));
    std::vector<sfm::TrackElement> track = {{4, 0}};
    // Puts the perspective observations before the panorama's, so the track reads image 1, image
    // 9, image 4. Without them, the point is seen by a panorama alone.
    if (with_perspective) track.insert(track.begin(), {{1, 0}, {9, 0}});
    m.points = {point(1, track)};
    write_model(m);
  }
  DatasetRequest panorama_request(std::vector<std::string> candidates) {
    DatasetRequest r = request(std::move(candidates));
    // Each panorama needs a record whose prepared_name equals its name in the model. A build
    // without these records is refused.
    for (uint64_t i = 0; i < 2; ++i) {
      media::PanoramaFrameRecord rec;
      rec.prepared_name = fmt::format("pano/p{}.png", i);
      rec.batch_id = "batch";
      rec.source_name = fmt::format("p{}.png", i);
      rec.source_sha256 = std::string(64, 'a');
      rec.source_index = i;
      r.panorama_frames.push_back(rec);
    }
    return r;
  }
};

// One reporter the build opened and what it was told.
struct Opened {
  DatasetActivityKind kind;
  std::string substage;
  std::string label;
  std::optional<uint64_t> total;
  uint64_t done = 0;
  bool touched = false;
  bool finished = false;
  // Lets a test compare whole lists at once, so the order of the reporters counts as well as their
  // fields.
  bool operator==(const Opened&) const = default;
};

struct Reporters {
  std::mutex mutex;
  std::vector<Opened> opened;
  DatasetActivityOpener opener() {
    return [this](DatasetActivityKind kind, std::string_view substage, std::string_view label,
                  std::optional<uint64_t> total) {
      std::lock_guard lock(mutex);
      // The callbacks keep this index instead of a reference, because a later push_back can move
      // the elements. They also hold this, so the Reporters object has to outlive the build.
      const size_t i = opened.size();
      opened.push_back({kind, std::string(substage), std::string(label), total});
      return DatasetActivity{[this, i](uint64_t done, uint64_t) {
                               std::lock_guard l(mutex);
                               opened[i].done = done;
                             },
                             [this, i] {
                               std::lock_guard l(mutex);
                               opened[i].touched = true;
                             },
                             [this, i] {
                               std::lock_guard l(mutex);
                               opened[i].finished = true;
                             }};
    };
  }
};

TEST_F(PanoramaDataset, PanoramasOnlyBecomeTwelveFaceImages) {
  write_panorama_model(false);
  Reporters reporters;
  DatasetRequest r = panorama_request({"pano/p1.png"});
  r.open_activity = reporters.opener();
  auto d = build(r);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  // The check of the two panoramas, their copies, the face cache and the face copies each have
  // their reporter, counted to the end and finished.
  using K = DatasetActivityKind;
  const std::string preparing = "正在准备训练图片";
  // Two panoramas are checked and copied, then two times six faces. The face cache has no total
  // and never counts; it only signals that it is alive, hence 0 done and touched.
  EXPECT_EQ(
      reporters.opened,
      (std::vector<Opened>{
          {K::Operation, "trainingValidation", "正在校验训练图片和相机数据", 2, 2, false, true},
          {K::Step, "trainingPreparation", preparing, 2, 2, false, true},
          {K::Observed, "panoramaTrainingPreparation", preparing, std::nullopt, 0, true, true},
          {K::Step, "trainingPreparation", preparing, 12, 12, false, true}}));
  EXPECT_TRUE(d->has_erp);
  // The candidate pano/p1.png is the second panorama, index 1, and the front face of that frame
  // takes its place as reference.
  EXPECT_EQ(d->reference, "erp/frame_0000000001/front.png");
  EXPECT_EQ(d->max_edge, 16u);
  auto model = sfm::read_model(dataset / "sparse/0");
  ASSERT_TRUE(model.has_value()) << model.error().display();
  ASSERT_EQ(model->images.size(), 12u);
  EXPECT_EQ(model->cameras.front().id, 1u);
  for (size_t i = 0; i < model->images.size(); ++i) {
    const auto& img = model->images[i];
    // Without perspective images the faces are numbered from 1 to 12 in the order they are stored.
    EXPECT_EQ(img.id, i + 1);
    EXPECT_TRUE(img.name.starts_with("erp/frame_")) << img.name;
    EXPECT_TRUE(stdfs::is_regular_file(dataset / "images" / img.name)) << img.name;
  }
  // The only observation was made in a panorama, whose pixel positions do not fit the faces. The
  // point itself stays, with an empty track.
  for (const auto& p : model->points) EXPECT_TRUE(p.track.empty());
  // The sequential copies the cache was fed, and a reuse on the next call.
  EXPECT_TRUE(stdfs::is_regular_file(paths.work / "sphere-training-images/input_0000000000.png"));
  // The second request has no reporters and is still recognised as the same dataset: they are not
  // part of the identity.
  ASSERT_TRUE(build(panorama_request({"pano/p1.png"})).has_value());
  EXPECT_TRUE(said("已校验并复用训练缓存"));
}

TEST_F(PanoramaDataset, FaceIdsFollowThePerspectiveOnes) {
  write_panorama_model(true);
  auto d = build(panorama_request({"pano/p0.png"}));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->reference, "erp/frame_0000000000/front.png");
  auto model = sfm::read_model(dataset / "sparse/0");
  ASSERT_TRUE(model.has_value());
  // The two perspective images come first and keep their ids, followed by the twelve faces.
  ASSERT_EQ(model->images.size(), 2u + 12u);
  EXPECT_EQ(model->cameras[2].id, 8u);           // after camera 7
  EXPECT_EQ(model->images[2].id, 10u);           // after image 9
  // The source track had three entries; the one from panorama image 4 is gone.
  EXPECT_EQ(model->points[0].track.size(), 2u);  // the perspective observations only

  // Without records for the panoramas the cache refuses, and the build with it.
  EXPECT_FALSE(build(request({"a.png"})).has_value());
}

}  // namespace
}  // namespace tz::pipeline

namespace tz::pipeline {
namespace {

// The undistorter road against the stand-in COLMAP in its real mode (Debian's COLMAP 3.8 does the
// undistortion): a distorted RGBA frame and a JPEG frame.
class RealUndistorter : public InputDataset {
 protected:
  // Optional, so that the variable is set only after the skip check has passed, and held by the
  // fixture so that it lasts for the whole test.
  std::optional<engines::testing::EnvVar> mode;

  void SetUp() override {
    // A skip in SetUp also skips the test body. It comes before the base fixture, so no files are
    // written for nothing.
    if (::access("/usr/bin/colmap", X_OK) != 0) GTEST_SKIP() << "Debian's colmap is not installed";
    InputDataset::SetUp();
    mode.emplace("TZ_STANDIN_COLMAP_MODE", "real");
    stdfs::remove(paths.frames / "a.png");
    write_png(paths.frames / "a.png",
              rgba_image(64, 48, [](uint32_t x, uint32_t) { return x < 32 ? 0 : 255; }));
    stdfs::remove(paths.frames / "sub/b.jpg");
    write_jpeg(paths.frames / "sub/b.jpg", 64, 48);
    sfm::Model m;
    // Camera 1 is OPENCV with k1 = -0.2 and k2 = 0.05, camera 2 SIMPLE_RADIAL with f, cx, cy and k
    // = 0.1. Both have real distortion, so the undistorter has work to do.
    m.cameras = {camera(1, 4, 64, 48, {60, 60, 32, 24, -0.2, 0.05, 0, 0}),
                 camera(2, 2, 64, 48, {60, 32, 24, 0.1})};
    m.images = {model_image(1, 1, "a.png", {1}), model_image(2, 2, "sub/b.jpg", {1})};
    // Moves the second image one unit along x, so the two views do not share one position.
    m.images[1].tvec = {1, 0, 0};
    m.points = {point(1, {{1, 0}, {2, 0}})};
    // An observation holds x, y and the id of its point. These replace the first one in each
    // image, which the track refers to by index 0.
    m.images[0].observations[0] = {30, 20, uint64_t{1}};
    m.images[1].observations[0] = {34, 22, uint64_t{1}};
    write_model(m);
  }
};

TEST_F(RealUndistorter, WritesPinholeImagesWithTheSourceAlpha) {
  DatasetRequest r = request({"a.png"});
  r.colmap = stdfs::path(TZ_BINARY_DIR) / "tools/engines/bin/colmap";
  auto d = build(r, false);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  auto model = sfm::read_model(dataset / "sparse/0");
  ASSERT_TRUE(model.has_value()) << model.error().display();
  ASSERT_EQ(model->images.size(), 2u);
  for (const auto& c : model->cameras) EXPECT_EQ(c.model_id, 1) << c.id;  // PINHOLE
  // Looked up by name, and its camera by id, because the order in which COLMAP writes them is not
  // relied on.
  const auto img = std::find_if(model->images.begin(), model->images.end(),
                                [](const auto& i) { return i.name == "a.png"; });
  ASSERT_NE(img, model->images.end());
  const auto cam = std::find_if(model->cameras.begin(), model->cameras.end(),
                                [&](const auto& c) { return c.id == img->camera_id; });
  ASSERT_NE(cam, model->cameras.end());
  // a.png: a PNG of the undistorted camera's size whose alpha is the source's resampled, clear on
  // the left, opaque on the right.
  const image::Image a = decode_rgba(dataset / "images/a.png");
  // The size is compared with the camera's and not with 64 × 48, since undistortion may change it.
  ASSERT_EQ(a.width, cam->width);
  ASSERT_EQ(a.height, cam->height);
  // Two pixels in from each side at half height, far from the edge of transparency in the middle,
  // so resampling cannot blur these values.
  EXPECT_EQ(a.sample(2, a.height / 2, 3), 0);
  EXPECT_EQ(a.sample(a.width - 3, a.height / 2, 3), 255);
  // Bytes 1 to 3 of the PNG signature. The file has to be a real PNG, because a JPEG could not
  // carry the alpha.
  EXPECT_EQ(bytes_of(dataset / "images/a.png").substr(1, 3), "PNG");
  EXPECT_EQ(model->points.size(), 1u);
}

}  // namespace
}  // namespace tz::pipeline
