/*
 * Tests the detection that supplies camera parameters for a PNG when a particular COLMAP build is
 * in use. It first decides whether the engine is affected, from two build records and the printed
 * banner, and caches that answer. It then picks one image, reads focal length and sensor
 * resolution from its XMP and returns parameters along with the file's hash. Any doubt on the way
 * means no override. The helpers build small engines and PNG files that are accepted as they
 * stand, and the tests then change one thing at a time.
 */
#include "engines/colmap/temporary_png_focal_workaround.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/process/process.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "image/codecs/image.h"
#include "image/exif_builder.h"
#include "image/test_support.h"
#include "media/images/image_sequence.h"

namespace tz::engines::temporary_png_focal_workaround {
namespace {

using namespace tz::testing;

// The commit and the openimageio version here also appear in kBundled; a test that alters one
// record leaves the other intact.
constexpr const char* kInfo =
    R"({"sourceCommit":"bd1fcf654d2dd8fefa1466999c190a246f83f4b9","colmapVersion":"4.2.1","runtimeRevision":1,"dependencyVersions":[{"name":"ceres","version":"2.2"},{"name":"openimageio","version":"3.1.14.0"}]})";
constexpr const char* kBundled =
    R"({"components":[{"name":"COLMAP","version":"4.2.1","source":"bd1fcf654d2dd8fefa1466999c190a246f83f4b9"},{"name":"openimageio","version":"3.1.14.0","source":"x"}]})";
// The commit is the first seven digits of the one in the build records.
constexpr const char* kBanner = "COLMAP 4.2.1 (Commit bd1fcf6 on 2025-01-01 with CUDA)";

// An engine folder: root/bin/colmap printing `banner`, with the two build records at root.
stdfs::path make_engine(const stdfs::path& root, const std::string& banner,
                        const std::string& info = kInfo, const std::string& bundled = kBundled) {
  stdfs::create_directories(root / "bin");
  write_bytes(root / "BUILD-INFO.json", info);
  write_bytes(root / "BUNDLED-COMPONENTS.json", bundled);
  auto exe = root / "bin/colmap";
  // The script prints the banner whatever its arguments. The banner sits in single quotes, so it
  // must not contain one.
  write_bytes(exe, fmt::format("#!/bin/sh\nprintf '%s\\n' '{}'\n", banner));
  ::chmod(exe.c_str(), 0755);
  return exe;
}

// Properties can be given as child elements through props or as attributes of the description
// through attrs, since XMP allows both spellings.
std::string xmp(const std::string& props, const std::string& attrs = "") {
  return fmt::format(
      R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:exif="http://ns.adobe.com/exif/1.0/" {}>{}</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>)",
      attrs, props);
}
// The size equals that of the 40 x 30 test PNG. Resolution unit 2 is the inch, so 28 mm at
// 4000000/244 pixels per inch is a focal length of about 18071.5 pixels.
const std::string kGoodProps =
    "<tiff:ImageWidth>40</tiff:ImageWidth><tiff:ImageLength>30</tiff:ImageLength>"
    "<exif:FocalLength>28/1</exif:FocalLength><exif:FocalPlaneXResolution>4000000/244</"
    "exif:FocalPlaneXResolution>"
    "<exif:FocalPlaneResolutionUnit>2</exif:FocalPlaneResolutionUnit>";

// Places extra before the XMP chunk, both straight after the header and so ahead of the pixel
// data.
std::string png_with_xmp(const std::string& packet, const std::string& extra = "") {
  auto png = value_of(
      image::encode_png_to_string(image::Image::blank(40, 30, image::PixelLayout::Rgb8, 90)));
  return png_with_chunks_after_ihdr(png, extra + xmp_itxt(packet));
}

TEST(FocalRuntime, BuildRecordsAndBanner) {
  TempDir dir;
  auto exe = make_engine(dir.path() / "engine", kBanner);
  EXPECT_TRUE(runtime_metadata_matches(exe));
  std::string float_rev = kInfo;
  // The 19 characters replaced are the key with its quotes, the colon and the digit. A revision
  // written as 1.0 must not pass for the integer 1.
  float_rev.replace(float_rev.find("\"runtimeRevision\":1"), 19, "\"runtimeRevision\":1.0");
  EXPECT_FALSE(runtime_metadata_matches(make_engine(dir.path() / "f", kBanner, float_rev)));
  // The components must be an array; a single object is refused.
  EXPECT_FALSE(runtime_metadata_matches(
      make_engine(dir.path() / "o", kBanner, kInfo, R"({"components":{"name":"COLMAP"}})")));
  // Trailing blanks keep the JSON valid, so the refusal comes from the size alone: the padding by
  // itself is over 64 KiB.
  EXPECT_FALSE(runtime_metadata_matches(
      make_engine(dir.path() / "big", kBanner, std::string(kInfo) + std::string(65537, ' '))));
  EXPECT_FALSE(runtime_identity(dir.path() / "big/bin/colmap"));
  // A bare name gives no folder in which to look for the records.
  EXPECT_FALSE(runtime_metadata_matches("colmap"));

  // The commit needs something after it that ends it, such as a bracket, a newline or a blank.
  // Further hex digits are accepted only when they complete the full commit.
  EXPECT_FALSE(affected_banner("COLMAP 4.2.1 (Commit bd1fcf6"));
  EXPECT_TRUE(affected_banner("COLMAP 4.2.1 (Commit bd1fcf6)"));
  EXPECT_TRUE(affected_banner("COLMAP 4.2.1 (Commit bd1fcf6\n"));
  EXPECT_FALSE(affected_banner("COLMAP 4.2.1 (Commit bd1fcf6aa on"));
  EXPECT_TRUE(
      affected_banner("COLMAP 4.2.1 (Commit bd1fcf654d2dd8fefa1466999c190a246f83f4b9 on x"));
  EXPECT_FALSE(affected_banner("COLMAP 4.2.2 (Commit bd1fcf6 on"));
}

TEST(FocalRuntime, ProbeIsCachedPerIdentity) {
  TempDir dir;
  // The cache outlives a single test, so the counts below are right only from an empty start.
  clear_runtime_cache_for_tests();
  process::ProcessManager pm;
  auto affected = make_engine(dir.path() / "a", kBanner);
  auto other = make_engine(dir.path() / "b", "COLMAP 3.9 (Commit 1234567 on x)");
  EXPECT_EQ(affected_runtime(affected, pm), RuntimeAnswer::Affected);
  EXPECT_EQ(affected_runtime(other, pm), RuntimeAnswer::NotAffected);
  EXPECT_EQ(runtime_cache_size_for_tests(), 2u);
  // Edited build records give a new identity that replaces the old entry of the same path.
  write_bytes(dir.path() / "a/BUILD-INFO.json", std::string(kInfo) + " ");
  // The added blank changes the bytes of the record but not its meaning, so the engine is still
  // affected under its new identity.
  EXPECT_EQ(affected_runtime(affected, pm), RuntimeAnswer::Affected);
  EXPECT_EQ(runtime_cache_size_for_tests(), 2u);
  // A failing probe is undecided and not cached.
  auto broken = dir.path() / "c";
  make_engine(broken, kBanner);
  write_bytes(broken / "bin/colmap", "#!/bin/sh\nexit 3\n");
  // The build records are valid here; only the exit code 3 of the program leaves the question
  // open.
  EXPECT_EQ(affected_runtime(broken / "bin/colmap", pm), RuntimeAnswer::Undecided);
  EXPECT_EQ(runtime_cache_size_for_tests(), 2u);
  // 32 entries and a 33rd: the cache is emptied and keeps only the newest.
  clear_runtime_cache_for_tests();
  // All engines exist before the first probe, each with its own path and therefore its own entry.
  for (int i = 0; i < 33; ++i) make_engine(dir.path() / fmt::format("e{}", i), kBanner);
  for (int i = 0; i < 32; ++i) affected_runtime(dir.path() / fmt::format("e{}/bin/colmap", i), pm);
  EXPECT_EQ(runtime_cache_size_for_tests(), 32u);
  affected_runtime(dir.path() / "e32/bin/colmap", pm);
  EXPECT_EQ(runtime_cache_size_for_tests(), 1u);
}

TEST(FocalCandidate, ComputesParametersFromXmp) {
  TempDir dir;
  auto p = dir.path() / "frame.png";
  write_bytes(p, png_with_xmp(xmp(kGoodProps)));
  auto c = read_candidate("frame.png", p);
  ASSERT_TRUE(c);
  // Millimetres times pixels per inch, divided by 25.4 mm per inch. The principal point below is
  // the image centre, 40 / 2 and 30 / 2.
  EXPECT_DOUBLE_EQ(c->checkpoint.camera_params[0], 28.0 * (4000000.0 / 244.0) / 25.4);
  EXPECT_EQ(c->checkpoint.camera_params[1], 20.0);
  EXPECT_EQ(c->checkpoint.camera_params[2], 15.0);
  EXPECT_EQ(c->raw_focal_length, "28/1");
  EXPECT_EQ(c->unit, 2u);
  EXPECT_EQ(c->checkpoint.sha256.size(), 64u);
  // Attributes on the description work as well.
  write_bytes(
      p,
      png_with_xmp(xmp(
          "",
          R"(tiff:ImageWidth="40" tiff:ImageLength="30" exif:FocalLength="4.5" exif:FocalPlaneXResolution="1000/3" exif:FocalPlaneResolutionUnit="5")")));
  auto a = read_candidate("frame.png", p);
  ASSERT_TRUE(a);
  // Unit 5 is the micrometre, so the resolution is multiplied by 1000 to get pixels per
  // millimetre: 4.5 * 333.33 * 1000 = 1500000.
  EXPECT_DOUBLE_EQ(a->checkpoint.camera_params[0], 4.5 * (1000.0 / 3.0) * 1000.0);
}

TEST(FocalCandidate, RefusalsGiveNoOverride) {
  TempDir dir;
  auto p = dir.path() / "frame.png";
  // Writes the bytes to the same path and reports whether they give no candidate, so EXPECT_FALSE
  // marks the variants that are still accepted.
  auto refuse = [&](const std::string& bytes) {
    write_bytes(p, bytes);
    return !read_candidate("frame.png", p).has_value();
  };
  // The text to replace must occur; otherwise find returns npos and replace throws.
  auto replace = [](std::string s, const std::string& a, const std::string& b) {
    s.replace(s.find(a), a.size(), b);
    return s;
  };
  // A whole-number resolution is refused in both spellings, plain and over 1, while the focal
  // length may be written as 28/1.
  EXPECT_TRUE(refuse(png_with_xmp(xmp(replace(kGoodProps, "4000000/244", "16393")))));
  EXPECT_TRUE(refuse(png_with_xmp(xmp(replace(kGoodProps, "4000000/244", "16393/1")))));
  EXPECT_TRUE(refuse(png_with_xmp(
      xmp(kGoodProps + "<exif:FocalLengthIn35mmFilm>50</exif:FocalLengthIn35mmFilm>"))));
  // Only orientation 1, which leaves the pixels as stored, is accepted.
  EXPECT_TRUE(refuse(png_with_xmp(xmp(kGoodProps + "<tiff:Orientation>6</tiff:Orientation>"))));
  EXPECT_FALSE(refuse(png_with_xmp(xmp(kGoodProps + "<tiff:Orientation>1</tiff:Orientation>"))));
  // Unit 1 means no absolute unit, so no length in millimetres can be turned into pixels. Unit 6
  // below is refused as well.
  EXPECT_TRUE(refuse(png_with_xmp(xmp(replace(kGoodProps, "Unit>2<", "Unit>1<")))));
  EXPECT_TRUE(refuse(png_with_xmp(xmp(replace(kGoodProps, "Unit>2<", "Unit>6<")))));
  EXPECT_TRUE(
      refuse(png_with_xmp(xmp(kGoodProps), png_chunk("eXIf", tiff_block({orientation_entry(1)})))));
  // The length of 7 is given explicitly, because the text holds a zero byte at which a plain C
  // string would end.
  EXPECT_TRUE(refuse(png_with_xmp(xmp(kGoodProps), png_chunk("tEXt", std::string("Focal\0x", 7)))));
  // One byte after the end of the PNG is enough for a refusal.
  EXPECT_TRUE(refuse(png_with_xmp(xmp(kGoodProps)) + "x"));
  // Two XMP packets are refused even though they say the same.
  EXPECT_TRUE(refuse(png_with_xmp(xmp(kGoodProps), xmp_itxt(xmp(kGoodProps)))));
  EXPECT_TRUE(refuse(png_with_xmp(xmp(replace(kGoodProps, "28/1", "28&amp;1")))));
  EXPECT_TRUE(refuse(png_with_xmp("<!DOCTYPE x>" + xmp(kGoodProps))));
  // The properties must sit directly in the description; inside another element they do not count.
  EXPECT_TRUE(refuse(png_with_xmp(xmp("<rdf:Bag>" + kGoodProps + "</rdf:Bag>"))));
  // The width in the XMP has to match the real 40 pixels of the PNG.
  EXPECT_TRUE(
      refuse(png_with_xmp(xmp(replace(kGoodProps, "<tiff:ImageWidth>40", "<tiff:ImageWidth>41")))));
  // The same property twice: the same value is accepted, two values are not.
  EXPECT_FALSE(refuse(png_with_xmp(xmp(kGoodProps, R"(exif:FocalLength="28/1")"))));
  EXPECT_TRUE(refuse(png_with_xmp(xmp(kGoodProps, R"(exif:FocalLength="27/1")"))));
  // XMP after the first IDAT.
  std::string base = value_of(
      image::encode_png_to_string(image::Image::blank(40, 30, image::PixelLayout::Rgb8, 90)));
  // The closing IEND chunk has no data and takes 12 bytes: length, type and checksum of 4 each.
  // Inserting before it puts the XMP behind the pixel data.
  size_t iend = base.size() - 12;
  EXPECT_TRUE(refuse(base.substr(0, iend) + xmp_itxt(xmp(kGoodProps)) + base.substr(iend)));
  // A flipped CRC.
  std::string good = png_with_xmp(xmp(kGoodProps));
  // The signature takes 8 bytes and the header chunk 25, so byte 40 is the last type letter of the
  // chunk that follows. Its stored checksum no longer fits.
  good[40] ^= 1;
  EXPECT_TRUE(refuse(good));
}

TEST(FocalCandidate, NumbersAndParameterText) {
  EXPECT_FALSE(positive_number("-1"));
  EXPECT_FALSE(positive_number("1/0"));
  EXPECT_FALSE(positive_number("1/2/3"));
  // Blanks around the parts are allowed, and the result remembers that the number was written as a
  // fraction.
  EXPECT_TRUE(positive_number(" 3 / 4 ")->fraction);
  EXPECT_EQ(positive_number("2.5")->value, 2.5);
  // Exponents are not accepted on input, and the large value below shows that they are not written
  // on output either.
  EXPECT_FALSE(positive_number("1e3"));
  FocalOverride o;
  o.checkpoint.camera_params = {3000.5, 960, 540, 0};
  // Whole values are printed without a decimal point here, unlike in the JSON form, which writes
  // 960.0.
  EXPECT_EQ(o.camera_params(), "3000.5,960,540,0");
  o.checkpoint.camera_params = {1e21, 0.25, 1, 0};
  EXPECT_EQ(o.camera_params(), "1000000000000000000000,0.25,1,0");
}

TEST(FocalCheckpoint, JsonForms) {
  Checkpoint c{1, "a/frame.png", std::string(64, 'a'), 1920, 1080, {3000.5, 960, 540, 0}};
  auto text = c.to_json().dump();
  EXPECT_EQ(text, R"({"version":1,"imageName":"a/frame.png","sha256":")" + std::string(64, 'a') +
                      R"(","width":1920,"height":1080,"cameraParams":[3000.5,960.0,540.0,0.0]})");
  EXPECT_EQ(value_of(json::from_text<Checkpoint>(text)), c);
  // The array form lists the fields by position, and whole numbers are accepted for the camera
  // parameters.
  auto arr = json::from_text<Checkpoint>(R"([1,"a/frame.png",")" + std::string(64, 'a') +
                                         R"(",1920,1080,[3000.5,960,540,0]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, c);
  EXPECT_FALSE(json::from_text<Checkpoint>(R"({"version":1})"));
  // Three camera parameters instead of four are refused.
  EXPECT_FALSE(json::from_text<Checkpoint>(R"([1,"a","b",1,1,[1,2,3]])"));
}

