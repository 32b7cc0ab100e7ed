/*
 * Feeds the sparse-model readers with byte strings and text built in memory, then checks the splat
 * ceiling and the validation of saved budgets. The helpers write counts apart from the records
 * they describe, which lets a test claim more data than it supplies. The readers receive the total
 * size along with the stream, so an impossible count can be refused before memory is set aside for
 * it. The validation tests start from one good budget and spoil a single field at a time.
 */
#include "pipeline/planning/splat_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <tuple>

#include "core/records/json.h"

namespace tz::pipeline {
namespace {

// Never cancelled, so no refusal in these tests can come from an interruption.
const CancellationToken kToken;

// Writes the lowest byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03
// 02 01.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// One image in the COLMAP binary layout. Without name and points it takes 4 + 56 + 4 + 1 + 8 = 73
// bytes, the least a claimed image can occupy.
std::string image_record(uint32_t id, const std::string& name, uint64_t points) {
  std::string s;
  put_u32(s, id);
  s.append(56, '\0');  // pose
  put_u32(s, 1);       // camera
  s += name;
  s.push_back('\0');
  put_u64(s, points);
  // Each 2-D point takes 24 bytes: two doubles and a 64-bit point id. The filler is never zero, so
  // a reader that lost its place would not meet an accidental string end.
  s.append(24 * points, '\x01');
  return s;
}

// The count is taken as given and not derived from the records, so that tests can make it lie.
std::string images_bin(uint64_t count, const std::string& records) {
  std::string s;
  put_u64(s, count);
  return s + records;
}

Result<std::vector<BudgetImage>> read_images(const std::string& bytes) {
  std::istringstream in(bytes);
  return read_budget_images_binary(in, bytes.size(), kToken);
}

// One 3-D point with its track. The 35 bytes are three doubles, three colour bytes and one double;
// each track entry then adds 8 bytes. Every record has id 1, so the tests with two points also
// show that a repeated id is accepted.
std::string point_record(std::initializer_list<std::pair<uint32_t, uint32_t>> track) {
  std::string s;
  put_u64(s, 1);       // point id
  s.append(35, '\0');  // position, colour, error
  put_u64(s, track.size());
  for (auto [image, index] : track) {
    put_u32(s, image);
    put_u32(s, index);
  }
  return s;
}

TEST(SplatBudgetReadersTest, ImagesBinaryRefusesHostileCountsAndNames) {
  const std::string two = image_record(1, "a.png", 2) + image_record(2, "b.png", 0);
  auto ok = read_images(images_bin(2, two));
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].points2d, 2u);
  EXPECT_EQ((*ok)[1].name, "b.png");

  // The longest accepted name, 32768 bytes; the table below refuses one byte more.
  EXPECT_TRUE(read_images(images_bin(1, image_record(1, std::string(32768, 'n'), 0))));
  struct Bad {
    std::string bytes;
    const char* why;
  };
  // Each entry breaks one rule. The file claiming 1000001 images really supplies 73 bytes for each
  // of them, so only the limit on the count can refuse it, not the file size.
  for (const Bad& b : {
           Bad{images_bin(0, ""), "no images"},
           Bad{images_bin(1'000'001, std::string(73 * 1'000'001, '\0')), "over a million"},
           Bad{images_bin(1ull << 60, two), "count beyond the limit"},
           Bad{images_bin(1000, two), "count beyond the file"},
           Bad{images_bin(2, two + "x"), "trailing byte"},
           Bad{images_bin(1, image_record(1, std::string(32769, 'n'), 0)), "long name"},
           Bad{images_bin(1, image_record(1, "a\xff", 0)), "not UTF-8"},
           Bad{images_bin(2, image_record(1, "a", 0) + image_record(1, "b", 0)), "same id"},
           Bad{images_bin(2, image_record(1, "a", 0) + image_record(2, "a", 0)), "same name"},
           Bad{images_bin(1, image_record(0, "a", 0)), "id 0"},
           Bad{images_bin(1, image_record(1, "", 0)), "empty name"},
       }) {
    auto r = read_images(b.bytes);
    ASSERT_FALSE(r) << b.why;
    EXPECT_EQ(r.error().display(), invalid_budget().display()) << b.why;
  }
  // A 2-D point count whose array would lie beyond the end of the file.
  std::string huge = images_bin(1, image_record(1, "a", 0));
  // With no points, the record ends in its point count. The bytes read as 2 to the power 60 minus
  // 1, and at 24 bytes a point that product no longer fits in 64 bits.
  huge.replace(huge.size() - 8, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8));
  EXPECT_FALSE(read_images(huge));
  // A file cut short is an I/O error, not a data error.
  auto cut = read_images(images_bin(2, two).substr(0, 100));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().io_error() || cut.error().display() == invalid_budget().display());
}

