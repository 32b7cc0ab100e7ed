/*
 * Reads an image's size, orientation, pixel width and XMP from its leading structure, without
 * decoding pixels. read_header recognises the format by its first bytes and hands a shared Walk to
 * the JPEG or PNG walker, which steps from block to block and fills in the header. Metadata blocks
 * are loaded through one byte budget, and what does not fit is skipped and flagged as incomplete.
 * XMP goes to the caller's sink as it is found, so the sink may already have run when a later
 * block makes the read fail.
 */
#include "image/codecs/header.h"

#include "image/metadata/exif.h"
#include "image/codecs/png_chunks.h"

namespace tz::image {
namespace {

// Bounds the work on a file made of very many tiny blocks. Reaching it is not an error: the walk
// returns without marking the header complete.
constexpr size_t kMaxSteps = 4096;
constexpr uint64_t kMetadataBudget = 65536;
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExtendedXmpId{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view kExifId{"Exif\0\0", 6};

// State of one pass over one file. It holds the source and the sink by reference, so both must
// outlive it.
struct Walk {
  const ByteSource& src;
  const XmpPacketSink& xmp;
  ImageHeader h;
  uint64_t remaining = kMetadataBudget;
  uint8_t png_depth = 8;
  uint8_t png_color = 2;
  bool png_trns = false;

  // What the PNG decoder makes of the colour type: palettes expand to RGB, tRNS adds alpha,
  // 16-bit samples stay 16-bit.
  uint8_t png_pixel_bytes() const {
    // Palette images count as 3 channels and gain a fourth with tRNS. 16-bit RGB gives 3 * 2 = 6
    // bytes, or 8 with tRNS.
    unsigned ch = png_color == 0 ? 1 : png_color == 4 ? 2 : png_color == 6 ? 4 : 3;
    if (png_trns && (png_color == 0 || png_color == 2 || png_color == 3)) ++ch;
    return static_cast<uint8_t>(png_depth == 16 ? ch * 2 : ch);
  }

  // A metadata block through the budget: nothing (and incomplete) when it does not fit.
  Result<std::optional<std::string>> budget_read(uint64_t at, uint64_t n) {
    // Compared before subtracting, since the unsigned budget would wrap. After a 60000-byte block
    // 5536 bytes remain: a block of 6000 is skipped and flagged, yet a later one of 5000 is still
    // read.
    if (remaining < n) {
      h.metadata_incomplete = true;
      return std::optional<std::string>{};
    }
    remaining -= n;
    TZ_TRY(s, src.read_string(at, static_cast<size_t>(n)));
    return std::optional<std::string>(std::move(s));
  }
  // The view points into a buffer that is freed soon after the call, so the sink must copy what it
  // wants to keep.
  void packet(std::string_view p) {
    if (xmp) xmp(p);
  }
};

// 0xC4, 0xC8 and 0xCC lie in the same range but are not frame headers: Huffman tables, a reserved
// code and arithmetic coding conditioning.
bool is_sof(uint8_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

Status walk_jpeg(Walk& w) {
  const uint64_t L = w.src.size();
  uint64_t pos = 2;
  char b[2];
  for (size_t step = 0; step < kMaxSteps; ++step) {
    TZ_CHECK(w.src.read_exact(pos, b, 2));
    pos += 2;
    if (static_cast<uint8_t>(b[0]) != 0xFF) return fail(unsupported_image_structure());
    uint8_t marker = static_cast<uint8_t>(b[1]);
    // Extra 0xFF bytes before a marker code are legal padding: FF FF E1 is read as marker E1.
    while (marker == 0xFF) {
      TZ_CHECK(w.src.read_exact(pos, b, 1));
      ++pos;
      marker = static_cast<uint8_t>(b[0]);
    }
    // End of image or start of scan. Compressed data follows a scan header, so the walk stops
    // there and does not look for later segments.
    if (marker == 0xD9 || marker == 0xDA) {
      w.h.complete = true;
      return {};
    }
    // These markers stand alone, with no length field; reading one would misplace all following
    // steps.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    TZ_TRY(len_bytes, w.src.read_string(pos, 2));
    pos += 2;
    uint16_t len = png::be16(len_bytes, 0);
    if (len < 2) return fail(unsupported_image_structure());
    // The stored length includes its own two bytes: 17 means a payload of 15. Values below 2 were
    // refused above, so this can't wrap.
    uint64_t payload = len - 2u;
    uint64_t end = pos + payload;
    if (end > L) return fail(unsupported_image_structure());
    if (is_sof(marker)) {
      if (payload < 6) return fail(unsupported_image_structure());
      TZ_TRY(f, w.src.read_string(pos, 6));
      // The payload starts with a precision byte, then the height before the width, then the
      // component count, where 1 means grey.
      w.h.height = png::be16(f, 1);
      w.h.width = png::be16(f, 3);
      w.h.decoded_bytes_per_pixel = static_cast<uint8_t>(f[5]) == 1 ? 1 : 3;
    } else if (marker == 0xE1) {
      TZ_TRY(data, w.budget_read(pos, payload));
      if (data) {
        std::string_view d = *data;
        if (d.starts_with(kExifId)) {
          // Passed with its "Exif" prefix still on, whereas the PNG walker passes the bare block.
          w.h.orientation = exif_orientation_lenient(d);
        } else if (d.size() >= kXmpId.size() && d.starts_with(kXmpId)) {
          w.packet(d.substr(kXmpId.size()));
        } else if (d.size() >= 34 && d.starts_with(kExtendedXmpId.substr(0, 34))) {
          // Extended XMP is not assembled, only flagged, so the caller knows that the packet it
          // received may not be everything.
          w.h.metadata_incomplete = true;
        }
      }
    }
    pos = end;
  }
  return {};  // marker limit: not complete
}

void xmp_itxt(Walk& w, std::string_view d) {
  // The keyword takes 17 bytes and its terminator sits at index 17. Other iTXt chunks are ignored
  // without a flag.
  if (d.size() < 18 || !d.starts_with(png::kXmpKeyword) || d[17] != '\0') return;
  if (d.size() <= 20) {
    w.h.metadata_incomplete = true;
    return;
  }
  uint8_t flag = static_cast<uint8_t>(d[18]), method = static_cast<uint8_t>(d[19]);
  // Two terminated strings, language tag and translated keyword, precede the text. If both are
  // empty, their terminators are at 20 and 21 and the text starts at 22.
  auto lang_end = d.find('\0', 20);
  if (lang_end == std::string_view::npos) {
    w.h.metadata_incomplete = true;
    return;
  }
  auto key_end = d.find('\0', lang_end + 1);
  if (key_end == std::string_view::npos) {
    w.h.metadata_incomplete = true;
    return;
  }
  std::string_view text = d.substr(key_end + 1);
  if (flag == 0 && method == 0) {
    w.packet(text);
  } else if (flag == 1 && method == 0) {
    // The chunk's stored bytes are already charged, so the cap is what they left: after a
    // 1000-byte chunk, 64536. The inflated size is then charged to the same budget.
    auto inflated = png::inflate_capped(text, static_cast<size_t>(w.remaining), false);
    if (!inflated) {
      w.h.metadata_incomplete = true;
      return;
    }
    w.remaining -= inflated->size();
    w.packet(*inflated);
  } else {
    w.h.metadata_incomplete = true;
  }
}

Status walk_png(Walk& w) {
  const uint64_t L = w.src.size();
  uint64_t pos = 8;
  for (size_t step = 0; step < kMaxSteps; ++step) {
    TZ_TRY(head, w.src.read_string(pos, 8));
    uint32_t len = png::be32(head, 0);
    std::string_view type = std::string_view(head).substr(4, 4);
    uint64_t data_at = pos + 8;
    // Skips the data and the 4-byte CRC, which is not verified. An IHDR at 8 has its data at 16
    // and the next chunk at 16 + 13 + 4 = 33. The 64-bit sum can't wrap, even with the largest
    // 32-bit length.
    uint64_t next = data_at + len + 4;
    if (next > L) return fail(unsupported_image_structure());
    if (type == "IHDR") {
      if (len != 13) return fail(unsupported_image_structure());
      TZ_TRY(d, w.src.read_string(data_at, 13));
      w.h.width = png::be32(d, 0);
      w.h.height = png::be32(d, 4);
      w.png_depth = static_cast<uint8_t>(d[8]);
      w.png_color = static_cast<uint8_t>(d[9]);
      w.h.has_alpha = w.png_color == 4 || w.png_color == 6;
    } else if (type == "tRNS") {
      w.h.has_alpha = true;
      w.png_trns = true;
    } else if (type == "IEND") {
      w.h.complete = true;
      return {};
    } else if (type == "eXIf") {
      TZ_TRY(d, w.budget_read(data_at, len));
      if (d) w.h.orientation = exif_orientation_lenient(*d);
    } else if (type == "iTXt") {
      TZ_TRY(d, w.budget_read(data_at, len));
      if (d) xmp_itxt(w, *d);
    }
    pos = next;
  }
  return {};
}

}  // namespace

Error unsupported_image_structure() {
  return Error::invalid_video("图片文件已损坏或不是 JPEG/PNG 图片");
}

Result<ImageHeader> read_header(const ByteSource& src, const XmpPacketSink& xmp) {
  TZ_TRY(lead, src.read_string(0, 8));
  Walk w{src, xmp, {}};
  if (static_cast<uint8_t>(lead[0]) == 0xFF && static_cast<uint8_t>(lead[1]) == 0xD8) {
    w.h.format = ImageFormat::Jpeg;
    TZ_CHECK(walk_jpeg(w));
  } else if (std::string_view(lead) == png::kSignature) {
    w.h.format = ImageFormat::Png;
    TZ_CHECK(walk_png(w));
    // Computed after the walk, because tRNS follows IHDR and changes the channel count.
    w.h.decoded_bytes_per_pixel = w.png_pixel_bytes();
  } else {
    return fail(unsupported_image_structure());
  }
  // A JPEG frame header may store height 0, which walk_jpeg accepts; such an image is refused
  // here.
  if (w.h.width == 0 || w.h.height == 0) return fail(unsupported_image_structure());
  return w.h;
}

Status check_decode_limit(const ImageHeader& header, uint64_t limit) {
  // Uses the pixel size that read_header worked out, so the header must come from a successful
  // read.
  auto ok = check_decode_limit(header.width, header.height, header.decoded_bytes_per_pixel, limit);
  if (!ok) return fail(to_error(ok.error()));
  return {};
}

Result<ImageHeader> read_header_file(const std::filesystem::path& path, const XmpPacketSink& xmp) {
  TZ_TRY(src, FileSource::open(path));
  return read_header(src, xmp);
}

}  // namespace tz::image
