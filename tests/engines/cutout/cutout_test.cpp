// The background cut-out against a stand-in model made at test time with the onnx package:
// its output is the sigmoid of the normalised channels' mean, so every mask is known exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "core/records/crypto.h"
#include "core/threads/job.h"
#include "engines/cutout/download.h"
#include "engines/cutout/masks/mask_ops.h"
#include "engines/cutout/process.h"
#include "engines/cutout/remover.h"
#include "image/exif_builder.h"
#include "image/test_support.h"
#include "tls_stub.h"

namespace tz::engines::cutout {
namespace {

namespace stdfs = std::filesystem;
using image::Image;
using image::PixelLayout;
using tz::testing::http_reply;
using tz::testing::read_bytes;
using tz::testing::stalled_reply;
using tz::testing::TempDir;
using tz::testing::write_bytes;

// The cut-out is tested from the single mask up to the whole run. make_model has a Python script
// write a small ONNX model of the given kind, and lock_for describes that file as the locked
// model, so digest and size checks work on real values. CutoutModel tests load it directly or copy
// it into a models folder for run_cutout, while CutoutDownload tests fetch it through ensure_model
// from a local TLS stub. The CutoutLock tests cover the lock's reader and the file digest alone.
stdfs::path make_model(const stdfs::path& dir, const std::string& kind) {
  stdfs::path out = dir / (kind + ".onnx");
  EXPECT_TRUE(tz::testing::run_quiet(
      {"/usr/bin/python3", std::string(TZ_SOURCE_DIR) + "/tests/engines/cutout/make_model.py",
       out.string(), kind}));
  return out;
}

// Digest and size are taken from the file itself, so the lock fits whichever kind of model was
// made. The file name is fixed and differs from the one make_model used: a test that goes through
// a models folder has to copy the model there under lock.file_name.
ModelLock lock_for(const stdfs::path& model) {
  ModelLock lock;
  lock.name = "stand-in";
  lock.file_name = "birefnet-lite-512.onnx";
  lock.sha256 = *file_sha256(model);
  lock.size = stdfs::file_size(model);
  lock.input_name = "input_image";
  lock.output_name = "mask";
  lock.input_size = 512;
  // The order matters: the download tests expect /a to be tried before /b, and those paths are the
  // routes they set on the stub.
  lock.urls = {"https://models.example.test/a/model.onnx",
               "https://mirror.example.test/b/model.onnx"};
  return lock;
}

// What the stand-in model gives for one RGB pixel.
uint8_t expected_mask(uint8_t r, uint8_t g, uint8_t b) {
  // White gives a mean of about 2.44 and a sigmoid of about 0.92; black gives about -1.99 and
  // 0.12. Neither end reaches 255 or 0, so a background pixel in these tests still has a small
  // alpha above zero.
  double v =
      ((r / 255.0 - 0.485) / 0.229 + (g / 255.0 - 0.456) / 0.224 + (b / 255.0 - 0.406) / 0.225) /
      3.0;
  // The byte conversion is the production one, so an error in it would not show here;
  // OutputValuesBecomeBytes checks it against fixed numbers.
  return mask_byte(static_cast<float>(1.0 / (1.0 + std::exp(-v))));
}

class CutoutModel : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = make_model(dir_.path(), "mean");
    lock_ = lock_for(model_);
  }
  Remover load() {
    auto r = Remover::load(model_, lock_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : failure_text(r.error()));
    return std::move(*r);
  }
  TempDir dir_;
  stdfs::path model_;
  ModelLock lock_;
};

