// GPS fixes read from JPEG and PNG files tagged by exiftool, and the text rules of XMP values.
#include <gtest/gtest.h>

#include <cmath>

#include "core/result_checks.h"
#include "image/codecs/png_chunks.h"
#include "sfm/colmap_test_support.h"
#include "sfm/gps/gps_fix.h"

namespace tz::sfm::gps {
namespace {

using colmap_test::find_program;
using colmap_test::read_file;
using colmap_test::run;
using colmap_test::TempDir;
using colmap_test::write_file;

// A fresh 32x32 JPEG or PNG tagged with the given exiftool assignments.
testing::AssertionResult tagged(const stdfs::path& p, const std::vector<std::string>& tags) {
  stdfs::create_directories(p.parent_path());
  // FFmpeg chooses the format from the extension of p, so one call serves both JPEG and PNG.
  auto made = run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=blue:s=32x32",
                   "-frames:v", "1", p.string()});
  if (made.status != 0) return testing::AssertionFailure() << made.output;
  // Without assignments the picture stays as FFmpeg wrote it, which gives the tests an image
  // without GPS.
  if (tags.empty()) return testing::AssertionSuccess();
  // -overwrite_original keeps exiftool from leaving a backup copy beside the file.
  std::vector<std::string> args = {"exiftool", "-q", "-overwrite_original"};
  args.insert(args.end(), tags.begin(), tags.end());
  args.push_back(p.string());
  auto r = run(args);
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// Gives each test its own folder. A skip raised in SetUp keeps the test body from running.
class GpsFixFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("exiftool") || !find_program("ffmpeg"))
      GTEST_SKIP() << "exiftool or ffmpeg missing";
  }
  TempDir dir;
};

// 40 + 26/60 + 46.32/3600 is 40.4462 degrees north; the W reference makes the longitude negative.
const std::vector<std::string> kPittsburgh = {"-GPSLatitude=40 26 46.32", "-GPSLatitudeRef=N",
                                              "-GPSLongitude=79 58 56", "-GPSLongitudeRef=W"};

TEST_F(GpsFixFiles, ExifGpsOfJpegAndPng) {
  for (const char* name : {"a.jpg", "a.png"}) {
    ASSERT_TRUE(tagged(dir / name, kPittsburgh));
    auto fix = read(dir / name);
    ASSERT_TRUE(fix) << name;
    EXPECT_NEAR(fix->latitude, 40.4462, 1e-12) << name;
    EXPECT_NEAR(fix->longitude, -(79 + 58 / 60.0 + 56 / 3600.0), 1e-12) << name;
    EXPECT_FALSE(fix->altitude);
    // Without an accuracy tag the fix carries 10 m horizontally and 20 m vertically.
    EXPECT_EQ(fix->horizontal_std, 10);
    EXPECT_EQ(fix->vertical_std, 20);
  }
}

TEST_F(GpsFixFiles, ExifRules) {
  // Each case adds tags to the Pittsburgh position and states the expected fix. The # in
  // GPSAltitudeRef#=1 makes exiftool store the raw value 1, below sea level, so 120 becomes -120.
  // Accuracies are held between 0.1 and 1000, and a datum other than WGS-84 yields no fix.
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::optional<double> altitude;  // expected when a fix results
    double hstd;
    bool fix;
  } cases[] = {
      {"below sea level", {"-GPSAltitude=120", "-GPSAltitudeRef#=1"}, -120.0, 10, true},
      {"accuracy 0.01 clamps", {"-GPSHPositioningError=0.01"}, std::nullopt, 0.1, true},
      {"accuracy 5000 clamps", {"-GPSHPositioningError=5000"}, std::nullopt, 1000, true},
      {"datum with space", {"-GPSMapDatum=wgs-84 "}, std::nullopt, 10, true},
      {"datum TOKYO", {"-GPSMapDatum=TOKYO"}, std::nullopt, 10, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto tags = kPittsburgh;
    tags.insert(tags.end(), c.extra.begin(), c.extra.end());
    // The counter gives each case its own file, so tags of one case cannot reach the next.
    stdfs::path p = dir / (std::to_string(i++) + ".jpg");
    ASSERT_TRUE(tagged(p, tags)) << c.what;
    auto fix = read(p);
    ASSERT_EQ(static_cast<bool>(fix), c.fix) << c.what;
    if (!fix) continue;
    EXPECT_EQ(fix->altitude, c.altitude) << c.what;
    EXPECT_DOUBLE_EQ(fix->horizontal_std, c.hstd) << c.what;
  }
}

