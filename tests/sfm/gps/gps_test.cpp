// GPS usability tests, alignment check, similarity, GPS records and pose priors.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/time.h>

#include <cmath>
#include <numbers>

#include "sfm/colmap_test_support.h"
#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "sfm/gps/gps.h"

namespace tz::sfm::gps {
namespace {

using colmap_test::make_colmap4_database;
using colmap_test::sample_model;
using colmap_test::TempDir;
using colmap_test::write_file;

// With the origin at latitude and longitude 0, the east and north offsets passed to at are also
// the expected ENU coordinates.
const GpsFix kOrigin{0, 0, 0, 1, 20};

// A record whose fix lies about `east`, `north` metres from the origin at the equator.
Record at(double east, double north, std::optional<double> alt = 0.0, double hstd = 1,
          std::string name = "") {
  // The WGS-84 semi-major axis and squared eccentricity. At the equator the radius along a
  // meridian is a(1 - e2) and along the equator a, so a degree is about 110574 m north and 111319
  // m east.
  constexpr double a = 6378137.0, e2 = 0.0066943799901413165;
  const double per_deg = std::numbers::pi / 180.0;
  // This is a linear approximation around the origin, close enough for the short distances used
  // here. The vertical accuracy is always 20.
  GpsFix f{north / (a * (1 - e2) * per_deg), east / (a * per_deg), alt, hstd, 20};
  return Record{name, f, "/photos/" + name, std::string(64, 'a')};
}

// Places n records evenly on a circle of diameter size, named i0, i1 and so on. With six records,
// i0 and i3 lie exactly size apart along the east axis.
std::vector<Record> square(double size, size_t n = 6, double hstd = 1) {
  std::vector<Record> out;
  for (size_t i = 0; i < n; ++i) {
    double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    out.push_back(
        at(size / 2 * std::cos(t), size / 2 * std::sin(t), 0.0, hstd, "i" + std::to_string(i)));
  }
  return out;
}

TEST(GpsUsable, CountsShapeAndSpread) {
  auto good = square(20);
  EXPECT_TRUE(usable(good, kOrigin));
  // Only four records with altitude.
  auto few = good;
  // At least five records with an altitude are needed, so clearing all but the first four makes
  // the set unusable.
  for (size_t i = 4; i < few.size(); ++i) few[i].fix.altitude.reset();
  EXPECT_FALSE(usable(few, kOrigin));
  // Five at the same centimetre.
  std::vector<Record> same;
  for (int i = 0; i < 6; ++i) same.push_back(at(1.0 + 0.001 * i, 1.0));
  EXPECT_FALSE(usable(same, kOrigin));
  // A straight road: not usable, but it may guide matching.
  std::vector<Record> road;
  // The road is 70 m long but only 1 cm wide.
  for (int i = 0; i < 8; ++i) road.push_back(at(10.0 * i, 0.01 * (i % 2)));
  EXPECT_FALSE(usable(road, kOrigin));
  EXPECT_TRUE(horizontal_usable(road, kOrigin));
  // The 5 m floor, and three times the median accuracy.
  std::vector<Record> small = {at(0, 0), at(4.9, 0), at(0, 4.9), at(4.9, 4.9), at(2, 1)};
  // The diagonal of about 6.9 m does not help: 4.9 m along east and north stays below the floor.
  EXPECT_FALSE(usable(small, kOrigin));
  std::vector<Record> floor = {at(0, 0), at(5.001, 0), at(0, 5.001), at(5.001, 5.001), at(2, 1)};
  EXPECT_TRUE(usable(floor, kOrigin));
  // Three times the accuracy of 10 m puts the limit at 30 m, between the east extents 29.9 and
  // 30.1.
  EXPECT_FALSE(usable(square(29.9, 6, 10), kOrigin));
  EXPECT_TRUE(usable(square(30.1, 6, 10), kOrigin));
}

TEST(GpsUsable, HorizontalMedianUsesTheUpperMiddle) {
  EXPECT_FALSE(horizontal_usable({at(0, 0, std::nullopt)}, kOrigin));
  // Of the accuracies 1 and 2 the upper middle is 2, so the limit is 6 m and 7 m passes without
  // altitudes.
  EXPECT_TRUE(horizontal_usable({at(0, 0, std::nullopt, 1), at(7, 0, std::nullopt, 2)}, kOrigin));
  // 5.5 m is above the 5 m floor, yet below 3 x 2 = 6 m.
  EXPECT_FALSE(
      horizontal_usable({at(0, 0, std::nullopt, 2), at(5.5, 0, std::nullopt, 2)}, kOrigin));
  // Median of 1, 2, 3, 4 is 3: a spread of 8.9 m fails, 9.1 m passes.
  std::vector<Record> four = {at(0, 0, 0.0, 1), at(8.9, 0, 0.0, 2), at(1, 0, 0.0, 3),
                              at(2, 0, 0.0, 4)};
  EXPECT_FALSE(horizontal_usable(four, kOrigin));
  four[1] = at(9.1, 0, 0.0, 2);
  EXPECT_TRUE(horizontal_usable(four, kOrigin));
}

TEST(GpsAlignment, InliersWithinThreeSigmaAndEightyPercent) {
  // A model whose camera centres sit exactly at the ENU positions of ten records.
  std::vector<Record> recs = square(40, 10);
  Model m = sample_model(10, 2, 2);
  for (size_t i = 0; i < recs.size(); ++i) {
    auto p = recs[i].fix.enu(kOrigin);
    // Records and images are matched by name, so the model takes over the names of the records.
    m.images[i].name = recs[i].name;
    m.images[i].qvec = {1, 0, 0, 0};
    // The camera centre is -R^T t; with the identity rotation the negated position puts it exactly
    // at p.
    m.images[i].tvec = {-p[0], -p[1], -p[2]};
  }
  TempDir d;
  ASSERT_TRUE(m.write(d / "aligned"));
  auto ok = verify_alignment(d / "aligned", recs, kOrigin);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(*ok);
  // Two far off: 8 of 10 inliers still pass; three far off fail.
  auto moved = recs;
  // Only the fix is replaced. The name stays, so the record still finds its image and counts as an
  // outlier.
  moved[0].fix = at(500, 500).fix;
  moved[1].fix = at(-500, 500).fix;
  EXPECT_TRUE(value_of(verify_alignment(d / "aligned", moved, kOrigin)));
  moved[2].fix = at(500, -500).fix;
  EXPECT_FALSE(value_of(verify_alignment(d / "aligned", moved, kOrigin)));
  // Records without altitude are not counted; a counted record missing from the model is.
  auto extra = recs;
  extra.push_back(at(1000, 1000, std::nullopt, 1, "not-in-model"));
  EXPECT_TRUE(value_of(verify_alignment(d / "aligned", extra, kOrigin)));
  extra.back().fix.altitude = 0.0;
  // Three missing records are needed to fail: 10 of 12 is still 83 percent, 10 of 13 is 77.
  extra.push_back(at(1000, 1000, 0.0, 1, "also-missing"));
  extra.push_back(at(1000, 1000, 0.0, 1, "third-missing"));
  EXPECT_FALSE(value_of(verify_alignment(d / "aligned", extra, kOrigin)));
  // A missing model is an error, not an answer of false.
  EXPECT_FALSE(verify_alignment(d / "nothing", recs, kOrigin));
}

// The check reads only the poses, through the pose reader: a folder with nothing but the images
// file is enough, and a damaged images file gets that reader's refusal.
TEST(GpsAlignment, ReadsPosesWithThePoseReader) {
  std::vector<Record> recs = square(40, 10);
  std::string text = "# aligned poses\n";
  for (const auto& r : recs) {
    auto p = r.fix.enu(kOrigin);
    // The id is the record's position counted from 1. The second newline leaves the keypoint line
    // empty, as the two-line layout of an image requires.
    text += fmt::format("{} 1 0 0 0 {} {} {} 1 {}\n\n", &r - recs.data() + 1, -p[0], -p[1], -p[2],
                        r.name);
  }
  TempDir d;
  write_file(d / "aligned" / "images.txt", text);
  auto ok = verify_alignment(d / "aligned", recs, kOrigin);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(*ok);
  // Nine fields: id, four of rotation, three of translation and the camera. The image name is
  // absent.
  write_file(d / "aligned" / "images.txt", "1 1 0 0 0 0 0 0 1\n\n");
  auto short_line = verify_alignment(d / "aligned", recs, kOrigin);
  ASSERT_FALSE(short_line);
  EXPECT_EQ(*short_line.error().text(), "Invalid COLMAP image pose");
  write_file(d / "aligned" / "images.txt", "1 1 0 0 0 inf 0 0 1 a.jpg\n\n");
  auto infinite = verify_alignment(d / "aligned", recs, kOrigin);
  ASSERT_FALSE(infinite);
  EXPECT_EQ(*infinite.error().text(), "Non-finite COLMAP pose");
}

TEST(GpsSimilarity, ReadComposeAndConvert) {
  // Two layouts are read: a 4x4 matrix by rows, or eight numbers giving scale, quaternion with w
  // first, and translation. Twelve numbers fit neither.
  EXPECT_FALSE(Similarity::parse("1 2 3 4 5 6 7 8 9 10 11 12"));
  // A matrix must end in the row 0 0 0 1.
  EXPECT_FALSE(Similarity::parse("1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 2"));
  auto id = Similarity::parse("1 0 0 4\n0 1 0 5\n0 0 1 6\n0 0 0 1\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->scale, 1);
  EXPECT_EQ(id->translation, (Vec3{4, 5, 6}));
  auto q = Similarity::parse("2 1 0 0 0 5 6 7");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->scale, 2);
  EXPECT_EQ(q->rotation, (Similarity{}.rotation));
  EXPECT_EQ(q->translation, (Vec3{5, 6, 7}));
  // A quaternion of length 1.005 is too far from unit length and is refused instead of being
  // normalised.
  EXPECT_FALSE(Similarity::parse("2 1.005 0 0 0 5 6 7"));
  EXPECT_FALSE(Similarity::parse("2 1 0 0 0 5 6 nan"));
  TempDir d;
  write_file(d / "sim.txt", "2 1 0 0 0 5 6 7");
  EXPECT_EQ(value_of(Similarity::read(d / "sim.txt")), *q);
  EXPECT_FALSE(Similarity::read(d / "missing.txt"));

  Similarity s;
  s.scale = 3;
  s.translation = {1, 2, 3};
  // The second transform also scales the first translation: 3 x (1, 2, 3) + (1, 2, 3) = (4, 8,
  // 12), and the scales multiply to 9.
  Similarity twice = s.then(s);
  EXPECT_EQ(twice.scale, 9);
  EXPECT_EQ(twice.translation, (Vec3{4, 8, 12}));

  Similarity t;
  t.translation = {1, 2, 3};
  auto g = t.engine_transform();
  // The conversion to the engine's axes negates x and y and keeps z.
  EXPECT_EQ(g.position, (splat::Vec3{-1, -2, 3}));
  EXPECT_EQ(g.rotation, (splat::Vec3{0, 0, 0}));
  Similarity deg;
  deg.rotation = {{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}};
  auto gd = deg.engine_transform();
  EXPECT_NEAR(gd.rotation[1], 90, 1e-9);
  // With the middle angle at 90 degrees the other two cannot be told apart, and the z angle comes
  // out as exactly 0.
  EXPECT_EQ(gd.rotation[2], 0);

  // Camera centre of a rotated camera: -R^T t.
  PosedImage im;
  im.rotation = {std::cos(std::numbers::pi / 4), 0, 0,
                 std::sin(std::numbers::pi / 4)};  // 90° about z
  im.translation = {1, 0, 0};
  // The rotation takes x to y, so its transpose takes (1, 0, 0) to (0, -1, 0), and negating that
  // gives (0, 1, 0).
  auto c = center(im);
  EXPECT_NEAR(c[0], 0, 1e-12);
  EXPECT_NEAR(c[1], 1, 1e-12);
}

TEST(GpsRecords, JsonAndIdentities) {
  // Pins the hashed text: a JSON array of the number 1 and the record list, here empty.
  EXPECT_EQ(value_of(fingerprint({})), crypto::sha256_hex("[1,[]]"));
  Record r = at(1, 2, 3.0, 1, "a.jpg");
  Record r2 = at(3, 4, std::nullopt, 2, "b.jpg");
  // The order of the records is part of the fingerprint, and below also of the manifest identity.
  EXPECT_NE(value_of(fingerprint({r, r2})), value_of(fingerprint({r2, r})));
  EXPECT_EQ(value_of(Record::from_json(r.to_json())), r);

  Manifest m{1, {r, r2}, kOrigin};
  auto back = Manifest::from_json(m.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_NE(value_of(manifest_identity(m)),
            value_of(manifest_identity(Manifest{1, {r2, r}, kOrigin})));
  auto no_origin = json::from_text<Manifest>("{\"version\":1,\"records\":[]}");
  ASSERT_TRUE(no_origin);
  // The origin may be absent, while the version and the records are required.
  EXPECT_FALSE(no_origin->origin);
  EXPECT_FALSE(json::from_text<Manifest>("{\"records\":[]}"));
  EXPECT_FALSE(json::from_text<Manifest>("{\"version\":1}"));

  // Absent fields take their defaults and the unknown key is ignored.
  auto cp = json::from_text<Checkpoint>(
      "{\"version\":1,\"status\":\"fallback\",\"fingerprint\":\"x\",\"other\":5}");
  ASSERT_TRUE(cp) << cp.error().display();
  EXPECT_FALSE(cp->transform);
  EXPECT_FALSE(cp->reference_valid);
  EXPECT_FALSE(cp->database_recovery_visual_only);
  Checkpoint p = Checkpoint::pending();
  // Unset optional values are written as null, but the database_recovery_visual_only flag is left
  // out while it is false. It is set below so that the round trip covers it too.
  EXPECT_EQ(p.to_json().dump(),
            "{\"version\":1,\"status\":\"pending\",\"fingerprint\":\"\",\"transform\":null,"
            "\"outputIdentity\":null,\"inputIdentity\":null,\"manifestIdentity\":null,"
            "\"referenceValid\":false}");
  p.transform = Similarity{};
  p.database_recovery_visual_only = true;
  EXPECT_EQ(value_of(Checkpoint::from_json(p.to_json())), p);

  Record bad = r;
  // The byte 0xff never occurs in UTF-8, so the path cannot become a JSON string and the
  // fingerprint fails with a JSON error.
  bad.source = std::string("/p/\xff.jpg");
  EXPECT_TRUE(error_of(fingerprint({bad})).is(Error::Kind::Json));
}

TEST(GpsRecords, CollectAndFileIdentity) {
  if (!colmap_test::find_program("exiftool") || !colmap_test::find_program("ffmpeg")) {
    GTEST_SKIP() << "exiftool or ffmpeg missing";
  }
  TempDir d;
  std::vector<std::pair<std::string, stdfs::path>> pairs;
  for (int i = 0; i < 3; ++i) {
    stdfs::path p = d / ("p" + std::to_string(i) + ".jpg");
    ASSERT_EQ(colmap_test::run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "color=red:s=16x16", "-frames:v", "1", p.string()})
                  .status,
              0);
    // The middle photo stays untagged. collect drops it without an error, so the second record
    // belongs to pairs[2].
    if (i != 1) {
      ASSERT_EQ(colmap_test::run({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=1",
                                  "-GPSLatitudeRef=N", "-GPSLongitude=2", "-GPSLongitudeRef=E",
                                  p.string()})
                    .status,
                0);
    }
    pairs.emplace_back("img" + std::to_string(i) + ".jpg", p);
  }
  CancellationToken token;
  auto recs = collect(pairs, token);
  ASSERT_TRUE(recs) << recs.error().display();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].name, "img0.jpg");
  EXPECT_EQ((*recs)[1].source, pairs[2].second);
  EXPECT_EQ((*recs)[0].source_identity, value_of(file_identity(pairs[0].second)));
  std::string before = value_of(fingerprint(*recs));
  // Only the file times change, not the content, and the fingerprint still differs because it
  // includes the file identity.
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(pairs[0].second.c_str(), tv), 0);
  EXPECT_NE(value_of(fingerprint(*collect(pairs, token))), before);
  token.cancel();
  EXPECT_TRUE(error_of(collect(pairs, token)).is_cancelled());
}

