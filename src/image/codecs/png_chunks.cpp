/*
 * Checks a PNG's chunk lengths, computes chunk CRCs and inflates zlib data under an output cap.
 * The three functions share no state: each works on the bytes it is handed and reports failure
 * through its result.
 */
#include "image/codecs/png_chunks.h"

#include <zlib.h>

#include <fmt/format.h>

namespace tz::image::png {

uint32_t crc32(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The signature is skipped, not compared. Each chunk costs 12 bytes besides its data (length,
// type, CRC), so an IHDR of 13 data bytes at byte 8 puts the next chunk at 8 + 12 + 13 = 33. Bytes
// after IEND are not looked at.
std::optional<std::string> chunk_overrun(std::string_view png) {
  size_t pos = kSignature.size();
  while (pos < png.size()) {
    const size_t remaining = png.size() - pos;
    if (remaining < 12) return fmt::format("chunk header at byte {} is truncated", pos);
    const uint32_t length = be32(png, pos);
    if (length > 0x7fffffffu)
      return fmt::format("chunk length {} at byte {} is invalid", length, pos);
    if (length > remaining - 12)
      return fmt::format("chunk length {} at byte {} exceeds the {} bytes that remain", length, pos,
                         remaining - 12);
    if (png.substr(pos + 4, 4) == "IEND") return std::nullopt;
    pos += 12 + size_t{length};
  }
  return std::nullopt;
}

std::optional<std::string> inflate_capped(std::string_view data, size_t max_output,
                                          bool require_complete_input) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  // The extra byte tells a full output from an overflowing one: with a maximum of 10, a stream of
  // 10 bytes can still reach its end, while an 11th byte makes the result too long.
  const size_t cap = max_output + 1;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t room = std::min(sizeof buf, cap - out.size());
    if (room == 0) break;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::nullopt;
    }
    size_t produced = room - z.avail_out;
    out.append(buf, produced);
    if (produced == 0 && rc == Z_OK && z.avail_in == 0) {
      // Truncated stream: no more input and no end.
      inflateEnd(&z);
      return std::nullopt;
    }
  }
  bool ended = rc == Z_STREAM_END;
  bool consumed = z.avail_in == 0;
  inflateEnd(&z);
  if (out.size() > max_output || !ended) return std::nullopt;
  if (require_complete_input && !consumed) return std::nullopt;
  return out;
}

}  // namespace tz::image::png