TEST_F(CutoutModel, MaskIsTheModelsExactOutput) {
  // The photo already has the model's side, so no resampling blurs it and mask byte i belongs to
  // pixel i.
  Image photo = Image::blank(512, 512, PixelLayout::Rgb8);
  std::mt19937 rng(7);
  for (auto& b : photo.data) b = static_cast<uint8_t>(rng());
  Remover remover = load();
  auto mask = remover.predict(photo);
  ASSERT_TRUE(mask.has_value()) << failure_text(mask.error());
  ASSERT_EQ(mask->width, 512u);
  ASSERT_EQ(mask->layout, PixelLayout::L8);
  int worst = 0;
  for (size_t i = 0; i < size_t{512} * 512; ++i) {
    int want = expected_mask(photo.data[i * 3], photo.data[i * 3 + 1], photo.data[i * 3 + 2]);
    worst = std::max(worst, std::abs(want - int{mask->data[i]}));
  }
  // One step of difference is allowed because the model's arithmetic and the double arithmetic of
  // expected_mask may round to neighbouring bytes.
  EXPECT_LE(worst, 1);

  // A large photo is squeezed to the model's side; the mask keeps the model's size.
  auto big = remover.predict(Image::blank(1200, 900, PixelLayout::Rgb16, 65535));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->width, 512u);
  EXPECT_EQ(big->height, 512u);
  // 65535 in a 16-bit channel is the same white as 255 in an 8-bit one. The picture is uniform, so
  // the choice of index 1000 has no meaning.
  EXPECT_EQ(big->data[1000], expected_mask(255, 255, 255));
}

TEST_F(CutoutModel, OutputValuesBecomeBytes) {
  // 0.5 stands for 127.5 and rounds up to 128. Values outside 0 to 1 are clamped, and NaN has to
  // be caught explicitly, since converting it to an integer is undefined.
  const std::pair<float, uint8_t> cases[] = {{0.5f, 128}, {-3.0f, 0},  {7.0f, 255},
                                             {0.0f, 0},   {1.0f, 255}, {NAN, 0}};
  for (auto [v, b] : cases) EXPECT_EQ(mask_byte(v), b) << v;
}

TEST_F(CutoutModel, WrongOutputSizeAndWrongDigestAreRefused) {
  stdfs::path wide = make_model(dir_.path(), "wide");
  auto remover = Remover::load(wide, lock_for(wide));
  // Loading succeeds because the digest matches; the wrong shape comes to light only when predict
  // sees the output.
  ASSERT_TRUE(remover.has_value());
  auto mask = remover->predict(Image::blank(512, 512, PixelLayout::Rgb8));
  ASSERT_FALSE(mask.has_value());
  // 524288 is 2 × 512 × 512, twice the values that one mask of the locked side holds.
  EXPECT_EQ(failure_text(mask.error()), "Unexpected model output size 524288");

  // A model file that is not the locked one is never loaded.
  auto wrong = Remover::load(wide, lock_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(failure_text(wrong.error()), "SHA-256 does not match the locked model");

  // The file still matches its digest, so load accepts it, and the unknown output name fails at
  // the first prediction.
  ModelLock other_output = lock_;
  other_output.output_name = "not_there";
  auto named = Remover::load(model_, other_output);
  ASSERT_TRUE(named.has_value());
  EXPECT_FALSE(named->predict(Image::blank(512, 512, PixelLayout::Rgb8)).has_value());
}

TEST(CutoutImage, GrowWidensEachRegionSquarelyAndClipsAtTheBorder) {
  Image mask = Image::blank(20, 20, PixelLayout::L8);
  mask.data[0] = 255;
  // Row 10, column 10, with a value other than 255 to show that growing spreads a region's own
  // value and does not turn it into full white.
  mask.data[10 * 20 + 10] = 200;
  EXPECT_EQ(grow(mask, 0), mask);
  Image grown = grow(mask, 4);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      // A radius of 4 turns the inner pixel into the 9 × 9 square from 6 to 14, while the corner
      // pixel keeps only the 5 × 5 part inside the image. Column and row 5 separate the two, so no
      // pixel has two candidates.
      uint8_t want = (x <= 4 && y <= 4) ? 255 : (x >= 6 && x <= 14 && y >= 6 && y <= 14) ? 200 : 0;
      ASSERT_EQ(grown.data[y * 20 + x], want) << x << "," << y;
    }
}

TEST(CutoutImage, CutOutKeepsColoursAndSetsAlpha) {
  Image photo = Image::blank(3, 2, PixelLayout::Rgb16);
  for (uint32_t x = 0; x < 3; ++x) photo.set_sample(x, 1, 0, 65535);
  Image zero = Image::blank(3, 2, PixelLayout::L8);
  Image out = cut_out(photo, zero);
  EXPECT_EQ(out.layout, PixelLayout::Rgba8);
  // The 16-bit 65535 is narrowed to 255, and the red survives although the alpha below is zero:
  // the mask never blanks the colours.
  EXPECT_EQ(out.sample(2, 1, 0), 255);
  EXPECT_EQ(out.sample(2, 1, 3), 0);
}