TEST(FocalDetection, EndToEndOnAffectedAndUnaffectedEngines) {
  TempDir dir;
  clear_runtime_cache_for_tests();
  process::ProcessManager pm;
  auto images = dir.path() / "images";
  stdfs::create_directories(images);
  // Written before a.png, so the expected a.png comes from the order of names and not from the
  // order of creation.
  write_bytes(images / "b.png", png_with_xmp(xmp(kGoodProps)));
  write_bytes(images / "a.png", png_with_xmp(xmp(kGoodProps)));
  ExtractionSettings s;
  s.image_folder = images;
  auto affected = make_engine(dir.path() / "good", kBanner);
  auto o = detect_selected(std::nullopt, std::nullopt, s, affected, pm);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->checkpoint.image_name, "a.png");
  // The version matches but the commit does not, which is enough to leave the engine alone.
  auto unaffected = make_engine(dir.path() / "other", "COLMAP 4.2.1 (Commit 0000000 on x)");
  EXPECT_FALSE(detect_selected(std::nullopt, std::nullopt, s, unaffected, pm));
  // Names are normalised and the byte-wise smallest is chosen; unsafe names refuse.
  stdfs::create_directories(images / "sub");
  write_bytes(images / "sub/0.png", png_with_xmp(xmp(kGoodProps)));
  // The backslash has to become a slash before names are compared and the file is opened.
  auto n = detect_selected(std::vector<std::string>{"b.png", "sub\\0.png"}, std::nullopt, s,
                           affected, pm);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->checkpoint.image_name, "b.png");  // "b" < "s"
  EXPECT_FALSE(
      detect_selected(std::vector<std::string>{"../a.png"}, std::nullopt, s, affected, pm));
  EXPECT_FALSE(detect_selected(std::vector<std::string>{"c:a.png"}, std::nullopt, s, affected, pm));
  // A text file sorting first, or a symbolic link below the folder: no override.
  write_bytes(images / "0.txt", "x");
  EXPECT_FALSE(detect_selected(std::nullopt, std::nullopt, s, affected, pm));
  stdfs::remove(images / "0.txt");
  // z.png sorts last and would not be chosen, yet its presence in the folder is enough to refuse.
  stdfs::create_symlink(images / "a.png", images / "z.png");
  EXPECT_FALSE(detect_selected(std::nullopt, std::nullopt, s, affected, pm));
  stdfs::remove(images / "z.png");
  // Image lists with a trailing blank refuse.
  write_bytes(dir.path() / "list.txt", "b.png \n");
  s.image_list = dir.path() / "list.txt";
  EXPECT_FALSE(detect_selected(std::nullopt, std::nullopt, s, affected, pm));
  // Empty lines and carriage returns are accepted, unlike the trailing blank before.
  write_bytes(dir.path() / "list.txt", "\r\nb.png\r\n");
  EXPECT_TRUE(detect_selected(std::nullopt, std::nullopt, s, affected, pm));
  // Taken out again, so the camera model is the only thing that differs from the accepted
  // settings.
  s.image_list.reset();
  s.camera_model = "PINHOLE";
  EXPECT_FALSE(detect_selected(std::nullopt, std::nullopt, s, affected, pm));
}

