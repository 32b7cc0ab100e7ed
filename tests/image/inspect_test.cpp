/*
 * Tests how image metadata decides whether a picture is a full equirectangular panorama, an
 * unsupported one, or neither. Helpers build PNG chunks and JPEG segments, write them to a
 * temporary folder and pass the path to inspect, or to the functions that find the orientation for
 * generation. Metadata that contradicts a full panorama marks it unsupported, while missing or
 * unreadable metadata only leaves it unconfirmed. The same structural damage is reported
 * differently by inspect, which expects a panorama, and inspect_image, which does not.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "image/codecs/png_chunks.h"
#include "image/metadata/inspect.h"
#include "media/panorama/pano_support.h"

namespace tz::image {
namespace {

using testing::TempDir;

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string c;
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((n >> s) & 0xFF);
  c += type;
  c += data;
  // Passing the CRC of the type as the start value for the data gives the CRC of both together, as
  // PNG requires, without joining them.
  uint32_t crc = image::png::crc32(image::png::crc32(0, type), data);
  for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((crc >> s) & 0xFF);
  return c;
}

// A PNG with `extra` chunks inserted after IHDR.
std::string make_png(uint32_t w, uint32_t h, const std::vector<std::string>& extra) {
  auto encoded = image::encode_png_to_string(image::Image::blank(w, h, image::PixelLayout::Rgb8));
  EXPECT_TRUE(encoded);
  std::string png = *encoded;
  // The split point is the 8-byte signature plus 25 bytes of IHDR: length 4, type 4, data 13 and
  // CRC 4.
  std::string out = png.substr(0, 8 + 25);
  for (const auto& c : extra) out += c;
  out += png.substr(8 + 25);
  return out;
}

std::string itxt_xmp(std::string_view packet, bool compressed) {
  std::string data = "XML:com.adobe.xmp";
  data += '\0';
  // The compression flag is followed by the method byte, which is 0 in both forms.
  data += compressed ? '\1' : '\0';
  data += '\0';
  data += '\0';  // language
  data += '\0';  // translated keyword
  if (compressed) {
    uLongf n = compressBound(packet.size());
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(packet.data()),
             packet.size());
    // compress has set n to the real size; without the cut, the unused end of the worst-case
    // buffer would go into the chunk.
    z.resize(n);
    data += z;
  } else {
    data += packet;
  }
  return png_chunk("iTXt", data);
}

InspectedImage inspect_jpeg(const TempDir& dir, const std::vector<std::string>& segs,
                            uint32_t w = 128, uint32_t h = 64) {
  auto p = dir.path() / "x.jpg";
  testing::write_jpeg(p, w, h, segs);
  auto r = inspect(p);
  // An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded
  // here and a default result is returned. Each call overwrites the same x.jpg.
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : InspectedImage{};
}

TEST(Inspect, GPanoVerdictsOnJpeg) {
  TempDir dir;
  auto full = testing::full_erp_props(128, 64);
  struct Case {
    std::string name;
    std::vector<std::string> segments;
    bool full, unsupported;
  };
  // Starts each variant from a copy of the valid properties, so a case differs from the accepted
  // one only in what it changes or drops.
  auto with = [&](std::map<std::string, std::string> changes, bool drop_top = false) {
    auto p = full;
    for (auto& [k, v] : changes) p[k] = v;
    if (drop_top) p.erase("CroppedAreaTopPixels");
    return p;
  };
  // The two flags give three outcomes. A readable contradiction, such as a full width of 129 for a
  // 128-pixel image, sets unsupported. A missing top offset, a left offset of "-0", an extended
  // packet or an unreadable packet sets neither flag. Property form and letter case of the
  // projection do not matter, as the first three cases show.
  const std::vector<Case> cases = {
      {"attributes", {testing::xmp_app1(testing::gpano_attributes(full))}, true, false},
      {"elements", {testing::xmp_app1(testing::gpano_elements(full))}, true, false},
      {"capital projection",
       {testing::xmp_app1(
           testing::gpano_attributes(with({{"ProjectionType", "EQUIRECTANGULAR"}})))},
       true,
       false},
      {"full width off",
       {testing::xmp_app1(testing::gpano_attributes(with({{"FullPanoWidthPixels", "129"}})))},
       false,
       true},
      {"no top", {testing::xmp_app1(testing::gpano_attributes(with({}, true)))}, false, false},
      {"minus zero left",
       {testing::xmp_app1(testing::gpano_attributes(with({{"CroppedAreaLeftPixels", "-0"}})))},
       false,
       false},
      {"not stitched",
       {testing::xmp_app1(testing::gpano_attributes(with({{"Stitched", "False"}})))},
       false,
       true},
      {"stitched true",
       {testing::xmp_app1(testing::gpano_attributes(with({{"Stitched", "true"}})))},
       true,
       false},
      {"no xmp", {}, false, false},
      {"two packets disagree",
       {testing::xmp_app1(testing::gpano_attributes(full)),
        testing::xmp_app1(testing::gpano_attributes(with({{"ProjectionType", "cylindrical"}})))},
       false,
       true},
      {"extended xmp",
       {testing::xmp_app1(testing::gpano_attributes(full)),
        testing::app1(std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "0123")},
       false,
       false},
      {"doctype makes the packet unreadable",
       {testing::xmp_app1("<!DOCTYPE x>" + testing::gpano_attributes(full))},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = inspect_jpeg(dir, c.segments);
    EXPECT_EQ(m.width, 128u);
    EXPECT_EQ(m.height, 64u);
    EXPECT_EQ(m.full_equirectangular, c.full);
    EXPECT_EQ(m.unsupported, c.unsupported);
  }
}

TEST(Inspect, ConflictInOnePacketAndStereoModes) {
  TempDir dir;
  std::string twice = testing::gpano_elements(testing::full_erp_props(128, 64));
  // Puts a second, different projection into the same packet, so the conflict lies between two
  // properties and not between two packets. If the closing tag were not found, insert would throw.
  twice.insert(twice.find("</rdf:Description>"),
               "<GPano:ProjectionType>cubemap</GPano:ProjectionType>");
  EXPECT_TRUE(inspect_jpeg(dir, {testing::xmp_app1(twice)}).unsupported);

  // The spellings for a single view are accepted, including one in capitals, while a real stereo
  // layout is refused.
  for (auto [mode, bad] : std::vector<std::pair<std::string, bool>>{{"top-bottom", true},
                                                                    {"MONO", false},
                                                                    {"none", false},
                                                                    {"0", false},
                                                                    {"Monoscopic", false},
                                                                    {"", true}}) {
    SCOPED_TRACE(mode);
    std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\" GSpherical:StereoMode=\"" +
        mode + "\"/></rdf:RDF></x:xmpmeta>";
    EXPECT_EQ(inspect_jpeg(dir, {testing::xmp_app1(packet)}).unsupported, bad);
  }
}

TEST(Inspect, OrientationSwapsDisplayedSizeAfterVerdict) {
  TempDir dir;
  auto m = inspect_jpeg(
      dir, {testing::app1(testing::exif_orientation_block(6)),
            testing::xmp_app1(testing::gpano_attributes(testing::full_erp_props(128, 64)))});
  // The properties describe the stored 128 × 64 pixels. If the size were swapped before the
  // verdict, a width of 64 would be compared with 128 and the panorama would not be confirmed.
  EXPECT_EQ(m.orientation, 6);
  EXPECT_EQ(m.width, 64u);
  EXPECT_EQ(m.height, 128u);
  EXPECT_TRUE(m.full_equirectangular);
}

TEST(Inspect, PngXmpPlainAndCompressedWithinBudget) {
  TempDir dir;
  auto packet = testing::gpano_attributes(testing::full_erp_props(128, 64));
  for (bool compressed : {false, true}) {
    testing::write_bytes(dir.path() / "p.png", make_png(128, 64, {itxt_xmp(packet, compressed)}));
    auto m = inspect(dir.path() / "p.png");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_TRUE(m->full_equirectangular) << compressed;
  }
  // Inflated text beyond the remaining budget: not confirmed, but no failure.
  std::string big = packet + std::string(70000, ' ');
  testing::write_bytes(dir.path() / "big.png", make_png(128, 64, {itxt_xmp(big, true)}));
  auto m = inspect(dir.path() / "big.png");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->full_equirectangular);
}

TEST(Inspect, StructuralFaultsJudgedByRole) {
  TempDir dir;
  auto p = dir.path() / "broken.jpg";
  // The start-of-image marker is right, but the next two bytes are zero where another marker has
  // to begin.
  testing::write_bytes(p, std::string("\xFF\xD8\x00\x00garbage-garbage", 19));
  auto pano = inspect(p);
  ASSERT_FALSE(pano);
  EXPECT_TRUE(is_unsupported_panorama(pano.error()));
  auto plain = inspect_image(p);
  ASSERT_FALSE(plain);
  EXPECT_FALSE(is_unsupported_panorama(plain.error()));
  // The ordinary reader's message has to say that the image is damaged and name the file.
  EXPECT_NE(plain.error().display().find("图片文件已损坏"), std::string::npos);
  EXPECT_NE(plain.error().display().find("broken.jpg"), std::string::npos);

  testing::write_bytes(dir.path() / "short.png", "\x89PN");
  auto io = inspect_image(dir.path() / "short.png");
  ASSERT_FALSE(io);
  // A file that ends inside the signature is an I/O error, not a damaged image.
  EXPECT_TRUE(io.error().is(Error::Kind::Io));
}

TEST(GenerationOrientation, PngExifChunks) {
  TempDir dir;
  // A PNG eXIf chunk starts directly with the TIFF header, so the first six bytes of the block are
  // dropped; the JPEG segment further down takes the block whole.
  auto exif = [](uint16_t o) { return testing::exif_orientation_block(o).substr(6); };
  auto run = [&](const std::vector<std::string>& chunks) -> Result<uint8_t> {
    testing::write_bytes(dir.path() / "o.png", make_png(8, 4, chunks));
    // An error from opening the decoder is returned to the caller, so run reports failures of
    // either step.
    TZ_TRY(d, generation_decoder(dir.path() / "o.png"));
    return generation_orientation(d, dir.path() / "o.png");
  };
  // No chunk means orientation 1, and repeated chunks are accepted as long as they agree. Two
  // different values, or a value outside 1 to 8 such as 9, refuse the file instead of picking a
  // default.
  EXPECT_EQ(run({}).value(), 1);
  EXPECT_EQ(run({png_chunk("eXIf", exif(6))}).value(), 6);
  EXPECT_EQ(run({png_chunk("eXIf", exif(6)), png_chunk("eXIf", exif(6))}).value(), 6);
  auto disagree = run({png_chunk("eXIf", exif(1)), png_chunk("eXIf", exif(6))});
  ASSERT_FALSE(disagree);
  EXPECT_TRUE(is_unsupported_panorama(disagree.error()));
  auto bad_value = run({png_chunk("eXIf", exif(9))});
  ASSERT_FALSE(bad_value);
  EXPECT_TRUE(is_unsupported_panorama(bad_value.error()));

  testing::write_jpeg(dir.path() / "r.jpg", 32, 16,
                      {testing::app1(testing::exif_orientation_block(3))});
  auto d = generation_decoder(dir.path() / "r.jpg");
  ASSERT_TRUE(d);
  // The decoder reports the stored width, and the orientation is found separately.
  EXPECT_EQ(d->width(), 32u);
  EXPECT_EQ(generation_orientation(*d, dir.path() / "r.jpg").value(), 3);
}

TEST(UnsupportedMetadata, Rules) {
  EXPECT_FALSE(unsupported_metadata({}));
  EXPECT_TRUE(unsupported_metadata({{"Spherical", "FALSE"}}));
  // A leading plus sign is read as part of a number, so this is a top offset of 3 and the image is
  // cropped. The "x" below is not a number and therefore proves nothing.
  EXPECT_TRUE(unsupported_metadata({{"CroppedAreaTopPixels", "+3"}}));
  EXPECT_FALSE(unsupported_metadata({{"CroppedAreaTopPixels", "x"}}));
  // A cropped height of 10 against a full height of 11 shows that part of the panorama is missing.
  // With "?" there is no second number to compare, so the next case is not refused.
  EXPECT_TRUE(unsupported_metadata(
      {{"CroppedAreaImageHeightPixels", "10"}, {"FullPanoHeightPixels", "11"}}));
  EXPECT_FALSE(unsupported_metadata(
      {{"CroppedAreaImageHeightPixels", "10"}, {"FullPanoHeightPixels", "?"}}));
  EXPECT_TRUE(unsupported_metadata({{"ProjectionType", "conflicting"}}));
}

}  // namespace
}  // namespace tz::image
