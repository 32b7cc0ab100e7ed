/*
 * Judges from header and XMP metadata whether an image is a complete 2:1 equirectangular panorama,
 * and prepares images for full decoding. During inspection the header reader passes each XMP
 * packet to a Metadata object, which merges the properties and notes conflicts; the verdicts are
 * drawn only after the header has been read. The decoding side opens the file once, and its
 * header, orientation and pixels all come from that same descriptor. Orientation is read again
 * there under stricter rules, with PNG chunks walked up to IEND.
 */
#include "image/metadata/inspect.h"

#include <fmt/format.h>

#include <vector>

#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "image/codecs/header.h"
#include "image/codecs/png_chunks.h"
#include "image/metadata/xmp.h"

namespace tz::image {
namespace {

// Also serves as an identity: is_unsupported_panorama recognises the error by comparing this exact
// text.
constexpr std::string_view kUnsupportedPanorama =
    "不支持此文件夹的全景格式。请使用同尺寸、已拼接、单目、完整 360°×180° 的 2:1 ERP 图片。";
constexpr std::string_view kGPano = "http://ns.google.com/photos/1.0/panorama/";
constexpr std::string_view kGSpherical = "http://ns.google.com/videos/1.0/spherical/";
constexpr size_t kMaxChunks = 4096;

const std::string* find(const PanoramaProperties& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

bool is_panorama_ns(std::string_view ns) {
  return ns == kGPano || ns == kGSpherical;
}

// The working state of one inspection.
struct Metadata {
  PanoramaProperties properties;
  // Set when a packet could not be read or two packets disagree. It rules out a full panorama but
  // does not by itself mark the image unsupported.
  bool incomplete = false;
  bool unsupported = false;

  void xmp(std::string_view packet);
};

// Collects the GPano / GSpherical properties of one packet.
struct PacketReader final : image::xml::Handler {
  PanoramaProperties map;
  // Local name of the panorama element whose text is awaited; empty while outside one.
  std::optional<std::string> current;
  bool unreadable = false;
  bool conflict = false;

  // Repeating a property with the same value is fine. A differing value replaces everything
  // collected with one projection that is not equirectangular, so unsupported_metadata rejects the
  // packet, and returning false ends the walk.
  bool store(std::string key, std::string value) {
    auto [it, inserted] = map.emplace(key, value);
    if (!inserted && it->second != value) {
      conflict = true;
      map.clear();
      map.emplace("ProjectionType", "conflicting");
      return false;
    }
    return true;
  }
  bool start(const image::xml::Name& element,
             const std::vector<image::xml::Attribute>& attributes) override {
    if (is_panorama_ns(element.ns))
      current = element.local;
    else
      current.reset();
    for (const auto& a : attributes) {
      if (!is_panorama_ns(a.name.ns)) continue;
      // A value without references is used as it stands; one whose references cannot be resolved
      // makes the packet unreadable.
      auto value =
          a.has_reference ? image::xml::resolve_references(a.value) : std::optional(a.value);
      if (!value || !utf8::valid(*value)) {
        unreadable = true;
        return false;
      }
      if (!store(utf8::lossy(a.name.local), std::move(*value))) return false;
    }
    return true;
  }
  bool end() override {
    // Any closing element clears the name, so text after a nested element is not credited to the
    // outer one.
    current.reset();
    return true;
  }
  bool text(std::string_view raw, bool reference, bool cdata) override {
    if (cdata) return true;
    std::string_view t = utf8::trim(raw);
    if (t.empty()) return true;
    // Checked before asking whether a property is open, so a reference in any non-blank text ends
    // the walk.
    if (reference || !utf8::valid(t)) {
      unreadable = true;
      return false;
    }
    if (!current) return true;
    return store(*current, std::string(t));
  }
};

void Metadata::xmp(std::string_view packet) {
  PacketReader r;
  bool ok = image::xml::walk(packet, r);
  // An unreadable packet contributes nothing, not even properties read before the failure. A
  // conflict also stops the walk but goes on below, carrying its marker projection.
  if (!ok && !r.conflict) {
    incomplete = true;
    return;
  }
  // Each packet is judged before merging, since a later packet's value overwrites an earlier one.
  if (unsupported_metadata(r.map)) unsupported = true;
  for (auto& [k, v] : r.map) {
    auto it = properties.find(k);
    if (it != properties.end()) {
      // If one packet gives FullPanoWidthPixels as 8000 and another as 4000, both flags are set;
      // the flags, not the value kept, carry the outcome.
      if (it->second != v) {
        incomplete = true;
        unsupported = true;
      }
      it->second = v;
    } else {
      properties.emplace(k, v);
    }
  }
}

bool full_equirectangular(const image::ImageHeader& h, const Metadata& m) {
  const uint64_t W = h.width, H = h.height;
  if (!h.complete || h.metadata_incomplete || m.incomplete || m.unsupported) return false;
  // Doubling in 64 bits cannot wrap, and the cap matches the range of a 32-bit width: a height of
  // 4096 requires 8192, while 2^31 requires 4294967295.
  if (W != std::min<uint64_t>(2 * H, UINT32_MAX)) return false;
  const std::string* projection = find(m.properties, "ProjectionType");
  if (!projection || utf8::ascii_lower(*projection) != "equirectangular") return false;
  // All six properties must be present, parse as numbers and match the stored size, so an 8192 ×
  // 4096 image needs both widths at 8192, both heights at 4096 and both offsets at 0.
  const std::pair<std::string_view, uint64_t> wanted[] = {
      {"CroppedAreaLeftPixels", 0},        {"CroppedAreaTopPixels", 0},
      {"CroppedAreaImageWidthPixels", W},  {"FullPanoWidthPixels", W},
      {"CroppedAreaImageHeightPixels", H}, {"FullPanoHeightPixels", H}};
  for (const auto& [key, value] : wanted) {
    const std::string* v = find(m.properties, key);
    if (!v) return false;
    auto parsed = parse_plain_unsigned<uint64_t>(*v);
    if (!parsed || *parsed != value) return false;
  }
  return true;
}

Result<InspectedImage> inspect_with(const std::filesystem::path& path) {
  Metadata m;
  // The callback fills m while the header is being read, so m is complete only after this line.
  TZ_TRY(h, image::read_header_file(path, [&m](std::string_view p) { m.xmp(p); }));
  InspectedImage out;
  out.path = path;
  out.has_alpha = h.has_alpha;
  out.orientation = h.orientation;
  // The merged set is judged as well, because a cropped width in one packet and a full width in
  // another can only be compared once they are together.
  out.unsupported = m.unsupported || unsupported_metadata(m.properties);
  out.full_equirectangular = full_equirectangular(h, m);
  out.width = h.displayed_width();
  out.height = h.displayed_height();
  return out;
}

}  // namespace

Error invalid() {
  return Error::invalid_video(std::string(kUnsupportedPanorama));
}

bool is_unsupported_panorama(const Error& e) {
  // The kind alone is not enough: inspect_image raises the same kind with a different text.
  return e.is(Error::Kind::InvalidVideo) && e.text() && *e.text() == kUnsupportedPanorama;
}

// The header walk fails with an I/O error or a structural refusal; the structural one is
// judged by the caller's role (whatever text the walk gave it).
Result<InspectedImage> inspect(const std::filesystem::path& path) {
  auto r = inspect_with(path);
  if (!r && !r.error().is(Error::Kind::Io)) return fail(invalid());
  return r;
}

Result<InspectedImage> inspect_image(const std::filesystem::path& path) {
  auto r = inspect_with(path);
  if (!r && !r.error().is(Error::Kind::Io))
    return fail(
        Error::invalid_video(fmt::format("图片文件已损坏或不是 JPEG/PNG 图片：{}", path.string())));
  return r;
}

// Reports only what contradicts a full mono panorama. Missing properties and numbers that do not
// parse are no objection here, whereas full_equirectangular demands them.
bool unsupported_metadata(const PanoramaProperties& m) {
  if (m.empty()) return false;
  for (std::string_view key : {"Stitched", "Spherical"})
    if (const std::string* v = find(m, key); v && utf8::ascii_lower(*v) == "false") return true;
  for (std::string_view key : {"CroppedAreaLeftPixels", "CroppedAreaTopPixels"})
    if (const std::string* v = find(m, key))
      if (auto n = parse_plain_signed<int64_t>(*v); n && *n != 0) return true;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"CroppedAreaImageWidthPixels", "FullPanoWidthPixels"},
      {"CroppedAreaImageHeightPixels", "FullPanoHeightPixels"}};
  for (const auto& [a, b] : pairs) {
    const std::string* va = find(m, a);
    const std::string* vb = find(m, b);
    if (!va || !vb) continue;
    auto na = parse_plain_signed<int64_t>(*va), nb = parse_plain_signed<int64_t>(*vb);
    // A cropped width of 6000 against a full width of 8000 marks a partial panorama.
    if (na && nb && *na != *nb) return true;
  }
  if (const std::string* v = find(m, "ProjectionType");
      v && utf8::ascii_lower(*v) != "equirectangular")
    return true;
  for (const auto& [key, value] : m) {
    // Matches any key containing "stereo" in any letter case: StereoMode with "mono" passes, with
    // "top-bottom" it does not.
    if (utf8::ascii_lower(key).find("stereo") == std::string::npos) continue;
    std::string v = utf8::ascii_lower(value);
    if (v != "0" && v != "mono" && v != "none" && v != "monoscopic") return true;
  }
  return false;
}