// Choosing the image, the runtime's identity and reading the image are jobs of their own: a lost
// one is no override, never an error that would end the caller's run.
TEST(FocalDetection, ALostJobIsNoOverride) {
  TempDir dir;
  clear_runtime_cache_for_tests();
  process::ProcessManager pm;
  auto images = dir.path() / "images";
  stdfs::create_directories(images);
  write_bytes(images / "a.png", png_with_xmp(xmp(kGoodProps)));
  ExtractionSettings s;
  s.image_folder = images;
  auto affected = make_engine(dir.path() / "good", kBanner);
  // Proves that the setup gives an override and also fills the runtime cache. The identity job
  // still runs on later calls, since losing it below takes the override away.
  ASSERT_TRUE(detect_selected(std::nullopt, std::nullopt, s, affected, pm));
  for (std::string_view job : {kFocalImageJob, kRuntimeIdentityJob, kFocalReadJob}) {
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("worker lost");
    });
    auto o = detect_selected(std::nullopt, std::nullopt, s, affected, pm);
    // Removed before the expectation, so that the next round starts with working jobs.
    pool::set_job_fault({});
    EXPECT_FALSE(o) << job;
  }
}

TEST(FocalDetection, DerivedCandidateHashesTheDerivative) {
  TempDir dir;
  clear_runtime_cache_for_tests();
  process::ProcessManager pm;
  auto src = dir.path() / "src", frames = dir.path() / "frames", colmap = dir.path() / "colmap",
       masks = dir.path() / "masks";
  stdfs::create_directories(src);
  // An alpha channel in the source makes the picture prepared for COLMAP differ from the plain
  // frame, which the last check relies on.
  image::Image rgba = image::Image::blank(40, 30, image::PixelLayout::Rgba8, 200);
  auto png = value_of(image::encode_png_to_string(rgba));
  write_bytes(src / "a.png", png_with_chunks_after_ihdr(png, xmp_itxt(xmp(kGoodProps))));
  write_bytes(src / "b.png", png_with_chunks_after_ihdr(png, xmp_itxt(xmp(kGoodProps))));
  auto scan = media::scan_image_sequence(src);
  ASSERT_TRUE(scan);
  // Fills the frames, colmap and masks folders from the scan, naming the pictures frame_000001.png
  // and so on.
  ASSERT_TRUE(media::prepare_scanned_image_sequence_with_preparation(*scan, frames, colmap, masks,
                                                                     false, nullptr, nullptr, 1u));
  ExtractionSettings s;
  s.image_folder = colmap;
  // The image folder is the derived one; the frames and masks folders are passed along as the
  // sources it was made from.
  auto o = detect_selected(std::nullopt, DerivativeSources{frames, masks}, s,
                           make_engine(dir.path() / "e", kBanner), pm);
  ASSERT_TRUE(o);
  // The checkpoint must describe the picture COLMAP reads, so its hash is that of the derived
  // file. The next line makes sure that the two hashes really differ.
  EXPECT_EQ(o->checkpoint.sha256, value_of(unchanged_file_sha256(colmap / "frame_000001.png")));
  EXPECT_NE(o->checkpoint.sha256, value_of(unchanged_file_sha256(frames / "frame_000001.png")));
}

}  // namespace
}  // namespace tz::engines::temporary_png_focal_workaround
