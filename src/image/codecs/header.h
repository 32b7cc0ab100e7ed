#pragma once
// Header-only reading of JPEG and PNG files: stored size, alpha flag, EXIF orientation and the
// XMP packets found on the way, without decoding pixels. At most 4,096 markers or chunks are
// visited and at most 65,536 bytes of metadata (blocks and inflated XMP text together) are read;
// image data is skipped by seeking. Panorama inspection interprets the XMP packets it is given.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/errors/error.h"
#include "image/codecs/image.h"
#include "image/codecs/source.h"

namespace tz::image {

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  uint32_t width = 0;      // as stored
  uint32_t height = 0;     // as stored
  bool has_alpha = false;  // PNG colour type 4 or 6, or a tRNS chunk; never JPEG
  uint8_t orientation = 1;
  // Bytes a pixel takes once decoded: the PNG colour type and depth with tRNS as alpha (palette
  // as RGB), one byte for a one-component JPEG and three otherwise.
  uint8_t decoded_bytes_per_pixel = 3;
  bool complete = false;             // the walk reached IEND / EOI / SOS
  bool metadata_incomplete = false;  // some metadata block was skipped or unreadable

  // Size as displayed: exchanged for orientations 5 to 8.
  uint32_t displayed_width() const { return orientation >= 5 ? height : width; }
  uint32_t displayed_height() const { return orientation >= 5 ? width : height; }
};

// Receives each XMP packet (already inflated); the header walk goes on afterwards.
using XmpPacketSink = std::function<void(std::string_view packet)>;

// The structural refusal of a header: an unrecognised signature, a JPEG marker without its 0xFF,
// a segment length below 2, a segment or chunk reaching beyond the file, an IHDR that is not 13
// bytes, a frame header below 6 bytes, no size found. It is the invalid-video case with a plain
// image-fault message; panorama inspection, which judges its input as a panorama, reports its own
// refusal in its place.
Error unsupported_image_structure();

Result<ImageHeader> read_header(const ByteSource& src, const XmpPacketSink& xmp = {});

// The decoders' allocation check applied to a header's stored size, so that a picture that could
// never be decoded is refused where it is taken in: the plain-message case with the decoders'
// limit text ("The image {}x{} exceeds the decoding memory limit of {} bytes").
Status check_decode_limit(const ImageHeader& header, uint64_t limit = kDecodeAllocationLimit);
Result<ImageHeader> read_header_file(const std::filesystem::path& path,
                                     const XmpPacketSink& xmp = {});

}  // namespace tz::image