TEST(CutoutImage, TriangleResizeAveragesWhenShrinking) {
  Image img = Image::blank(4, 1, PixelLayout::L8);
  img.data = {0, 100, 200, 40};
  Image same = resize_triangle(img, 4, 1);
  EXPECT_EQ(same, img);
  // Input centres 0.5, 1.5 and 2.5 lie 0.5, 0.5 and 1.5 from the output centre, and a weight is 1
  // - distance / 2. The input that would lie left of the border has no weight, so the sum is
  // divided by 1.75 and not by 2: 125 / 1.75 = 71.4.
  Image half = resize_triangle(img, 2, 1);
  // ratio 2: output 0 centres on 1.0 and weighs inputs 0..2 by 0.75, 0.75 and 0.25.
  EXPECT_EQ(half.data[0], 71);  // (100 * 0.75 + 200 * 0.25) / 1.75
}

TEST(CutoutImage, OrientationSixOpensUprightAndHugePicturesAreRefusedFromTheHeader) {
  TempDir dir;
  // Landscape 64 × 32, left half red, right half blue; orientation 6 turns it clockwise.
  stdfs::path plain = dir.path() / "plain.jpg";
  ASSERT_TRUE(tz::testing::make_lavfi_image(
      plain, "color=red:s=32x32[a];color=blue:s=32x32[b];[a][b]hstack", "yuvj444p"));
  std::string jpeg = tz::testing::with_exif_app1(
      read_bytes(plain), tz::testing::tiff_block({tz::testing::orientation_entry(6)}));
  write_bytes(dir.path() / "turned.jpg", jpeg);
  auto img = open_oriented(dir.path() / "turned.jpg");
  ASSERT_TRUE(img.has_value()) << failure_text(img.error());
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 64u);
  Image rgb = image::convert(*img, PixelLayout::Rgb8);
  // Both samples lie in the middle of their 32-row halves, away from the colour edge, and the
  // bound is 200 because JPEG does not keep colours exactly.
  EXPECT_GT(rgb.sample(16, 8, 0), 200);   // top is red
  EXPECT_GT(rgb.sample(16, 56, 2), 200);  // bottom is blue

  // A 30,000 × 30,000 PNG: a header and no pixel data; the limit refuses it before decoding.
  std::string ihdr = tz::testing::be32s(30000) + tz::testing::be32s(30000) +
                     std::string("\x08\x02\x00\x00\x00", 5);
  // Even at one byte a pixel this picture would need 900 million bytes. The explicit string
  // lengths keep the zero bytes, at which a plain C string would end.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + tz::testing::png_chunk("IHDR", ihdr) +
                    tz::testing::png_chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
                    tz::testing::png_chunk("IEND", "");
  write_bytes(dir.path() / "huge.png", png);
  auto huge = open_oriented(dir.path() / "huge.png");
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(failure_text(huge.error()).find("exceeds the decoding memory limit"), std::string::npos)
      << failure_text(huge.error());
}

// A 512 × 512 black photo with a white square from (100, 100) to (199, 199).
Image square_photo() {
  // The photo has the model's own side, so the mask's edges fall exactly on the square's edges and
  // can be checked to the pixel.
  Image p = Image::blank(512, 512, PixelLayout::Rgb8);
  for (uint32_t y = 100; y < 200; ++y)
    for (uint32_t x = 100; x < 200; ++x)
      for (unsigned c = 0; c < 3; ++c) p.set_sample(x, y, c, 255);
  return p;
}

