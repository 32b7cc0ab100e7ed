/*
 * Checks strict parsing, orientation-only reading and libexif-backed reading against EXIF blocks
 * built in memory. gps_block supplies the well-formed sample that the strict and libexif tests
 * read and that several malformed cases are cut from. Strict readers answer bad input with an
 * error, while the lenient orientation reader falls back to 1.
 */
#include "image/metadata/exif.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "image/exif_builder.h"

namespace tz::image {
namespace {

using namespace tz::testing;

std::string gps_block() {
  // With the GPS pointer added, IFD0 holds three entries and spans bytes 8 to 49. The GPS IFD
  // takes 50 to 127, and the values longer than four bytes follow, for 190 bytes in all.
  return tiff_block({orientation_entry(6), {0x010F, 2, 6, ascii("Canon")}},
                    {{1, 2, 2, ascii("N")},
                     {2, 5, 3, rationals({{40, 1}, {26, 1}, {4602, 100}})},
                     {3, 2, 2, ascii("W")},
                     {4, 5, 3, rationals({{79, 1}, {58, 1}, {5600, 100}})},
                     {5, 1, 1, std::string(1, '\1')},
                     {6, 5, 1, rationals({{1200, 10}})}});
}

TEST(Exif, StrictReaderGivesGpsTags) {
  auto block = parse_exif(std::string("Exif\0\0", 6) + gps_block());
  ASSERT_TRUE(block) << block.error().display();
  EXPECT_EQ(block->orientation(), 6);
  EXPECT_TRUE(block->has_gps());
  auto g = block->gps();
  ASSERT_TRUE(g.latitude && g.latitude_ref && g.longitude && g.altitude && g.altitude_ref);
  EXPECT_EQ(g.latitude_ref->ascii_strings(), (std::vector<std::string>{"N"}));
  auto lat = g.latitude->rationals();
  ASSERT_TRUE(lat);
  ASSERT_EQ(lat->size(), 3u);
  EXPECT_EQ((*lat)[2], (Rational{4602, 100}));
  EXPECT_DOUBLE_EQ(*(*lat)[2].value(), 46.02);
  EXPECT_EQ(g.altitude_ref->unsigned_values(), (std::vector<uint32_t>{1}));
  EXPECT_DOUBLE_EQ(*(*g.altitude->rationals())[0].value(), 120.0);
  EXPECT_FALSE(g.latitude->unsigned_values());
  EXPECT_FALSE(g.h_positioning_error);
  auto make = block->find(ExifIfd::Primary, 0x010F);
  ASSERT_TRUE(make);
  EXPECT_EQ(make->ascii_strings(), (std::vector<std::string>{"Canon"}));
}

TEST(Exif, StrictReaderRefusesMalformedBlocks) {
  std::string good = gps_block();
  std::string loop =
      "II" + le16(42) + le32(8) + le16(1) + le16(0x8825) + le16(4) + le32(1) + le32(8) + le32(0);
  std::string bad_type = tiff_block({{0x0112, 13, 1, le16(1)}});
  // In turn: empty, a wrong byte-order mark, a header one byte short, a cut inside the first
  // entry, the last rational cut by three bytes, a GPS pointer back to IFD0 at offset 8, field
  // type 13, and 43 where TIFF has 42.
  for (const std::string& b :
       {std::string(), std::string("XX*\0\x08\0\0\0", 8), good.substr(0, 7), good.substr(0, 20),
        good.substr(0, good.size() - 3), loop, bad_type, std::string("MM\0\x2b\0\0\0\x08", 8)}) {
    auto r = parse_exif(b);
    ASSERT_FALSE(r) << b.size();
    EXPECT_TRUE(r.error().text()->starts_with("Invalid EXIF block")) << *r.error().text();
  }
}

TEST(Exif, OrientationReaders) {
  EXPECT_EQ(exif_orientation_lenient(tiff_block({orientation_entry(8)})), 8);
  EXPECT_EQ(exif_orientation_lenient(tiff_block({orientation_entry(9)})), 1);
  // The LONG entry is passed over and the later SHORT entry with the same tag decides.
  EXPECT_EQ(exif_orientation_lenient(tiff_block({{0x0112, 4, 1, le32(6)}, orientation_entry(3)})),
            3);
  EXPECT_EQ(exif_orientation_lenient("garbage"), 1);
  EXPECT_EQ(exif_orientation_lenient(""), 1);
  // In big-endian order a SHORT fills the first two bytes of the four-byte value field, so 5 is
  // stored as 00 05 00 00.
  std::string big_endian("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x05\0\0\0\0\0\0", 26);
  EXPECT_EQ(exif_orientation_lenient(big_endian), 5);
  EXPECT_EQ(value_of(exif_orientation_strict(big_endian)), 5);
  // A block without the tag is valid and means 1, but a wrong type or a value of 0 is an error.
  EXPECT_EQ(value_of(exif_orientation_strict(tiff_block({{0x010F, 2, 2, ascii("x")}}))), 1);
  EXPECT_FALSE(exif_orientation_strict(tiff_block({{0x0112, 4, 1, le32(6)}})));
  EXPECT_FALSE(exif_orientation_strict(tiff_block({orientation_entry(0)})));
  EXPECT_FALSE(exif_orientation_strict("II*\0"));
}

TEST(Exif, LibexifReadsGeneralTags) {
  auto tags = LibexifTags::load(gps_block());
  ASSERT_TRUE(tags);
  auto make = tags->text(ExifIfd::Primary, 0x010F);
  ASSERT_TRUE(make);
  EXPECT_EQ(*make, "Canon");
  auto lat = tags->entry(ExifIfd::Gps, 2);
  ASSERT_TRUE(lat);
  EXPECT_EQ(lat->count, 3u);
  EXPECT_EQ((*lat->rationals())[1], (Rational{26, 1}));
  EXPECT_FALSE(tags->text(ExifIfd::Exif, 0x920A));
  EXPECT_FALSE(LibexifTags::load("not exif at all"));
}

}  // namespace
}  // namespace tz::image
