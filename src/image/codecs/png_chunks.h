#pragma once
// PNG chunk primitives shared by the metadata walkers: the signature, big-endian fields, the
// CRC-32 of the PNG kind and a zlib inflater whose output is capped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz::image::png {

inline constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
inline constexpr std::string_view kXmpKeyword{"XML:com.adobe.xmp"};

inline uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[at + 3])};
}
inline uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

// CRC-32 over the chunk type and data, continued from `crc` (start with 0).
uint32_t crc32(uint32_t crc, std::string_view bytes);

// Walks the chunks from the signature to IEND and checks each length against the bytes that
// remain: a length above 2^31 - 1, or data and CRC reaching past the end, is the fault returned
// (nothing when every chunk fits; bytes that end before IEND are left to the reader to report).
// A decoder runs this before it trusts any chunk length, so that a claimed length never becomes
// an allocation.
std::optional<std::string> chunk_overrun(std::string_view png);

// Inflates a zlib stream. Nothing when the stream is damaged, when it is not consumed
// completely, or when the output would exceed `max_output` bytes (at most max_output + 1 bytes
// are ever produced, so a small stream cannot expand beyond the cap in memory).
std::optional<std::string> inflate_capped(std::string_view zlib_data, size_t max_output,
                                          bool require_complete_input = true);

}  // namespace tz::image::png