// Appending .png to the whole name keeps a.png and a.jpg apart; replacing the extension would give
// both the same output file.
TEST_F(CutoutModel, PhotosBecomeRgbaPngsNamedFromTheWholeFileName) {
  stdfs::path photos = dir_.path() / "capture";
  stdfs::create_directories(photos);
  ASSERT_TRUE(image::save_image(photos / "a.png", square_photo()).has_value());
  // "a.jpg" is a real JPEG beside "a.png"; "turned.jpg" is landscape with EXIF orientation 6.
  ASSERT_TRUE(tz::testing::make_lavfi_image(photos / "a.jpg", "color=white:s=16x8", "yuvj444p"));
  ASSERT_TRUE(
      tz::testing::make_lavfi_image(dir_.path() / "wide.jpg", "color=gray:s=40x20", "yuvj444p"));
  write_bytes(
      photos / "turned.jpg",
      tz::testing::with_exif_app1(read_bytes(dir_.path() / "wide.jpg"),
                                  tz::testing::tiff_block({tz::testing::orientation_entry(6)})));
  Remover remover = load();
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto out =
      process_folder(remover, photos, {"a.png", "a.jpg", "turned.jpg"}, photos / "cutout",
                     CancellationToken(), [&](uint64_t d, uint64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(out.has_value()) << failure_text(out.error());
  // Progress comes once for each photo, counts from 1 and keeps the order of the given names.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  auto turned = image::decode_file(photos / "cutout" / "turned.jpg.png");
  ASSERT_TRUE(turned.has_value());
  EXPECT_EQ(turned->image.width, 20u);
  EXPECT_EQ(turned->image.height, 40u);
  // The pixels are already turned, so an orientation tag left in the output would make a viewer
  // turn them a second time.
  EXPECT_FALSE(turned->exif_orientation.has_value());

  auto a_png = image::decode_file(photos / "cutout" / "a.png.png");
  auto a_jpg = image::decode_file(photos / "cutout" / "a.jpg.png");
  ASSERT_TRUE(a_png.has_value());
  ASSERT_TRUE(a_jpg.has_value());
  EXPECT_EQ(a_jpg->image.width, 16u);
  EXPECT_EQ(a_png->image.layout, PixelLayout::Rgba8);
  const Image& o = a_png->image;
  const uint8_t fg = expected_mask(255, 255, 255), bg = expected_mask(0, 0, 0);
  // The square grown by 4 pixels in every direction; colours kept everywhere.
  EXPECT_EQ(o.sample(150, 150, 3), fg);
  // The white square covers 100 to 199, so growing by 4 reaches 96 and 203; 95 and 204 are the
  // first pixels outside.
  EXPECT_EQ(o.sample(96, 150, 3), fg);
  EXPECT_EQ(o.sample(203, 203, 3), fg);
  EXPECT_EQ(o.sample(95, 150, 3), bg);
  EXPECT_EQ(o.sample(204, 150, 3), bg);
  // This pixel belongs to the grown border: its alpha is the foreground's, but its colour is still
  // the photo's black.
  EXPECT_EQ(o.sample(96, 150, 0), 0);
  EXPECT_EQ(o.sample(150, 150, 1), 255);
  EXPECT_FALSE(stdfs::exists(photos / "cutout" / "a.png.png.tmp"));

  auto none = process_folder(remover, photos, {}, photos / "cutout", CancellationToken(), nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(failure_text(none.error()), "This capture has no JPG or PNG photos.");
  // A name that climbs out of the photo folder is refused, even though the list is otherwise not
  // empty.
  auto outside = process_folder(remover, photos, {"../a.png"}, photos / "cutout",
                                CancellationToken(), nullptr);
  EXPECT_FALSE(outside.has_value());
}

TEST_F(CutoutModel, FiftyPhotoRunReportsProgressAndStopsMidwayOnCancel) {
  stdfs::path photos = dir_.path() / "capture";
  stdfs::create_directories(photos);
  std::vector<std::string> names;
  for (int i = 1; i <= 50; ++i) {
    names.push_back("IMG_" + std::to_string(i) + ".png");
    Image p = Image::blank(24, 16, PixelLayout::Rgb8, static_cast<uint16_t>(i * 5));
    ASSERT_TRUE(image::save_image(photos / names.back(), p).has_value());
  }
  stdfs::path models = dir_.path() / "models";
  stdfs::create_directories(models);
  // With the model in place under the locked name nothing is downloaded, so the event counts below
  // consist of photo events and one closing event.
  stdfs::copy_file(model_, models / lock_.file_name);
  CutoutRequest req{"s1", models, photos, names, photos / "cutout", lock_, {}, {}};

  CancellationToken token;
  std::vector<CutoutProgress> events;
  auto answer = run_cutout(req, token, [&](const CutoutProgress& e) {
    events.push_back(e);
    // The cancel comes from inside the report for photo 20, so the run has to notice it before it
    // writes photo 21.
    if (e.phase == "photos" && e.done == 20) token.cancel();
  });
  // A cancelled run gives no error text; only its last event tells it from a finished one.
  EXPECT_FALSE(answer.has_value());
  // Twenty photo events and the closing cancelled event.
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events[0].phase, "photos");
  EXPECT_EQ(events[19].done, 20u);
  EXPECT_EQ(events[19].total, 50u);
  EXPECT_EQ(to_json(events[20]),
            R"({"sessionId":"s1","phase":"cancelled","done":0,"total":0,"message":null})");
  for (int i = 1; i <= 50; ++i)
    EXPECT_EQ(stdfs::exists(photos / "cutout" / (names[i - 1] + ".png")), i <= 20) << i;

  // Started again, the run skips what is done and still counts every photo from 1.
  auto first_mtime = stdfs::last_write_time(photos / "cutout" / "IMG_1.png.png");
  events.clear();
  EXPECT_FALSE(
      run_cutout(req, CancellationToken(), [&](const CutoutProgress& e) { events.push_back(e); }));
  // Fifty photo events, with the twenty skipped photos among them, and the closing done event.
  ASSERT_EQ(events.size(), 51u);
  EXPECT_EQ(events[0].done, 1u);
  EXPECT_EQ(events.back().phase, "done");
  // An unchanged modification time shows that the finished file was left alone and not written
  // again with the same content.
  EXPECT_EQ(stdfs::last_write_time(photos / "cutout" / "IMG_1.png.png"), first_mtime);
  EXPECT_TRUE(stdfs::exists(photos / "cutout" / "IMG_50.png.png"));
}

// The model and the photos are one blocking job: a job that is lost fails the run with the
// failure's text in its one failed event.
TEST_F(CutoutModel, ALostPhotoJobFailsTheRunWithItsText) {
  stdfs::path models = dir_.path() / "models";
  stdfs::create_directories(models);
  stdfs::copy_file(model_, models / lock_.file_name);
  CutoutRequest req{"s3", models, dir_.path(), {"x.png"}, dir_.path() / "cutout", lock_, {}, {}};
  // The hook throws only for the job with this name, so other jobs that the run may start are not
  // disturbed.
  pool::set_job_fault([](std::string_view name) {
    if (name == kCutoutPhotosJob) throw std::runtime_error("photo worker lost");
  });
  std::vector<CutoutProgress> events;
  auto answer =
      run_cutout(req, CancellationToken(), [&](const CutoutProgress& e) { events.push_back(e); });
  // The hook outlives the run, so it is cleared before the first assertion that can leave the
  // test; otherwise later tests would lose their jobs too.
  pool::set_job_fault({});
  EXPECT_EQ(answer, "photo worker lost");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, "failed");
  EXPECT_EQ(events[0].message, "photo worker lost");
}

TEST_F(CutoutModel, FailedRunEndsWithOneFailedEventCarryingTheAnswer) {
  // No model installed and no address to fetch it from (a build without download settings).
  ModelLock lock = lock_;
  lock.urls.clear();
  CutoutRequest req{
      "s2", dir_.path() / "models", dir_.path(), {"x.png"}, dir_.path() / "cutout", lock, {}, {}};
  std::vector<CutoutProgress> events;
  auto answer =
      run_cutout(req, CancellationToken(), [&](const CutoutProgress& e) { events.push_back(e); });
  ASSERT_TRUE(answer.has_value());
  // The reasons of the failed addresses follow this sentence. With no address there are none,
  // which leaves the trailing space.
  EXPECT_EQ(*answer, "Could not download the background model. ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      to_json(events[0]),
      R"({"sessionId":"s2","phase":"failed","done":0,"total":0,"message":"Could not download the background model. "})");
  // The model comes before the photos, so a run without one must not even create the output
  // folder.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "cutout"));
}

class CutoutDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    model_bytes_ = read_bytes(make_model(dir_.path(), "mean"));
    lock_ = lock_for(dir_.path() / "mean.onnx");
    options_.ca_file = stub_.ca_file();
    // This routing sends the made-up host names to the local stub, so no test needs a real server.
    options_.connect_to = stub_.transport().connect_to;
    models_ = dir_.path() / "models";
  }
  Result<stdfs::path> ensure(const CancellationToken& token = CancellationToken()) {
    return ensure_model(
        models_, lock_, token, [&](uint64_t d, uint64_t t) { progress_.emplace_back(d, t); },
        options_);
  }
  std::string wrong_bytes() const {
    std::string b = model_bytes_;
    // Flipping one bit keeps the size right, so only the digest can tell this file from the locked
    // one.
    b[b.size() / 2] ^= 1;
    return b;
  }
  TempDir dir_;
  tz::testing::StubRoutes routes_;
  // The stub takes its handler from routes_, so routes_ must be declared before it; members are
  // destroyed in reverse, which also ends the stub first.
  tz::testing::TlsStub stub_{{"models.example.test", "mirror.example.test"}, routes_.handler()};
  std::string model_bytes_;
  ModelLock lock_;
  DownloadOptions options_;
  stdfs::path models_;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(CutoutDownload, NextAddressServesWhenTheFirstFailsOrIsNotTheLockedFile) {
  // The empty body of the 200 case is not served: the loop puts wrong_bytes() in its place.
  const std::pair<int, std::string> first_answers[] = {{404, "gone"}, {200, ""}};
  for (const auto& [status, body] : first_answers) {
    // Without this the second round would find the model installed by the first and never ask an
    // address.
    stdfs::remove_all(models_);
    progress_.clear();
    routes_.set("/a/model.onnx", http_reply(status, status == 200 ? wrong_bytes() : body));
    routes_.set("/b/model.onnx", http_reply(200, model_bytes_));
    auto got = ensure();
    ASSERT_TRUE(got.has_value()) << failure_text(got.error());
    EXPECT_EQ(*got, models_ / lock_.file_name);
    EXPECT_EQ(read_bytes(*got), model_bytes_);
    EXPECT_FALSE(stdfs::exists(models_ / (lock_.file_name + ".part")));
    ASSERT_FALSE(progress_.empty());
    // The last report must show the whole locked size as both done and total.
    EXPECT_EQ(progress_.back(), (std::pair<uint64_t, uint64_t>{lock_.size, lock_.size}));
  }
  // Installed: no request at all.
  size_t before = stub_.request_count();
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(stub_.request_count(), before);
}