image::ImageResult<image::Decoded> GenerationDecoder::decode() const {
  // The compressed file is read whole from the open file, bounded by the limit as the decoders
  // are (no image of the pipeline compresses to more than its decoded size).
  const uint64_t size = source_->size();
  // Tested before the buffer is allocated, since the size comes straight from the file.
  if (size > image::kDecodeAllocationLimit)
    return std::unexpected(image::ImageError::from_io(
        IoError::custom(fmt::format("file of {} bytes exceeds the read limit of {} bytes", size,
                                    image::kDecodeAllocationLimit))));
  std::string bytes(static_cast<size_t>(size), '\0');
  if (auto read = source_->read_exact(0, bytes.data(), bytes.size()); !read) {
    const IoError* io = read.error().io_error();
    return std::unexpected(
        image::ImageError::from_io(io ? *io : IoError::custom(read.error().display())));
  }
  return image::decode_memory(bytes, image::kDecodeAllocationLimit);
}

Result<GenerationDecoder> generation_decoder(const std::filesystem::path& path) {
  TZ_TRY(src, image::FileSource::open(path));
  // A file shorter than 16 bytes gives a shorter lead instead of an end-of-file error.
  std::string lead(static_cast<size_t>(std::min<uint64_t>(src.size(), 16)), '\0');
  TZ_CHECK(src.read_exact(0, lead.data(), lead.size()));
  auto format = image::guess_format(lead);
  if (!format) return fail(Error::io(IoError::custom("The image format could not be determined")));
  auto header = image::read_header(src);
  if (!header) return fail(invalid());
  GenerationDecoder d;
  // The source moves into shared ownership only after the header has been read from it. Copies of
  // the decoder then share one open descriptor.
  d.source_ = std::make_shared<const image::FileSource>(std::move(src));
  d.format_ = *format;
  d.width_ = header->width;
  d.height_ = header->height;
  d.orientation_ = header->orientation;
  return d;
}

