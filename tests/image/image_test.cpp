/*
 * Exercises the image code from end to end: encoding and decoding, pixel operations, saving, and
 * header-only reading with its memory and metadata limits. Most inputs start from gradient, whose
 * samples vary by position and channel, and are then encoded, cut or spliced with chunks before
 * being read back. Tests that need JPEG or TIFF files run FFmpeg or ImageMagick and fail if those
 * programs cannot run. Failures are checked by error kind, because callers can tell damaged,
 * unsupported, oversized and unreadable input apart.
 */
#include "image/codecs/image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/errors/io_kinds.h"
#include "core/result_checks.h"
#include "image/codecs/header.h"
#include "image/codecs/png_chunks.h"
#include "image/exif_builder.h"
#include "image/test_support.h"

namespace tz::image {
namespace {

using namespace tz::testing;

Image gradient(uint32_t w, uint32_t h, PixelLayout l) {
  Image img = Image::blank(w, h, l);
  uint16_t max = is_16bit(l) ? 65535 : 255;
  // Values wrap at the sample range: at x = 7, y = 0, channel 0, an 8-bit layout stores 259 % 256
  // = 3 while a 16-bit one stores 259. Different steps for x, y and channel make swapped axes or
  // channels show up in comparisons.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < channels(l); ++c)
        img.set_sample(x, y, c, static_cast<uint16_t>((x * 37 + y * 11 + c * 50) % (max + 1u)));
  return img;
}

// A PNG chunk with its CRC.
std::string chunk(std::string_view type, std::string_view data) {
  std::string c = le32(0);
  uint32_t n = static_cast<uint32_t>(data.size());
  // PNG stores the length big-endian and counts the data alone, so a 13-byte IHDR gives 00 00 00
  // 0D.
  c = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
       static_cast<char>(n)};
  std::string body = std::string(type) + std::string(data);
  // The CRC covers the type and the data but not the length, which is why those two are joined
  // first.
  uint32_t crc = png::crc32(0, body);
  return c + body +
         std::string{static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                     static_cast<char>(crc >> 8), static_cast<char>(crc)};
}

TEST(ImageCodec, PngRoundTripEveryLayout) {
  for (auto l : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8,
                 PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16}) {
    // At 17 × 9 the 16-bit samples go past 255, so losing or swapping a byte of a sample would
    // break the equality below.
    Image img = gradient(17, 9, l);
    auto bytes = encode_png_to_string(img);
    ASSERT_TRUE(bytes);
    auto back = decode_memory(*bytes);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->image, img) << static_cast<int>(l);
    EXPECT_EQ(back->format, ImageFormat::Png);
  }
}

TEST(ImageCodec, RealFilesFromFfmpegAndImageMagick) {
  TempDir dir;
  auto jpg = dir.path() / "a.jpg";
  ASSERT_TRUE(make_lavfi_image(jpg, "testsrc=size=64x48", "yuvj420p"));
  auto d = decode_file(jpg);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->format, ImageFormat::Jpeg);
  EXPECT_EQ(d->image.layout, PixelLayout::Rgb8);
  EXPECT_EQ(d->image.width, 64u);
  auto tif = dir.path() / "a.tif";
  // The TIFF is expected to decode as RGBA although the picture is plain red. Pixel (4, 2) is the
  // last one of the 5 × 3 image, so the checks also cover the far corner.
  ASSERT_TRUE(run_quiet({"/usr/bin/convert", "-size", "5x3", "xc:red", tif.string()}));
  auto t = decode_file(tif);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->image.layout, PixelLayout::Rgba8);
  EXPECT_EQ(t->image.sample(4, 2, 0), 255);
  EXPECT_EQ(t->image.sample(4, 2, 1), 0);
  // EXIF orientation as the decoder sees it.
  auto rot = dir.path() / "rot.jpg";
  // The same JPEG with only an orientation segment added, so any difference in the results below
  // comes from that tag.
  write_bytes(rot, with_exif_app1(read_bytes(jpg), tiff_block({orientation_entry(6)})));
  auto r = decode_file(rot);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exif_orientation, 6);
  auto h = read_header_file(rot);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->orientation, 6);
  // The header keeps the stored width. Orientation 6 is a quarter turn, so the displayed width is
  // the stored height, 48.
  EXPECT_EQ(h->width, 64u);
  EXPECT_EQ(h->displayed_width(), 48u);
  EXPECT_FALSE(h->has_alpha);
}