TEST_F(CutoutDownload, InstalledFileOfTheRightSizeButWrongDigestIsFetchedAgain) {
  stdfs::create_directories(models_);
  // The size matches the lock, so a check by size alone would accept this file.
  write_bytes(models_ / lock_.file_name, wrong_bytes());
  routes_.set("/a/model.onnx", http_reply(200, model_bytes_));
  auto got = ensure();
  ASSERT_TRUE(got.has_value()) << failure_text(got.error());
  EXPECT_EQ(read_bytes(*got), model_bytes_);
}

TEST_F(CutoutDownload, EveryAddressFailingGivesTheCombinedMessage) {
  // Five bytes more than the lock's size, which is refused for its length, while the second
  // address sends the right length and fails on the digest.
  routes_.set("/a/model.onnx", http_reply(200, model_bytes_ + "extra"));
  routes_.set("/b/model.onnx", http_reply(200, wrong_bytes()));
  auto got = ensure();
  ASSERT_FALSE(got.has_value());
  // Each address adds its own reason, in the order of the lock's list, joined by semicolons.
  EXPECT_EQ(failure_text(got.error()),
            "Could not download the background model. https://models.example.test/a/model.onnx: "
            "download is larger than expected; https://mirror.example.test/b/model.onnx: SHA-256 "
            "does not match the locked model");
  EXPECT_FALSE(stdfs::exists(models_ / lock_.file_name));
  EXPECT_FALSE(stdfs::exists(models_ / (lock_.file_name + ".part")));

  // A stub whose certificate is not trusted is no source either.
  options_.ca_file.reset();
  options_.ca_file = dir_.path() / "no-such-ca.pem";
  routes_.set("/b/model.onnx", http_reply(200, model_bytes_));
  // The second address now offers the right bytes, so only the certificate check can make this
  // fail.
  EXPECT_FALSE(ensure().has_value());
}