// Offsets inside the block count from `start` and are checked against `length`, so a block
// embedded in a larger file cannot lead to reads beyond itself.
Result<uint8_t> tiff_orientation_from_file(const image::ByteSource& src, uint64_t start,
                                           uint64_t length) {
  if (length < 8) return fail(invalid());
  TZ_TRY(head, src.read_string(start, 8));
  bool little;
  if (head[0] == 'I' && head[1] == 'I')
    little = true;
  else if (head[0] == 'M' && head[1] == 'M')
    little = false;
  else
    return fail(invalid());
  auto u16 = [little](std::string_view b, size_t at) -> uint16_t {
    uint8_t x = static_cast<uint8_t>(b[at]), y = static_cast<uint8_t>(b[at + 1]);
    return little ? static_cast<uint16_t>(x | (y << 8)) : static_cast<uint16_t>((x << 8) | y);
  };
  auto u32 = [&](std::string_view b, size_t at) -> uint32_t {
    uint32_t x = u16(b, at), y = u16(b, at + 2);
    // The two halves swap roles with the byte order: little-endian 08 00 00 00 gives x = 8, y = 0,
    // big-endian 00 00 00 08 gives x = 0, y = 8, and both yield 8.
    return little ? (x | (y << 16)) : ((x << 16) | y);
  };
  if (u16(head, 2) != 42) return fail(invalid());
  uint64_t offset = u32(head, 4);
  if (offset + 2 > length) return fail(invalid());
  TZ_TRY(count_bytes, src.read_string(start + offset, 2));
  uint64_t count = u16(count_bytes, 0);
  if (offset + 12 * count + 2 > length) return fail(invalid());
  // The 16-bit count limits this read to 65535 × 12 = 786420 bytes.
  TZ_TRY(entries, src.read_string(start + offset + 2, static_cast<size_t>(12 * count)));
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = static_cast<size_t>(12 * i);
    if (u16(entries, at) != 0x0112) continue;
    uint16_t type = u16(entries, at + 2);
    uint32_t n = u32(entries, at + 4);
    uint16_t value = u16(entries, at + 8);
    // The first orientation entry decides, and a malformed one is an error instead of being
    // skipped.
    if (type != 3 || n != 1 || value < 1 || value > 8) return fail(invalid());
    return static_cast<uint8_t>(value);
  }
  return uint8_t{1};
}

Result<uint8_t> generation_orientation(const GenerationDecoder& decoder,
                                       const std::filesystem::path&) {
  const image::FileSource& src = *decoder.source_;
  TZ_TRY(lead, src.read_string(0, 8));
  // Other formats keep the orientation found by the header reader; only PNG is walked again.
  if (std::string_view(lead) != image::png::kSignature) return decoder.orientation();
  const uint64_t L = src.size();
  uint64_t pos = 8;
  std::optional<uint8_t> found;
  for (size_t step = 0; step < kMaxChunks; ++step) {
    TZ_TRY(head, src.read_string(pos, 8));
    uint32_t len = image::png::be32(head, 0);
    std::string_view type = std::string_view(head).substr(4, 4);
    uint64_t data_at = pos + 8;
    // Type and length take 8 bytes and the CRC 4. The sum is 64-bit, so a large length cannot wrap
    // below the file size.
    uint64_t next = data_at + len + 4;
    if (next > L) return fail(invalid());
    if (type == "IEND") return found.value_or(1);
    if (type == "eXIf") {
      TZ_TRY(o, tiff_orientation_from_file(src, data_at, len));
      // Several eXIf chunks are accepted only when they agree: 6 and 6 pass, 6 and 1 do not. A
      // chunk without an orientation entry counts as 1.
      if (found && *found != o) return fail(invalid());
      found = o;
    }
    pos = next;
  }
  // Reached when kMaxChunks chunks have passed without an IEND.
  return fail(invalid());
}

}  // namespace tz::image