TEST_F(GpsFixFiles, XmpAndExifMergeOrConflict) {
  ASSERT_TRUE(
      tagged(dir / "x.jpg", {"-XMP-exif:GPSLatitude=40.5", "-XMP-exif:GPSLongitude=-3.25"}));
  // XMP alone is enough for a fix, here with signed decimal degrees.
  auto xmp = read(dir / "x.jpg");
  ASSERT_TRUE(xmp);
  EXPECT_DOUBLE_EQ(xmp->latitude, 40.5);
  EXPECT_DOUBLE_EQ(xmp->longitude, -3.25);

  auto same = kPittsburgh;
  same.insert(same.end(),
              {"-XMP-exif:GPSLatitude=40 26 46.32 N", "-XMP-exif:GPSLongitude=79 58 56 W"});
  ASSERT_TRUE(tagged(dir / "same.png", same));
  // Both sources name the same position, so they merge.
  EXPECT_TRUE(read(dir / "same.png"));

  auto conflict = kPittsburgh;
  conflict.insert(conflict.end(),
                  {"-XMP-exif:GPSLatitude=41 26 46.32 N", "-XMP-exif:GPSLongitude=79 58 56 W"});
  ASSERT_TRUE(tagged(dir / "conflict.jpg", conflict));
  // The latitudes differ by a whole degree; the reader gives no fix instead of preferring one
  // source.
  EXPECT_FALSE(read(dir / "conflict.jpg"));
}

TEST_F(GpsFixFiles, DamagedContainersGiveNoFix) {
  ASSERT_TRUE(tagged(dir / "a.png", kPittsburgh));
  std::string png = read_file(dir / "a.png");
  // eXIf is the PNG chunk type that holds the EXIF data. The search finds the type field, so the
  // data begins four bytes later.
  size_t at = png.find("eXIf");
  ASSERT_NE(at, std::string::npos);
  std::string bad_crc = png;
  bad_crc[at + 4 + 20] ^= 0x01;  // a data byte; the stored CRC no longer matches
  write_file(dir / "crc.png", bad_crc);
  EXPECT_FALSE(read(dir / "crc.png"));

  ASSERT_TRUE(tagged(dir / "a.jpg", kPittsburgh));
  std::string jpg = read_file(dir / "a.jpg");
  // Forty bytes cannot hold the position: its two coordinates alone take 2 x 3 rationals of 8
  // bytes, which is 48.
  write_file(dir / "cut.jpg", jpg.substr(0, 40));
  EXPECT_FALSE(read(dir / "cut.jpg"));
  EXPECT_FALSE(read(dir / "missing.jpg"));
  write_file(dir / "text.jpg", "not an image at all");
  EXPECT_FALSE(read(dir / "text.jpg"));

  // A compressed XMP iTXt chunk is read.
  std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"10,30N\" "
      "exif:GPSLongitude=\"20.25E\"/></rdf:RDF></x:xmpmeta>";
  // The base picture is untagged, so a fix can only come from the chunk inserted below.
  ASSERT_TRUE(tagged(dir / "plain.png", {}));
  std::string plain = read_file(dir / "plain.png");
  std::string deflated;
  {
    write_file(dir / "packet.xml", packet);
    // Python's zlib produces the compressed stream, so the reader is tested against an independent
    // encoder.
    auto r =
        run({"python3", "-c",
             "import "
             "sys,zlib;open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb').read()))",
             (dir / "packet.xml").string(), (dir / "packet.z").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    deflated = read_file(dir / "packet.z");
  }
  // The iTXt fields in order: keyword and its NUL, compression flag 1, method 0, language and its
  // NUL, an empty translated keyword with its NUL, then the deflated text. The NULs are added as
  // single characters because a string literal would end at the first one.
  std::string data =
      std::string("XML:com.adobe.xmp") + '\0' + '\1' + '\0' + "en" + '\0' + '\0' + deflated;
  std::string chunk;
  // PNG stores its integers with the highest byte first.
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<char>(v >> s));
  };
  // The length counts the data only, without the type or the CRC.
  be32(static_cast<uint32_t>(data.size()));
  chunk += "iTXt" + data;
  // The CRC covers the type and then the data; the inner result is passed on as the start value of
  // the outer call.
  be32(image::png::crc32(image::png::crc32(0, "iTXt"), data));
  // The first 33 bytes are the signature (8) and IHDR (4 length, 4 type, 13 data, 4 CRC).
  std::string with_xmp = plain.substr(0, 33) + chunk + plain.substr(33);  // after IHDR
  write_file(dir / "zxmp.png", with_xmp);
  auto fix = read(dir / "zxmp.png");
  ASSERT_TRUE(fix);
  // "10,30N" means 10 degrees and 30 minutes, which is 10.5.
  EXPECT_DOUBLE_EQ(fix->latitude, 10.5);
  EXPECT_DOUBLE_EQ(fix->longitude, 20.25);
}