TEST_F(CutoutDownload, StalledDownloadStopsWithinASecondOfCancel) {
  routes_.set("/a/model.onnx", stalled_reply(200, model_bytes_, 40));
  CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&] {
    while (progress_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The pause after the first progress report lets the transfer run into its stall, so the
    // cancel has to break a waiting read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
  });
  auto got = ensure(token);
  auto ended = std::chrono::steady_clock::now();
  // The other thread writes cancelled_at, so it is joined before the value is read.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(failure_text(got.error()), "cancelled");
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
  EXPECT_FALSE(stdfs::exists(models_ / (lock_.file_name + ".part")));
  EXPECT_FALSE(stdfs::exists(models_ / lock_.file_name));
}

TEST_F(CutoutDownload, StalledAddressEndsAtItsTimeOutAndTheNextServes) {
  // The first address uses up the whole 1.5 seconds, so the second can serve only if the limit
  // starts afresh for each address.
  options_.total_timeout = std::chrono::milliseconds(1500);
  routes_.set("/a/model.onnx", stalled_reply(200, model_bytes_, 40));
  routes_.set("/b/model.onnx", http_reply(200, model_bytes_));
  auto got = ensure();
  ASSERT_TRUE(got.has_value()) << failure_text(got.error());
}

}  // namespace
}  // namespace tz::engines::cutout

