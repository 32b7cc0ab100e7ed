/*
 * Follows a panorama from pixels to a finished training cache: six cube faces are rendered from an
 * equirectangular image, directly or through a prebuilt table, poses are read from images.bin or
 * images.txt, and both come together in the cache build. The first tests use in-memory images and
 * hand-made pose files. The TrainingCache fixture writes two frames with a matching model and
 * records, runs the build on them, and tells from the progress reports whether a frame was
 * rendered again or reused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/records/json.h"
#include "core/result_checks.h"
#include "media/panorama/cache.h"
#include "media/panorama/frames/faces.h"
#include "media/panorama/identity.h"
#include "media/panorama/pano_support.h"
#include "sfm/model/colmap_model.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Reads channels 0 to 3 without looking at the layout, so the image must have four channels.
std::array<uint8_t, 4> pixel(const image::Image& img, uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(img.sample(x, y, 0)), static_cast<uint8_t>(img.sample(x, y, 1)),
          static_cast<uint8_t>(img.sample(x, y, 2)), static_cast<uint8_t>(img.sample(x, y, 3))};
}

TEST(RenderFace, CubeColoursLandOnTheirFaces) {
  const image::Image erp = testing::cube_colour_erp(512, 256);
  // The colours are compared by index, so their order has to follow kFaces.
  const std::array<std::array<uint8_t, 4>, 6> expected = {{{255, 0, 0, 255},
                                                           {0, 255, 0, 255},
                                                           {0, 0, 255, 255},
                                                           {255, 255, 0, 255},
                                                           {255, 0, 255, 255},
                                                           {0, 255, 255, 255}}};
  CancellationToken token;
  const uint32_t s = 64;
  auto all = render_faces(erp, s, token, 3);
  ASSERT_TRUE(all);
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(kFaces[k].name);
    auto face = render_face(erp, kFaces[k].rotation, s, token);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->width, s);
    EXPECT_EQ((*all)[k], *face);  // the threaded renderer gives the same pixels
    // With s = 64 the loops run from 6 to 57, clear of the overlap at the border. That overlap is
    // about one pixel wide: 45° falls 32 / tan 46° ≈ 30.9 pixels from the middle, while the centre
    // of column 0 lies 31.5 away.
    for (uint32_t y = s / 10; y < s - s / 10; ++y)
      for (uint32_t x = s / 10; x < s - s / 10; ++x)
        ASSERT_EQ(pixel(*face, x, y), expected[k]) << x << "," << y;
    // The 92° view reaches a little into the neighbouring faces.
    EXPECT_NE(pixel(*face, 0, s / 2), expected[k]);
  }
}

TEST(RenderFace, SeamPoleAndEdgeCases) {
  // Red differs across the left and right edges, 0 in column 0 and 200 in column 7, and green
  // marks the top row with 90 against 10 below. Each channel thus tests one border of the image.
  image::Image erp = image::Image::blank(8, 4, image::PixelLayout::Rgba8);
  for (uint32_t y = 0; y < 4; ++y) {
    erp.set_sample(7, y, 0, 200);
    erp.set_sample(0, y, 0, 0);
    for (uint32_t x = 0; x < 8; ++x) erp.set_sample(x, y, 1, y == 0 ? 90 : 10);
  }
  CancellationToken token;
  // A face of one pixel samples just its centre direction, which puts the back face exactly on the
  // seam between the last and first columns and the up face exactly on the pole.
  auto back = render_face(erp, kFaces[1].rotation, 1, token).value();
  EXPECT_EQ(back.sample(0, 0, 0), 100);  // half of column 7 and half of column 0
  auto up = render_face(erp, kFaces[4].rotation, 1, token).value();
  EXPECT_EQ(up.sample(0, 0, 1), 90);  // above the centre of row 0: clamped to it

  CancellationToken cancelled;
  cancelled.cancel();
  // Size 0 has nothing to render and gives an empty image even with a cancelled token; size 4
  // reports the cancellation.
  EXPECT_EQ(render_face(erp, kFaces[0].rotation, 0, cancelled).value().data.size(), 0u);
  EXPECT_TRUE(error_of(render_face(erp, kFaces[0].rotation, 4, cancelled)).is_cancelled());
  EXPECT_TRUE(error_of(render_faces(erp, 4, cancelled)).is_cancelled());
}

// A table of one geometry gives exactly the directly computed faces, frame after frame, and
// serves no other geometry.
TEST(FaceRemap, SameFacesAsDirectRenderingForItsGeometryOnly) {
  CancellationToken token;
  uint32_t seed = 7;
  // The seed is captured by reference, so successive calls give different pictures, yet the fixed
  // start value repeats the same sequence in every run. The multiplication wraps in unsigned
  // arithmetic, and the top eight bits become the sample, alpha included.
  auto noise = [&](uint32_t w, uint32_t h) {
    image::Image img = image::Image::blank(w, h, image::PixelLayout::Rgba8);
    for (auto& b : img.data) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    return img;
  };
  struct Case {
    uint32_t w, h, s;
  };
  // Besides regular 2:1 sizes, 37x11 has odd sides and another ratio, and 8x4 with a one-pixel
  // face is the smallest case.
  for (const Case c : {Case{64, 32, 16}, Case{200, 100, 50}, Case{37, 11, 9}, Case{8, 4, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " face " << c.s);
    auto remap = FaceRemap::build({c.w, c.h, c.s}, token, 2);
    ASSERT_TRUE(remap);
    // Declared outside the frame loop so that frame 1 is written over the buffers of frame 0;
    // pixels left from frame 0 would then show up as a difference. It is new for each case, since
    // the face size changes.
    std::array<image::Image, 6> reused;  // the frames of a video share their face buffers
    for (int frame = 0; frame < 2; ++frame) {
      const image::Image erp = noise(c.w, c.h);
      // Rendering without the table is the reference for both table-based calls. The last argument
      // differs between the three calls, 1, 3 and 2, and must not affect the pixels.
      auto direct = render_faces(erp, c.s, token, 1);
      auto tabled = render_faces(erp, *remap, token, 3);
      ASSERT_TRUE(direct && tabled);
      ASSERT_TRUE(render_faces_into(erp, *remap, reused, token, 2));
      for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ((*tabled)[k], (*direct)[k]) << kFaces[k].name;
        EXPECT_EQ(reused[k], (*direct)[k]) << kFaces[k].name;
      }
    }
    // One extra column or row is enough for refusal, because the table was built for exactly c.w
    // by c.h.
    EXPECT_FALSE(render_faces(noise(c.w + 1, c.h), *remap, token));
    EXPECT_FALSE(render_faces(noise(c.w, c.h + 1), *remap, token));
  }
  // Refused in turn: a zero face size, a zero width, a fourth value of 90.0, and faces of 16384
  // pixels a side, six of which hold about 1.6 billion pixels.
  EXPECT_FALSE(FaceRemap::build({64, 32, 0}, token));
  EXPECT_FALSE(FaceRemap::build({0, 32, 16}, token));
  EXPECT_FALSE(FaceRemap::build({64, 32, 16, 90.0}, token));
  EXPECT_FALSE(FaceRemap::build({1u << 16, 1u << 15, 1u << 14}, token));  // above the size cap
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(error_of(FaceRemap::build({64, 32, 16}, cancelled)).is_cancelled());
  auto remap = FaceRemap::build({64, 32, 16}, token).value();
  EXPECT_TRUE(error_of(render_faces(noise(64, 32), remap, cancelled)).is_cancelled());
}

TEST(Rotations, QuaternionProductAndCentre) {
  // The scalar part comes first, so {1, 0, 0, 0} is no rotation and {0, 0, 1, 0} is a half turn
  // about the y axis.
  EXPECT_EQ(quaternion(kFaces[0].rotation), (Quat{1, 0, 0, 0}));
  EXPECT_EQ(quaternion(kFaces[1].rotation), (Quat{0, 0, 1, 0}));
  for (const auto& f : kFaces) {
    Mat3 back = rotation(quaternion(f.rotation));
    for (size_t r = 0; r < 3; ++r)
      for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(back[r][c], f.rotation[r][c], 1e-12) << f.name;
  }
  // For a world-to-camera pose the camera centre is -Rᵀt. The product below gives Rᵀt, and the
  // minus sign is applied in the comparison loop.
  PosedImage p;
  p.rotation = quaternion(kFaces[3].rotation);
  p.translation = {1, 2, 3};
  Vec3 c = center(p);
  Vec3 expected = mul(kFaces[2].rotation, {1, 2, 3});  // Rᵀ of "right" is "left"
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(c[i], -expected[i], 1e-12);
  // The divisor is 2·tan 46°, which fits the 92° view, so a 64-pixel face has a focal length of
  // about 30.9.
  EXPECT_DOUBLE_EQ(focal(2071060627), 2071060627 / 2.071060627581139);
}

// images.bin by hand, so that damaged files can be written too.
std::string image_record(uint32_t id, Quat q, std::string_view name, uint64_t observations = 0,
                         uint32_t camera = 1) {
  // Values are appended as raw bytes without padding: id 4, quaternion 32, translation 24 and
  // camera 4 make 64 bytes, followed by the name with its terminating zero, the 8-byte observation
  // count and 24 bytes per observation.
  std::string b;
  auto put = [&b](const auto& v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(id);
  for (double c : q) put(c);
  for (double c : {0.5, -1.0, 2.0}) put(c);
  put(camera);
  b += name;
  b += '\0';
  put(observations);
  b += std::string(observations * 24, '\0');
  return b;
}
// The default count stands for the real number of records. Another value lets the header claim
// more than follows, such as 1000001 poses with no data at all.
std::string images_bin(const std::vector<std::string>& records, uint64_t count = UINT64_MAX) {
  uint64_t n = count == UINT64_MAX ? records.size() : count;
  std::string b(reinterpret_cast<const char*>(&n), 8);
  for (const auto& r : records) b += r;
  return b;
}

TEST(ReadPoses, BinaryAndTextForms) {
  TempDir dir;
  const Quat unit{1, 0, 0, 0};
  // The three observations of the first record must be skipped correctly for the second to be
  // found. The result is ordered by name, not by id or file position: "frame_10.jpg" precedes
  // "frame_2.jpg" because '1' sorts before '2'.
  testing::write_bytes(
      dir.path() / "images.bin",
      images_bin({image_record(7, unit, "frame_2.jpg", 3), image_record(8, unit, "frame_10.jpg")}));
  auto poses = read_poses(dir.path()).value();
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].name, "frame_10.jpg");
  EXPECT_EQ(poses[1].image_id, 7u);
  EXPECT_DOUBLE_EQ(poses[1].translation[1], -1.0);

  struct Bad {
    std::string bytes, message;
  };
  // Each entry has one defect and its exact message. The last record is cut at 80 bytes: 64 fixed,
  // 6 for "a.jpg" and its zero, 8 for the count, so the data stops 2 bytes into the observations.
  const std::vector<Bad> bad = {
      {images_bin({image_record(1, {2, 0, 0, 0}, "a.jpg")}), "Invalid panorama pose"},
      {images_bin({image_record(1, unit, "sub/frame.jpg")}), "Invalid panorama image path"},
      {images_bin({image_record(1, unit, "..")}), "Invalid panorama image path"},
      {images_bin({image_record(1, unit, "\xff.jpg")}), "Non UTF-8 image name"},
      {images_bin({image_record(1, unit, std::string(4097, 'n'))}), "Invalid image name"},
      {images_bin({}, 1000001), "Too many panorama poses"},
      {images_bin({image_record(1, unit, "a.jpg", 4).substr(0, 80)}), "Truncated images.bin"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.message);
    testing::write_bytes(dir.path() / "images.bin", b.bytes);
    auto r = read_poses(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), b.message);
  }
  // A name of 4096 bytes is still accepted, one less than the length refused above.
  testing::write_bytes(dir.path() / "images.bin",
                       images_bin({image_record(1, unit, std::string(4096, 'n'))}));
  EXPECT_TRUE(read_poses(dir.path()));
  // A count of 2 is below the pose limit, so the failure comes from the records that do not
  // follow.
  testing::write_bytes(dir.path() / "images.bin", images_bin({}, 2));
  EXPECT_TRUE(error_of(read_poses(dir.path())).is(Error::Kind::Io));

  stdfs::remove(dir.path() / "images.bin");
  EXPECT_TRUE(error_of(read_poses(dir.path())).is(Error::Kind::Io));
  // A pose line holds id, quaternion, translation, camera and name, and the line after it holds
  // the observations. A comment may stand between the two. The empty line after a.jpg counts as an
  // empty observation list, while the one before the first pose is skipped. The run of spaces
  // inside a name shrinks to one.
  testing::write_bytes(dir.path() / "images.txt",
                       "# comment\n\n3 2 0 0 0 1 2 3 5 frame   01.jpg\n# c\n1 2 -1\n"
                       "1 1 0 0 0 0 0 0 1 a.jpg\n\n");
  poses = read_poses(dir.path()).value();
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].name, "a.jpg");
  EXPECT_EQ(poses[1].name, "frame 01.jpg");
  EXPECT_EQ(poses[1].rotation[0], 2.0);  // text quaternions are taken as written
  EXPECT_EQ(poses[1].camera_id, 5u);

  // The first line has nine fields because the camera id is left out. 4294967296 is 2^32, one more
  // than a 32-bit id can hold.
  const std::vector<std::pair<std::string, std::string>> text_bad = {
      {"1 1 0 0 0 0 0 0 a.jpg\n", "Invalid COLMAP image pose"},
      {"1 x 0 0 0 0 0 0 1 a.jpg\n", "Invalid COLMAP pose"},
      {"1 inf 0 0 0 0 0 0 1 a.jpg\n", "Non-finite COLMAP pose"},
      {"-1 1 0 0 0 0 0 0 1 a.jpg\n", "Invalid image id"},
      {"1 1 0 0 0 0 0 0 4294967296 a.jpg\n", "Invalid camera id"},
      {"1 1 0 0 0 0 0 0 1 a\\b.jpg\n", "Invalid panorama image path"},
  };
  for (const auto& [text, message] : text_bad) {
    SCOPED_TRACE(message);
    auto r = parse_poses_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), message);
  }
}

class TrainingCache : public ::testing::Test {
 protected:
  void SetUp() override {
    images = dir.path() / "images";
    model = dir.path() / "model";
    cache = dir.path() / "cache";
    stdfs::create_directories(images);
    testing::write_png(images / "frame_a.png", testing::cube_colour_erp(256, 128));
    image::Image b = testing::cube_colour_erp(256, 128);
    // A single changed sample keeps the two frames from being identical files.
    b.set_sample(1, 1, 0, 3);
    testing::write_png(images / "frame_b.png", b);
    write_model(256, 128, {256, 128});
    records = {record("frame_a.png", 0.0), record("frame_b.png", std::nullopt)};
  }
  // Replaces the model in the same directory, so a test can call it again to swap the camera. The
  // ASSERT at the end leaves only this helper; the calling test runs on after a failure.
  void write_model(uint64_t w, uint64_t h, std::vector<double> params, int32_t model_id = 17) {
    sfm::Model m;
    m.cameras.push_back(
        {1, model_id, model_id == 17 ? "EQUIRECTANGULAR" : "PINHOLE", w, h, params});
    sfm::ModelImage a;
    a.id = 11;
    a.camera_id = 1;
    a.name = "frame_a.png";
    a.tvec = {1, 2, 3};
    sfm::ModelImage b = a;
    b.id = 12;
    b.name = "frame_b.png";
    b.qvec = quaternion(kFaces[3].rotation);
    m.images = {a, b};
    sfm::Point p;
    p.id = 5;
    p.xyz = {1, 2, 3};
    p.rgb = {9, 8, 7};
    // The track names both source images by id, and the copy in m.points shares it. This gives the
    // build tracks that it has to drop.
    p.track = {{11, 0}, {12, 0}};
    m.points = {p, p};
    m.points[1].id = 6;
    ASSERT_TRUE(m.write(model));
  }
  // Without a timestamp the record has no pts either, whereas source_index is set in both cases.
  static PanoramaFrameRecord record(std::string name, std::optional<double> t) {
    PanoramaFrameRecord r;
    r.prepared_name = std::move(name);
    r.batch_id = "batch-1";
    r.source_name = "src-" + r.prepared_name;
    r.source_sha256 = std::string(64, 'a');
    r.source_index = 4;
    r.timestamp_seconds = t;
    if (t) r.pts = 1001;
    return r;
  }
  // Old reports are cleared first, so reused() describes the latest build alone.
  Result<stdfs::path> build(presets::Quality q = presets::Quality::Fast) {
    reports.clear();
    return prepare_reshoot_training_cache_for_policy(
        images, model, cache, records, q, token,
        [this](const TrainingCacheProgress& p) { reports.push_back(p); });
  }
  // Gives one entry per frame in report order. A reused frame sends a report marked as such; for a
  // rendered one, done reaching a multiple of 6 marks its last face. Heartbeats are left out
  // because they can repeat a count. Two rendered frames thus give false at done = 6 and at 12.
  std::vector<bool> reused() const {
    std::vector<bool> out;
    for (const auto& r : reports)
      if (r.reused)
        out.push_back(true);
      else if (!r.heartbeat && r.done % 6 == 0)
        out.push_back(false);
    return out;
  }

  TempDir dir;
  stdfs::path images, model, cache;
  std::vector<PanoramaFrameRecord> records;
  CancellationToken token;
  std::vector<TrainingCacheProgress> reports;
};

TEST_F(TrainingCache, BuildsFacesModelAndManifest) {
  auto r = build();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, cache);
  EXPECT_EQ(reused(), (std::vector<bool>{false, false}));
  // Thirteen reports fit one for each of the 12 faces and a closing heartbeat.
  EXPECT_EQ(reports.size(), 13u);
  EXPECT_TRUE(reports.back().heartbeat);
  // The panorama is 256 wide and a quarter of that is 64, under the limit for Fast, so the faces
  // are 64 pixels wide.
  auto front = image::decode_file(cache / "images" / "frame_0000000000" / "front.png").value();
  EXPECT_EQ(front.image.width, 64u);
  EXPECT_EQ(front.image.layout, image::PixelLayout::Rgba8);
  EXPECT_EQ(pixel(front.image, 32, 32), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  // The marker in the frame's folder ties the faces to the source fingerprint and the face size.
  EXPECT_EQ(testing::read_bytes(cache / "images" / "frame_0000000001" / "complete"),
            frame_signature(panorama::fingerprint(images / "frame_b.png").value(), 64));
  EXPECT_EQ(testing::read_bytes(cache / "signature.json"), R"([1,"fast",2])");

  auto manifest = json::parse(testing::read_bytes(cache / "manifest.json")).value();
  EXPECT_EQ(manifest.find("reference_image")->as_string(), "frame_0000000000/front.png");
  EXPECT_EQ(manifest.find("recipeVersion")->as_uint(), 2u);
  const auto& faces = manifest.find("faces")->items();
  // Faces are listed frame by frame, six each in kFaces order, with ids counted from 1: entry 3 is
  // the right face of frame_a with id 4, and entry 6 is the first face of frame_b.
  ASSERT_EQ(faces.size(), 12u);
  EXPECT_EQ(faces[0].members().front().key, "batch_id");
  EXPECT_EQ(faces[3].find("image_id")->as_uint(), 4u);
  EXPECT_EQ(faces[3].find("face")->as_string(), "right");
  // Both records have source_index 4, but it appears only for frame_b, which has no timestamp to
  // identify it.
  EXPECT_TRUE(faces[0].find("source_image_index")->is_null());
  EXPECT_EQ(faces[6].find("source_image_index")->as_uint(), 4u);
  EXPECT_EQ(faces[0].find("pts")->dump(), "1001");
  EXPECT_TRUE(faces[6].find("timestamp_seconds")->is_null());
  EXPECT_EQ(faces[7].find("image_name")->as_string(), "frame_0000000001/back.png");

  auto face_model = sfm::read_model_format(cache / "sparse" / "0", true);
  ASSERT_TRUE(face_model) << face_model.error().display();
  // The twelve face images share one pinhole camera, since they have the same size and focal
  // length.
  ASSERT_EQ(face_model->cameras.size(), 1u);
  EXPECT_EQ(face_model->cameras[0].model_id, 1);
  EXPECT_DOUBLE_EQ(face_model->cameras[0].params[0], focal(64));
  ASSERT_EQ(face_model->images.size(), 12u);
  // Points keep position and colour but lose their tracks. The old image ids 11 and 12 would
  // otherwise refer to faces of frame_b, as face ids run from 1 to 12.
  ASSERT_EQ(face_model->points.size(), 2u);
  EXPECT_TRUE(face_model->points[1].track.empty());
  EXPECT_EQ(face_model->points[1].rgb, (std::array<uint8_t, 3>{9, 8, 7}));
  // Every face camera sits at its ERP camera's centre.
  for (const auto& img : face_model->images) {
    PosedImage face{img.name, img.qvec, img.tvec, img.id, img.camera_id};
    // Ids 1 to 6 belong to frame_a, which has no rotation, and 7 to 12 to frame_b, which was given
    // the right-face rotation.
    PosedImage erp{
        "", img.id <= 6 ? Quat{1, 0, 0, 0} : quaternion(kFaces[3].rotation), {1, 2, 3}, 0, 1};
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(center(face)[i], center(erp)[i], 1e-9) << img.name;
  }
}

TEST_F(TrainingCache, ReusesUnchangedFramesAndRebuildsChangedOnes) {
  ASSERT_TRUE(build());
  ASSERT_TRUE(build());
  EXPECT_EQ(reused(), (std::vector<bool>{true, true}));
  // A reused frame advances done by six in one report, so the second report already stands at 12.
  EXPECT_EQ(reports[1].done, 12u);

  // Moves the file times without touching the bytes, so reuse must not depend on the modification
  // time.
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (images / "frame_a.png").c_str(), ts, 0);
  ASSERT_TRUE(build());
  EXPECT_EQ(reused(), (std::vector<bool>{true, true}));

  // Frame_b loses one face while its marker stays, so the marker alone must not be enough for
  // reuse. The .partial folder imitates the remains of an interrupted build, and frame_a gets new
  // content.
  stdfs::remove(cache / "images" / "frame_0000000001" / "up.png");
  stdfs::create_directories(cache / "images" / "frame_0000000000.partial");
  image::Image other = testing::cube_colour_erp(256, 128);
  other.set_sample(5, 5, 2, 1);
  stdfs::remove(images / "frame_a.png");
  testing::write_png(images / "frame_a.png", other);
  ASSERT_TRUE(build());
  EXPECT_EQ(reused(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(stdfs::exists(cache / "images" / "frame_0000000000.partial"));

  // The face size stays 64, so the finished faces remain usable although the quality setting
  // changed.
  ASSERT_TRUE(build(presets::Quality::Balanced));  // 256 / 4 is below both caps
  EXPECT_EQ(reused(), (std::vector<bool>{true, true}));
}

TEST_F(TrainingCache, RecordRefusals) {
  records.push_back(records[0]);  // frame_a twice: frame_b would silently drop out
  // The list is now frame_a twice. Its length still equals the number of frames, so a check by
  // count would not notice.
  records.erase(records.begin() + 1);
  auto dup = build();
  ASSERT_FALSE(dup);
  EXPECT_EQ(*dup.error().text(), "Duplicate panorama frame record for frame_a.png");

  // Again two records, but one names a frame that the model does not contain.
  records = {record("frame_a.png", 0.0), record("frame_x.png", 1.0)};
  EXPECT_EQ(message_of(build()), "Incomplete panorama batch/source mapping");
}

TEST_F(TrainingCache, CameraChecks) {
  // Three cameras are refused here: parameters that disagree with the stored height (127 against
  // 128), a pinhole model, and a width of 2, whose quarter rounds down to a face size of 0.
  write_model(256, 128, {256, 127});
  EXPECT_EQ(message_of(build()), "Invalid ERP camera");
  write_model(256, 128, {100, 128, 64, 64}, 1);
  EXPECT_EQ(message_of(build()), "Invalid ERP camera");
  write_model(2, 1, {2, 1});
  EXPECT_EQ(message_of(build()), "Invalid panorama face size");
  // This camera is consistent in itself and conflicts only with the 256x128 frames on disk. The
  // failed build must not leave its .partial folder behind.
  write_model(512, 256, {512, 256});
  EXPECT_EQ(message_of(build()), "ERP image/camera dimensions differ");
  EXPECT_FALSE(stdfs::exists(cache / "images" / "frame_0000000000.partial"));
}

TEST(PanoramaFrameRecordJson, RoundTrip) {
  auto v =
      json::parse(R"({"preparedName":"f.png","batchId":"b","sourceName":"s","sourceSha256":"h",)"
                  R"("orientation":null,"sourceIndex":3,"timestampSeconds":1.5,"pts":-2})")
          .value();
  // The null orientation is read as absent and written back as null, so the output equals the
  // input. A negative pts is kept.
  auto r = PanoramaFrameRecord::from_json(v).value();
  EXPECT_EQ(r.pts, -2);
  EXPECT_FALSE(r.orientation);
  EXPECT_EQ(r.to_json(), v);
  // The face size is a quarter of the panorama width up to a limit set by the quality: 8192 gives
  // 2048 for High, while 4096 would give 1024 and is cut to 512 for Fast and 768 for Balanced.
  EXPECT_EQ(training_face_size(presets::Quality::High, 8192), 2048u);
  EXPECT_EQ(training_face_size(presets::Quality::Fast, 4096), 512u);
  EXPECT_EQ(training_face_size(presets::Quality::Balanced, 4096), 768u);
}

}  // namespace
}  // namespace tz::media