TEST(ImageCodec, BadInputsFailClearly) {
  TempDir dir;
  Image img = gradient(40, 30, PixelLayout::Rgba8);
  std::string png = value_of(encode_png_to_string(img));
  auto truncated = decode_memory(std::string_view(png).substr(0, png.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, ImageError::Kind::Decoding);
  // A file cut inside the header: the reader's end of file, an I/O error of that kind.
  write_bytes(dir.path() / "cut.png", png.substr(0, 10));
  // Ten bytes are the 8-byte signature and two bytes of the IHDR length.
  auto cut = read_header_file(dir.path() / "cut.png");
  ASSERT_FALSE(cut);
  ASSERT_TRUE(cut.error().io_error()) << cut.error().display();
  EXPECT_TRUE(is_unexpected_eof(*cut.error().io_error()));
  auto wrong = decode_memory("GIF89a....");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ImageError::Kind::Unsupported);
  // A decompression bomb: a header of 60000 × 60000 RGBA with a tiny body is refused before
  // any pixel memory is taken.
  std::string ihdr;
  for (uint32_t v : {60000u, 60000u})
    ihdr += std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                        static_cast<char>(v >> 8), static_cast<char>(v)};
  // Depth 8 and colour type 6 mean four bytes a pixel, so the claimed image would need 60000 ×
  // 60000 × 4 = 14.4 billion bytes.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string bomb = std::string(png::kSignature) + chunk("IHDR", ihdr) +
                     chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
                     chunk("IEND", "");
  auto b = decode_memory(bomb);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ImageError::Kind::Limits) << b.error().text;
  EXPECT_NE(b.error().text.find("memory limit"), std::string::npos);
  // The same kind of bomb as a JPEG made by ImageMagick, decoded with a small limit.
  auto jpg = dir.path() / "big.jpg";
  ASSERT_TRUE(run_quiet({"/usr/bin/convert", "-size", "2000x2000", "xc:gray", jpg.string()}));
  // The limit is 1,048,576 bytes, while 2000 × 2000 pixels need 4,000,000 bytes even at one byte
  // each.
  auto j = decode_file(jpg, 1 << 20);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind, ImageError::Kind::Limits);
  // A 48-byte PNG whose tEXt chunk claims 0x7460ff7a bytes (a fuzz finding): the length is held
  // against the bytes that remain before libpng could allocate for it.
  const std::string claimed = {'\x89', 'P',    'N',    'G', '\r', '\n',   '\x1a', '\n', 0,   0,
                               0,      13,     'I',    'H', 'D',  'R',    0,      0,    0,   4,
                               0,      0,      0,      3,   8,    6,      0,      0,    0,   '\xb4',
                               '\xf4', '\xae', '\xc6', 't', '`',  '\xff', 'z',    't',  'E', 'X',
                               't',    'C',    'o',    'm', 'm',  'e',    'n',    't'};
  auto overrun = decode_memory(claimed + std::string("\0hello", 6));
  ASSERT_FALSE(overrun);
  EXPECT_EQ(overrun.error().kind, ImageError::Kind::Decoding);
  // 1952513914 is 0x7460ff7a in decimal, and byte 33 is where the chunk after IHDR starts: 8
  // signature bytes plus 25 for IHDR.
  EXPECT_NE(overrun.error().text.find("chunk length 1952513914 at byte 33 exceeds"),
            std::string::npos)
      << overrun.error().text;
  auto missing = decode_file(dir.path() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ImageError::Kind::Io);
  // Converting to the general error type must keep the I/O kind, so that a missing file is still
  // told apart from a bad one.
  EXPECT_TRUE(to_error(missing.error()).is(Error::Kind::Io));
}