TEST(GpsPriors, InstallReplacesPriorsInOneTransaction) {
  TempDir d;
  Model m = sample_model(3, 2, 2);
  stdfs::path db = d / "gps-v1" / "database.db";
  // The folder is made here because the database helper does not create it.
  stdfs::create_directories(db.parent_path());
  ASSERT_EQ(colmap_test::make_colmap4_database(db, m), "");
  // The first record has an altitude and a known image, the second lacks the altitude, and the
  // third names an image the database does not hold.
  std::vector<Record> recs = {at(1, 2, 3.0, 2, m.images[0].name),
                              at(4, 5, std::nullopt, 2, m.images[1].name),
                              at(7, 8, 9.0, 2, "unknown.jpg")};
  auto with_alt = install_priors(db, recs, kOrigin, false);
  ASSERT_TRUE(with_alt) << with_alt.error().display();
  // With false as the last argument a record without altitude is left out; with true it is
  // installed as well. The unknown image is left out both times.
  EXPECT_EQ(*with_alt, 1u);
  auto all = install_priors(db, recs, kOrigin, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 2u);
  {
    sqlite::Database conn = value_of(sqlite::Database::open(db, {}));
    auto q = *conn.prepare(
        "SELECT corr_data_id,corr_sensor_id,corr_sensor_type,position,position_covariance,"
        "coordinate_system FROM pose_priors ORDER BY corr_data_id");
    ASSERT_TRUE(q.step_row());
    EXPECT_EQ(*q.get_i64(0), 1);
    EXPECT_EQ(*q.get_i64(2), 0);
    EXPECT_EQ(*q.get_i64(5), 1);
    // The first dereference takes the value out of the result, the second out of the optional that
    // stands for NULL.
    auto pos = **q.get_opt_blob(3);
    ASSERT_EQ(pos.size(), 24u);
    double p[3];
    std::memcpy(p, pos.data(), 24);
    EXPECT_NEAR(p[0], 1, 1e-6);
    EXPECT_NEAR(p[1], 2, 1e-6);
    EXPECT_NEAR(p[2], 3, 1e-5);
    auto cov = **q.get_opt_blob(4);
    // Nine doubles, a 3x3 covariance; the position above is three doubles in 24 bytes.
    ASSERT_EQ(cov.size(), 72u);
    double c[9];
    std::memcpy(c, cov.data(), 72);
    // The diagonal holds squared accuracies: 2 x 2 = 4 horizontally and 20 x 20 = 400 vertically.
    EXPECT_EQ(c[0], 4);
    EXPECT_EQ(c[8], 400);
    ASSERT_TRUE(q.step_row());  // the record without altitude counts its up as 0 m
    std::memcpy(p, (**q.get_opt_blob(3)).data(), 24);
    EXPECT_NEAR(p[2], 0, 1e-5);
  }
  // An empty list installs nothing and reports 0.
  EXPECT_EQ(value_of(install_priors(db, {}, kOrigin, true)), 0u);

  // A missing database is NotFound and is not created.
  auto missing = install_priors(d / "nope.db", recs, kOrigin, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().io_error()->not_found());
  EXPECT_FALSE(stdfs::exists(d / "nope.db"));

  // A pose_priors table without coordinate_system fails before any row is deleted.
  ASSERT_EQ(value_of(install_priors(db, recs, kOrigin, true)), 2u);
  {
    sqlite::OpenOptions o;
    o.mode = sqlite::OpenOptions::Mode::ReadWrite;
    auto conn = sqlite::Database::open(db, o);
    // CREATE TABLE AS keeps the two installed rows and drops only the coordinate_system column.
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE p2 AS SELECT corr_data_id,corr_sensor_id,corr_sensor_type,position,"
        "position_covariance FROM pose_priors; DROP TABLE pose_priors; ALTER TABLE p2 RENAME TO "
        "pose_priors;"));
  }
  auto schema = install_priors(db, recs, kOrigin, true);
  ASSERT_FALSE(schema);
  EXPECT_TRUE(schema.error().is(Error::Kind::EngineInterfaceUnsupported));
  sqlite::Database conn = value_of(sqlite::Database::open(db, {}));
  auto n = *conn.prepare("SELECT COUNT(*) FROM pose_priors");
  ASSERT_TRUE(n.step_row());
  // Both rows are still there after the refused call.
  EXPECT_EQ(*n.get_i64(0), 2);
  // SQLite failures are the I/O case "GPS database: ...".
  write_file(d / "garbage.db", std::string(4096, 'g'));
  auto garbage = install_priors(d / "garbage.db", recs, kOrigin, true);
  ASSERT_FALSE(garbage);
  // rfind with start position 0 can match only at the beginning, so this checks the prefix.
  EXPECT_EQ(garbage.error().io_error()->message.rfind("GPS database: ", 0), 0u);
}

}  // namespace
}  // namespace tz::sfm::gps
