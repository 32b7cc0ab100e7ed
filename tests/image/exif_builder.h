#pragma once
// Builds small TIFF-structured EXIF blocks for tests: IFD0 entries, an optional GPS IFD.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tz::testing {

struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string value;  // value bytes in the block's byte order (little-endian helpers below)
};

inline std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
inline std::string rationals(std::initializer_list<std::pair<uint32_t, uint32_t>> rs) {
  std::string s;
  for (auto [n, d] : rs) s += le32(n) + le32(d);
  return s;
}
inline std::string ascii(const std::string& text) {
  return text + std::string(1, '\0');
}

// Little-endian block: IFD0 (with a GPS pointer when `gps` is not empty), then the GPS IFD, then
// the out-of-line values.
inline std::string tiff_block(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry>& gps = {}) {
  if (!gps.empty()) ifd0.push_back({0x8825, 4, 1, le32(0)});  // patched below
  auto ifd_size = [](size_t n) { return 2 + 12 * n + 4; };
  uint32_t ifd0_off = 8;
  uint32_t gps_off = static_cast<uint32_t>(ifd0_off + ifd_size(ifd0.size()));
  uint32_t data_off = static_cast<uint32_t>(gps_off + (gps.empty() ? 0 : ifd_size(gps.size())));
  std::string data;
  auto write_ifd = [&](std::vector<TiffEntry> entries, bool patch) {
    std::string out = le16(static_cast<uint16_t>(entries.size()));
    for (auto& e : entries) {
      if (patch && e.tag == 0x8825) e.value = le32(gps_off);
      out += le16(e.tag) + le16(e.type) + le32(e.count);
      if (e.value.size() <= 4) {
        std::string v = e.value;
        v.resize(4, '\0');
        out += v;
      } else {
        out += le32(data_off + static_cast<uint32_t>(data.size()));
        data += e.value;
      }
    }
    out += le32(0);
    return out;
  };
  std::string block = "II" + le16(42) + le32(ifd0_off);
  block += write_ifd(ifd0, true);
  if (!gps.empty()) block += write_ifd(gps, false);
  return block + data;
}

inline TiffEntry orientation_entry(uint16_t v) {
  return {0x0112, 3, 1, le16(v)};
}

inline std::string be32s(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}
// A PNG chunk with its CRC.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32s(static_cast<uint32_t>(data.size())) + body + be32s(static_cast<uint32_t>(crc));
}
// Inserts chunks right after the IHDR chunk of an encoded PNG.
inline std::string png_with_chunks_after_ihdr(const std::string& png, const std::string& chunks) {
  return png.substr(0, 33) + chunks + png.substr(33);
}
inline std::string xmp_itxt(const std::string& packet) {
  return png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet);
}

// A JPEG with an APP1 EXIF segment inserted right after its start-of-image marker.
inline std::string with_exif_app1(const std::string& jpeg, const std::string& block) {
  std::string payload = std::string("Exif\0\0", 6) + block;
  uint16_t len = static_cast<uint16_t>(payload.size() + 2);
  std::string seg =
      std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xff);
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

}  // namespace tz::testing