TEST_F(GpsFixFiles, DetectSamplesAFewFiles) {
  ASSERT_TRUE(tagged(dir / "gps.jpg", kPittsburgh));
  ASSERT_TRUE(tagged(dir / "none.jpg", {}));
  // Five paths to one untagged picture: repeated paths are allowed, and none of them has a fix.
  std::vector<stdfs::path> paths(5, dir / "none.jpg");
  EXPECT_FALSE(detect(paths));
  paths[4] = dir / "gps.jpg";  // the last path is always sampled
  EXPECT_TRUE(detect(paths));
  EXPECT_FALSE(detect({}));
}

TEST(GpsFixText, SampleIndices) {
  // Both ends are included and the positions between are rounded down: index 1 is 99/15 = 6.6 and
  // becomes 6, index 3 is 19.8 and becomes 19.
  EXPECT_EQ(sample_indices(100, 16),
            (std::vector<size_t>{0, 6, 13, 19, 26, 33, 39, 46, 52, 59, 66, 72, 79, 85, 92, 99}));
  EXPECT_EQ(sample_indices(5, 5), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(GpsFixText, CoordinatesAndRationals) {
  // The minutes may have a fraction: 26.767/60 is about 0.446117. The second argument selects
  // latitude when true and longitude when false.
  EXPECT_NEAR(value_of(coordinate("40,26.767N", true)), 40.446116666, 1e-8);
  EXPECT_EQ(value_of(coordinate("40.5", true)), 40.5);
  EXPECT_EQ(value_of(coordinate("-40.5", true)), -40.5);
  EXPECT_EQ(value_of(coordinate("81/2", true)), 40.5);
  EXPECT_EQ(value_of(coordinate("10,30,0W", false)), -10.5);
  // In turn: a sign together with a letter, 60 minutes, a longitude letter on a latitude, more
  // than 90 degrees, empty text, four parts, and no number.
  for (const char* bad : {"-40,30N", "40,60N", "40.5E", "91", "", "1,2,3,4", "x"}) {
    EXPECT_FALSE(coordinate(bad, true)) << bad;
  }
  // Blanks around the whole value are dropped, but one inside the fraction, as in "1/ 2", is an
  // error.
  EXPECT_EQ(value_of(rational(" 3/4 ")), 0.75);
  EXPECT_FALSE(rational("1/0"));
  EXPECT_FALSE(rational("inf"));
  EXPECT_FALSE(rational("1/ 2"));
}

TEST(GpsFixText, XmpValues) {
  // The prefix leaves Description and RDF open; each input below closes them.
  const std::string ns =
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"><rdf:Description>";
  auto m =
      xmp_values(ns + "<exif:GPSLatitude> 40.5 </exif:GPSLatitude></rdf:Description></rdf:RDF>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("GPSLatitude"), "40.5");
  // A document type declaration is refused outright.
  EXPECT_FALSE(xmp_values("<!DOCTYPE x><x/>"));
  // Two different values for one property end the map, while the repeated equal value in the next
  // check is accepted.
  EXPECT_FALSE(xmp_values(ns + "<exif:GPSLatitude>1</exif:GPSLatitude><exif:GPSLatitude>2</"
                               "exif:GPSLatitude></rdf:Description></rdf:RDF>"));
  EXPECT_TRUE(xmp_values(ns + "<exif:GPSLatitude>1</exif:GPSLatitude><exif:GPSLatitude>1</"
                              "exif:GPSLatitude></rdf:Description></rdf:RDF>"));
  // A reference in an element's text ends the map; an attribute is stored with its references
  // expanded, and one that cannot be expanded ends the map.
  EXPECT_FALSE(
      xmp_values(ns + "<exif:GPSLatitude>&amp;</exif:GPSLatitude></rdf:Description></rdf:RDF>"));
  const std::string rdf =
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"><rdf:Description ";
  auto attrs = xmp_values(rdf +
                          "exif:GPSLatitude=\"40.5\" exif:UserComment=\"A &amp; B &#x4E2D;&lt;\"/>"
                          "</rdf:RDF>");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->at("UserComment"), "A & B \u4E2D<");
  EXPECT_EQ(attrs->at("GPSLatitude"), "40.5");
  // XML predefines only amp, lt, gt, quot and apos, so nbsp cannot be expanded without a
  // declaration.
  EXPECT_FALSE(xmp_values(rdf + "exif:UserComment=\"A &nbsp; B\"/></rdf:RDF>"));
  EXPECT_FALSE(xmp_values(rdf + "exif:UserComment=\"A & B\"/></rdf:RDF>"));
}

TEST(GpsFixText, EnuAndJson) {
  // The fields are latitude, longitude, altitude, horizontal and vertical accuracy.
  GpsFix ref{40, -80, 100, 10, 20};
  auto zero = ref.enu(ref);
  for (double v : zero) EXPECT_NEAR(v, 0, 1e-9);
  GpsFix up = ref;
  up.altitude = 200;
  auto e = up.enu(ref);
  EXPECT_NEAR(e[0], 0, 1e-6);
  EXPECT_NEAR(e[1], 0, 1e-6);
  // Only the altitude differs, 200 against 100, so the whole difference is 100 m up.
  EXPECT_NEAR(e[2], 100, 1e-6);

  GpsFix f{1.5, 2.25, std::nullopt, 10, 20};
  EXPECT_EQ(f.to_json().dump(),
            "{\"latitude\":1.5,\"longitude\":2.25,\"altitude\":null,\"horizontalStd\":10.0,"
            "\"verticalStd\":20.0}");
  EXPECT_EQ(named_fix_json("a.jpg", f), "[\"a.jpg\"," + f.to_json().dump() + "]");
  EXPECT_EQ(named_fix_json("a.jpg", std::nullopt), "[\"a.jpg\",null]");
  // The reader also takes an array in field order. In the object form below the altitude may be
  // absent and the unknown key x is ignored.
  EXPECT_EQ(value_of(json::from_text<GpsFix>("[1.5,2.25,null,10,20]")), f);
  EXPECT_EQ(
      value_of(json::from_text<GpsFix>(
          "{\"latitude\":1.5,\"longitude\":2.25,\"horizontalStd\":10,\"verticalStd\":20,\"x\":1}")),
      f);
  // Unlike the altitude, horizontalStd is required.
  EXPECT_FALSE(json::from_text<GpsFix>("{\"latitude\":1.5,\"longitude\":2.25,\"verticalStd\":20}"));
}

}  // namespace
}  // namespace tz::sfm::gps