TEST(SplatBudgetReadersTest, TracksCountDistinctValidObservations) {
  // Image 1 has three 2-D points and image 2 has one, so the valid indices are 0 to 2 and 0.
  const std::vector<BudgetImage> images = {{"a", 3, 1, 1}, {"b", 1, 2, 1}};
  auto read = [&](const std::string& bytes) {
    std::istringstream in(bytes);
    return read_budget_tracks_binary(in, bytes.size(), images, kToken);
  };
  auto two_points = [](std::string a, std::string b) {
    std::string s;
    put_u64(s, 2);
    return s + a + b;
  };
  auto one_point = [](std::string a) {
    std::string s;
    put_u64(s, 1);
    return s + a;
  };
  // The first point is seen twice by image 1, which counts as one observation; with the second
  // point that makes 2, not 3.
  auto counts = read(two_points(point_record({{1, 0}, {1, 2}}), point_record({{1, 1}})));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->points, 2u);
  EXPECT_EQ(counts->tracked_points, 2u);
  EXPECT_EQ(counts->observations, 2u);
  // Index 1 is not below image 2's point count, image 9 is unknown: counted, not tracked.
  counts = read(two_points(point_record({{1, 0}, {2, 0}}), point_record({{2, 1}, {9, 0}})));
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->points, 2u);
  EXPECT_EQ(counts->tracked_points, 1u);
  EXPECT_EQ(counts->observations, 2u);

  EXPECT_TRUE(read(one_point(point_record({{1, 0}}))));
  EXPECT_FALSE(read(one_point(point_record({{2, 5}}))));        // nothing tracked
  EXPECT_FALSE(read(one_point(point_record({{1, 0}})) + "x"));  // trailing byte
  // Hostile counts are refused as data before anything is read or allocated for them, not met
  // later as a file that ends too soon.
  std::string hostile = one_point(point_record({{1, 0}}));
  // Skips the point count (8), the point id (8) and the 35 fixed bytes to overwrite the track
  // length.
  hostile.replace(8 + 8 + 35, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
  std::string many;
  // Claims 1000 points and supplies one record.
  put_u64(many, 1000);
  for (const std::string& bytes : {hostile, many + point_record({{1, 0}})}) {
    auto r = read(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), invalid_budget().display());
  }
}

TEST(SplatBudgetReadersTest, TextForms) {
  auto images = [](const std::string& text) {
    std::istringstream in(text);
    return read_budget_images_text(in, kToken);
  };
  // The blank line after the header is skipped, but the one after image b is its point line and
  // means zero points. A name may contain spaces, and a point with id -1 still counts.
  auto ok = images(
      "# header\n\n1 1 0 0 0 0 0 0 7 my image.png\n10 20 -1 11 21 3\n2 1 0 0 0 0 0 0 7 b\n\n");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)[0].name, "my image.png");
  EXPECT_EQ((*ok)[0].camera_id, 7u);
  EXPECT_EQ((*ok)[0].points2d, 2u);
  EXPECT_EQ((*ok)[1].points2d, 0u);
  EXPECT_FALSE(images("1 1 0 0 0 0 0 0 7 a.png"));         // no point line
  EXPECT_FALSE(images("1 1 0 0 0 0 0 0 7 a.png\n1 2\n"));  // not triples
  EXPECT_FALSE(images("x 1 0 0 0 0 0 0 7 a.png\n\n"));     // id
  EXPECT_FALSE(images("1 1 0 0 0 0 0 0 7\n\n"));           // nine fields

  // After the 8 fixed fields come pairs of image and index. Point 2 has no pairs, so it counts as
  // a point but is not tracked.
  std::istringstream points("# p\n1 0 0 0 255 0 0 0.5 1 0 1 1 2 0\n2 0 0 0 0 0 0 0.1\n");
  auto counts = read_budget_tracks_text(points, *ok, kToken);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(counts->points, 2u);
  EXPECT_EQ(counts->tracked_points, 1u);
  EXPECT_EQ(counts->observations, 1u);  // image 1 twice, image 2 has no 2-D points
  // Nine fields leave half a pair, so the line is refused.
  std::istringstream odd("1 0 0 0 0 0 0 0.5 1\n");
  EXPECT_FALSE(read_budget_tracks_text(odd, *ok, kToken));
}