TEST(ImageOps, ConvertOrientationResize) {
  Image rgba = gradient(3, 2, PixelLayout::Rgba16);
  Image eight = convert(rgba, PixelLayout::Rgba8);
  // Narrowing divides by 257 with rounding, so 65535 maps to 255. The sample here is 37 + 11 = 48,
  // and (48 + 128) / 257 gives 0.
  EXPECT_EQ(eight.sample(1, 1, 0), (rgba.sample(1, 1, 0) + 128) / 257);
  Image gray = convert(Image::blank(1, 1, PixelLayout::L8, 200), PixelLayout::Rgba8);
  // Gray is copied into the colour channels, and the added alpha is opaque.
  EXPECT_EQ(gray.sample(0, 0, 2), 200);
  EXPECT_EQ(gray.sample(0, 0, 3), 255);
  // Orientation 6 turns a 3 × 2 image into 2 × 3 with the bottom-left pixel at the top left.
  Image o = gradient(3, 2, PixelLayout::L8);
  Image r6 = apply_orientation(o, 6);
  ASSERT_EQ(r6.width, 2u);
  // The source samples are 11 at (0, 1) and 0 at (0, 0), so a turn the other way would not pass.
  EXPECT_EQ(r6.sample(0, 0, 0), o.sample(0, 1, 0));
  EXPECT_EQ(r6.sample(1, 0, 0), o.sample(0, 0, 0));
  for (uint8_t k = 1; k <= 8; ++k) {
    Image once = apply_orientation(o, k);
    EXPECT_EQ(once.width * once.height, 6u);
  }
  // Orientation 3 is a half turn, so applying it twice must give back the same image.
  EXPECT_EQ(apply_orientation(apply_orientation(o, 3), 3), o);
  // Lanczos: a flat image stays flat, the result is deterministic, sizes are exact.
  Image flat = Image::blank(50, 40, PixelLayout::Rgb8, 77);
  Image small = resize_lanczos3(flat, 13, 7);
  ASSERT_EQ(small.width, 13u);
  // Filter weights that did not add up to one, above all near the edges, would move some samples
  // away from 77.
  for (uint8_t v : small.data) EXPECT_EQ(v, 77);
  Image g = gradient(64, 48, PixelLayout::Rgba8);
  EXPECT_EQ(resize_lanczos3(g, 20, 15), resize_lanczos3(g, 20, 15));
  Image up = resize_lanczos3(g, 100, 70);
  EXPECT_EQ(up.height, 70u);
}

TEST(ImageWrite, SaveReplacesALinkWithoutTouchingTheOriginal) {
  TempDir dir;
  auto original = dir.path() / "original.png";
  auto linked = dir.path() / "linked.png";
  write_bytes(original, "user's photo bytes");
  // Both names now refer to the same file data. Writing into linked.png in place would also change
  // original.png, so the save has to put a new file under the linked name.
  std::filesystem::create_hard_link(original, linked);
  ASSERT_TRUE(save_image(linked, gradient(4, 4, PixelLayout::Rgb8)));
  EXPECT_EQ(read_bytes(original), "user's photo bytes");
  auto back = decode_file(linked);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image.width, 4u);
  // The format follows from the extension, and one that cannot be written is reported as an
  // encoding error.
  auto bad = save_image(dir.path() / "x.bmp", gradient(1, 1, PixelLayout::L8));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ImageError::Kind::Encoding);
}

TEST(Header, PngStructureAndRefusals) {
  Image img = gradient(10, 6, PixelLayout::Rgb8);
  std::string png = value_of(encode_png_to_string(img));
  auto h = read_header(MemorySource(png));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 10u);
  EXPECT_FALSE(h->has_alpha);
  EXPECT_TRUE(h->complete);
  // tRNS after IHDR declares alpha; eXIf gives the orientation; an XMP iTXt reaches the sink.
  std::string with = png.substr(0, 33) + chunk("tRNS", std::string(6, '\0')) +
                     chunk("eXIf", tiff_block({orientation_entry(8)})) +
                     chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0<x/>", 26)) +
                     png.substr(33);
  std::string seen;
  // The sink copies the text into its own string, so the check below does not rely on the view
  // staying valid after the call.
  auto h2 = read_header(MemorySource(with), [&](std::string_view p) { seen = p; });
  ASSERT_TRUE(h2) << h2.error().display();
  EXPECT_TRUE(h2->has_alpha);
  EXPECT_EQ(h2->orientation, 8);
  // Orientation 8 is a quarter turn too, so the 10 × 6 image is displayed 6 wide.
  EXPECT_EQ(h2->displayed_width(), 6u);
  EXPECT_EQ(seen, "<x/>");
  // Byte 11 is the low byte of the IHDR length, so the declared length becomes 127 in place of 13.
  std::string overlong = png.substr(0, 8) + png.substr(8, 3) + "\x7f" + png.substr(12);
  auto o = read_header(MemorySource(overlong));
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().is(Error::Kind::InvalidVideo));
  auto sig = read_header(MemorySource("not an image at all"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().is(Error::Kind::InvalidVideo));
  // Three bytes are too few to judge the signature, so this is a read error, whereas the longer
  // text above is refused for its content.
  auto tiny = read_header(MemorySource("\x89PN"));
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(tiny.error().is(Error::Kind::Io));
}