namespace tz::engines::cutout {
namespace {

TEST(CutoutLock, CompiledInLockAndItsReader) {
  ModelLock lock = model_lock();
  EXPECT_EQ(lock.name, "BiRefNet lite 512");
  EXPECT_EQ(lock.file_name, "birefnet-lite-512.onnx");
  EXPECT_EQ(lock.input_name, "input_image");
  EXPECT_EQ(lock.output_name, "mask");
  EXPECT_EQ(lock.input_size, 512u);
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(lock.sha256.size(), 64u);

  // The key "extra" is one the lock does not have; the reader must pass over it.
  const std::string good =
      R"({"name":"n","fileName":"m.onnx","sha256":")" + std::string(64, 'a') +
      R"(","size":5,"inputName":"i","outputName":"o","inputSize":8,"urls":["https://h/m"],"extra":1})";
  auto parsed = parse_model_lock(good);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size, 5u);
  EXPECT_EQ(parsed->urls, std::vector<std::string>{"https://h/m"});
  const std::pair<std::string, std::string> broken[] = {
      {"\"urls\":[\"https://h/m\"]", "\"other\":[]"},  // a key missing
      {std::string(64, 'a'), std::string(64, 'A')},    // upper-case digest
      {"\"m.onnx\"", "\"../m.onnx\""},                 // a name that leaves the folder
      {"\"size\":5", "\"size\":-5"},                   // a negative size
  };
  for (const auto& [from, to] : broken) {
    std::string doc = good;
    // Each case changes one piece of a document known to parse, so the refusal can only come from
    // that piece. The searched text must occur in it, or replace throws.
    doc.replace(doc.find(from), from.size(), to);
    EXPECT_FALSE(parse_model_lock(doc).has_value()) << doc;
  }
}

TEST(CutoutLock, FileDigestOfEmptyAndMissingFiles) {
  tz::testing::TempDir dir;
  tz::testing::write_bytes(dir.path() / "empty", "");
  auto empty = file_sha256(dir.path() / "empty");
  ASSERT_TRUE(empty.has_value());
  // This is the SHA-256 digest of zero bytes: an empty file is valid input and not an error.
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = file_sha256(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  // A missing file must be reported as an input/output error, which a caller can tell from a
  // digest that does not match.
  EXPECT_NE(missing.error().io_error(), nullptr);
}

}  // namespace
}  // namespace tz::engines::cutout