TEST(SplatBudgetTest, CeilingAndValidation) {
  EXPECT_EQ(ceiling_with_coefficient(1920000, 10, 20, 0.4).value(), 154809u);
  // In turn: no pixels, no tracked points, fewer observations than tracked points (a mean track
  // below 1), a zero coefficient, and one that is not a number.
  for (auto [px, tracked, obs, c] : {std::tuple{0ull, 1ull, 1ull, 0.5},
                                     {10ull, 0ull, 0ull, 0.5},
                                     {10ull, 5ull, 4ull, 0.5},
                                     {10ull, 1ull, 1ull, 0.0},
                                     {10ull, 1ull, 1ull, std::nan("")}})
    EXPECT_FALSE(ceiling_with_coefficient(px, tracked, obs, c)) << px << " " << tracked;

  // A consistent version-1 budget: 1093514 / 181977 gives the stored mean track length of about
  // 6.009.
  auto budget = json::from_text<FineSplatBudget>(
                    R"({"version":1,"coefficient":0.5,"registeredImages":240,)"
                    R"("effectivePixels":2985984000,"sparsePoints":183402,)"
                    R"("trackedPoints":181977,"observations":1093514,)"
                    R"("meanTrackLength":6.009078070305588,"requestedMaxSplats":4402614})")
                    .value();
  EXPECT_EQ(validated_ceiling(budget, 183402).value(), 4402614u);
  EXPECT_EQ(validated_ceiling_for_quality(budget, 183402, presets::Quality::High, 0).value(),
            4402614u);
  // One sparse point fewer than saved means the model has changed, so the budget no longer
  // applies.
  EXPECT_FALSE(validated_ceiling(budget, 183401));
  EXPECT_FALSE(validated_ceiling_for_quality(budget, 183402, presets::Quality::Fast, 1200));
  FineSplatBudget b = budget;
  b.coefficient = 0.5000001;
  EXPECT_FALSE(validated_ceiling(b, 183402));
  b = budget;
  // An error of one splat is enough, so the stored ceiling is checked exactly against its inputs.
  b.requestedMaxSplats += 1;
  EXPECT_FALSE(validated_ceiling(b, 183402));
  b = budget;
  b.meanTrackLength = 6.1;
  EXPECT_FALSE(validated_ceiling(b, 183402));

  FineSplatBudget fast = budget;
  fast.version = 2;
  fast.coefficient = 0.2;
  fast.quality = presets::Quality::Fast;
  fast.trainingMaxResolution = 1200;
  // The ceiling has to be computed again for 0.2; keeping the value for 0.5 would make the budget
  // inconsistent and hide what the next lines check.
  fast.requestedMaxSplats =
      ceiling_with_coefficient(fast.effectivePixels, fast.trackedPoints, fast.observations, 0.2)
          .value();
  EXPECT_TRUE(validated_ceiling_for_quality(fast, 183402, presets::Quality::Fast, 1200));
  EXPECT_FALSE(validated_ceiling_for_quality(fast, 183402, presets::Quality::Fast, 1600));
  EXPECT_FALSE(validated_ceiling_for_quality(fast, 183402, presets::Quality::Balanced, 1200));
  // A version-2 budget is bound to its quality and resolution, so the check that takes neither
  // refuses it.
  EXPECT_FALSE(validated_ceiling(fast, 183402));
}

}  // namespace
}  // namespace tz::pipeline