// The decoders' allocation limit applied to stored sizes: the bytes a pixel takes follow the PNG
// colour type, depth and tRNS, and the JPEG component count.
TEST(Header, DecodeLimitOfStoredSizes) {
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  struct Case {
    uint32_t w, h;
    char depth, color;
    bool trns, fits;
  };
  // The limit is 536870912 bytes and may be met exactly: 16384 × 8192 × 4 fits, and 16-bit samples
  // double it. Gray at 23170 × 23170 needs 536848900 bytes and fits until tRNS adds an alpha byte.
  // A palette image of 16385 × 8192 takes three bytes a pixel, 402677760, or four with tRNS,
  // 536903680, which is too many.
  const Case cases[] = {
      {100000, 100000, 8, 6, false, false}, {16384, 8192, 8, 6, false, true},
      {16384, 8192, 16, 6, false, false},   {23170, 23170, 8, 0, false, true},
      {23170, 23170, 8, 0, true, false},    {23170, 23170, 1, 0, false, true},
      {16385, 8192, 8, 3, false, true},     {16385, 8192, 8, 3, true, false},
  };
  for (const auto& c : cases) {
    std::string png = std::string(png::kSignature) +
                      chunk("IHDR", be(c.w) + be(c.h) + std::string{c.depth, c.color, 0, 0, 0}) +
                      (c.trns ? chunk("tRNS", std::string(2, '\0')) : std::string()) +
                      chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
                      chunk("IEND", "");
    auto h = read_header(MemorySource(png));
    // Reading the header succeeds for oversized images too; the limit is a separate check on the
    // result.
    ASSERT_TRUE(h) << h.error().display();
    auto fits = check_decode_limit(*h);
    EXPECT_EQ(fits.has_value(), c.fits) << c.w << "x" << c.h << " colour " << int{c.color};
    if (!fits) {
      EXPECT_EQ(*fits.error().text(),
                fmt::format("The image {}x{} exceeds the decoding memory limit of 536870912 bytes",
                            c.w, c.h));
    }
  }
  TempDir dir;
  for (auto [colour, fits] : {std::pair{"Grayscale", true}, std::pair{"TrueColor", false}}) {
    auto jpg = dir.path() / (std::string(colour) + ".jpg");
    ASSERT_TRUE(run_quiet(
        {"/usr/bin/convert", "-size", "2000x1000", "xc:gray", "-type", colour, jpg.string()}));
    auto h = read_header_file(jpg);
    ASSERT_TRUE(h) << h.error().display();
    // The limit is 4,000,000 bytes: one component needs 2,000,000 and fits, three need 6,000,000
    // and do not.
    EXPECT_EQ(check_decode_limit(*h, 2000 * 1000 * 2).has_value(), fits) << colour;
  }
}

TEST(Header, CompressedXmpBeyondTheBudgetIsSkipped) {
  Image img = gradient(4, 4, PixelLayout::Rgb8);
  std::string png = value_of(encode_png_to_string(img));
  // 200 KB of XMP text compresses to a few hundred bytes but inflates past the 64 KiB budget.
  std::string big(200000, ' ');
  // compress takes n as the room available and sets it to the bytes written, so the buffer starts
  // at the worst-case size and is cut down afterwards.
  uLongf n = compressBound(big.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(big.data()),
           big.size());
  z.resize(n);
  // The byte 1 after the keyword's terminator marks the text as compressed, and the 0 after it
  // names the zlib method.
  std::string itxt = std::string("XML:com.adobe.xmp\0\x01\x00\0\0", 22) + z;
  std::string hostile = png.substr(0, 33) + chunk("iTXt", itxt) + png.substr(33);
  bool called = false;
  auto h = read_header(MemorySource(hostile), [&](std::string_view) { called = true; });
  // Skipping the packet is not an error: the header is still returned, the sink is not called, and
  // the flag records that metadata was left out.
  ASSERT_TRUE(h);
  EXPECT_FALSE(called);
  EXPECT_TRUE(h->metadata_incomplete);
}

}  // namespace
}  // namespace tz::image
