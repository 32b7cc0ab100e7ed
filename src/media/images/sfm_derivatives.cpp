/*
 * Turns a frame with alpha into the two images used for COLMAP: a colour image without alpha,
 * blended onto black, and a grey mask holding the alpha. Writing computes both in memory, replaces
 * the old files and, when the source PNG has camera metadata, streams the encoder through
 * MetadataWriter. Validation repeats the same pixel computation and demands identical results, so
 * a change to the arithmetic makes derivatives written earlier fail. Frames without alpha are
 * instead checked as plain copies with an optional, fully white mask.
 */
#include "media/images/sfm_derivatives.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/codecs/header.h"
#include "media/images/image_sequence.h"

namespace tz::media {
namespace {

using image::Image;
using image::PixelLayout;

Error content_mismatch(const std::filesystem::path& p) {
  return Error::message(fmt::format("COLMAP 图片内容与原始准备帧不一致：{}", p.string()));
}

// A missing file counts as success. Unlinking drops just this name, so another hard link to the
// old file keeps its content.
Status remove_if_present(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

// Opens and decodes for validation: open and format-guess failures are I/O errors.
Result<Image> decode_for_validation(const std::filesystem::path& p) {
  auto d = image::decode_file(p);
  if (!d) return fail(derivative_image_error(d.error()));
  return std::move(d->image);
}

}  // namespace

Result<SfmPixels> ordinary_sfm_pixels(const Image& img, const CancellationToken& cancel) {
  // Only the two 16-bit layouts with alpha keep 16 bits per channel; any other input yields an
  // 8-bit derivative.
  const bool wide = img.layout == PixelLayout::La16 || img.layout == PixelLayout::Rgba16;
  Image rgba = image::convert(img, wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8);
  SfmPixels out;
  out.derivative =
      Image::blank(img.width, img.height, wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
  for (uint32_t y = 0; y < img.height; ++y) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    for (uint32_t x = 0; x < img.width; ++x) {
      uint32_t a = rgba.sample(x, y, 3);
      for (unsigned c = 0; c < 3; ++c) {
        uint32_t v = rgba.sample(x, y, c);
        // Adding half the divisor rounds to nearest: v = 200 with a = 128 gives (25600 + 127) /
        // 255 = 100. The 16-bit maximum, 65535 * 65535 + 32767, still fits in uint32_t.
        uint32_t r = wide ? (v * a + 32767) / 65535 : (v * a + 127) / 255;
        out.derivative.set_sample(x, y, c, static_cast<uint16_t>(r));
      }
    }
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  // The mask is 8-bit even for wide input, which needs a second conversion. In the narrow case
  // rgba is moved from and must not be used afterwards.
  Image rgba8 = wide ? image::convert(img, PixelLayout::Rgba8) : std::move(rgba);
  out.mask = Image::blank(img.width, img.height, PixelLayout::L8);
  // Alpha is copied as it is, so partly transparent pixels keep their grey value in px.mask.
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) out.mask.set_sample(x, y, 0, rgba8.sample(x, y, 3));
  return out;
}

Status write_ordinary_sfm_derivatives_with_metadata(const Image& img,
                                                    const std::filesystem::path& derivative,
                                                    const std::filesystem::path& mask,
                                                    const CancellationToken& cancel,
                                                    std::optional<PngCameraMetadata> metadata) {
  // Computed before anything is removed, so a cancellation here leaves earlier outputs in place.
  TZ_TRY(px, ordinary_sfm_pixels(img, cancel));
  TZ_CHECK(remove_if_present(derivative));
  TZ_CHECK(remove_if_present(mask));
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (!metadata) {
    if (auto r = image::save_image(derivative, px.derivative); !r)
      return fail(derivative_image_error(r.error()));
  } else {
    if (cancel.cancelled()) return fail(Error::cancelled());
    TZ_TRY(fd, image::create_replacing(derivative));
    // The writer borrows the descriptor and the sink refers to the writer, so both must outlive
    // the encoding.
    MetadataWriter writer(std::move(*metadata), cancel, fd.get());
    image::ByteSink sink = [&](std::string_view b) { return writer.write_all(b); };
    auto encoded = image::encode_png(px.derivative, sink);
    // Comes before the encoder's result because the writer reports cancellation as an ordinary I/O
    // error; this order returns it as a cancellation.
    if (cancel.cancelled()) return fail(Error::cancelled());
    if (!encoded) return fail(derivative_image_error(encoded.error()));
    // The encoder can succeed without the writer ever having received the 33 header bytes, and
    // then no metadata was copied.
    if (!writer.pass_through())
      return fail(Error::io(IoError::custom("Invalid PNG camera metadata", EBADMSG)));
    TZ_CHECK(writer.metadata().verify_identity());
    // Up to 8192 bytes may still be buffered, and without this the PNG would lose its end.
    TZ_CHECK(writer.flush());
    if (cancel.cancelled()) return fail(Error::cancelled());
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_CHECK(save_mask(px.mask, mask));
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

Status write_ordinary_sfm_derivatives_from_source(
    const std::optional<std::filesystem::path>& source, const Image& img,
    const std::filesystem::path& derivative, const std::filesystem::path& mask,
    const CancellationToken& cancel) {
  std::optional<PngCameraMetadata> metadata;
  if (source) {
    // Finding nothing to copy leaves metadata empty and selects the plain save, but a damaged
    // source PNG is an error and stops the write.
    TZ_TRY(m, read_png_camera_metadata(*source, img.width, img.height, cancel));
    metadata = std::move(m);
  }
  return write_ordinary_sfm_derivatives_with_metadata(img, derivative, mask, cancel,
                                                      std::move(metadata));
}

Status validate_ordinary_sfm_derivatives(const std::filesystem::path& frame,
                                         const std::filesystem::path& colmap_frame,
                                         const std::filesystem::path& mask,
                                         const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(header, image::read_header_file(frame));
  // Without alpha there is nothing to blend, so the COLMAP frame is checked against the frame
  // itself and the mask may be absent.
  if (!header.has_alpha) {
    TZ_CHECK(validate_colmap_frame_copy(frame, colmap_frame));
    struct stat st {};
    if (::stat(mask.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return fail_errno(errno);
    }
    TZ_TRY(size, read_image_header(frame));
    TZ_CHECK(validate_binary_mask(mask, size.width, size.height));
    TZ_TRY(m, decode_for_validation(mask));
    Image gray = image::convert(m, PixelLayout::L8);
    // A mask beside an opaque frame must hide nothing, so a single value other than 255 is a
    // mismatch.
    for (uint8_t v : gray.data)
      if (v != 255) return fail(content_mismatch(mask));
    return {};
  }
  TZ_TRY(source, decode_for_validation(frame));
  TZ_TRY(expected, ordinary_sfm_pixels(source, cancel));
  TZ_TRY(colmap, decode_for_validation(colmap_frame));
  TZ_TRY(mask_img, decode_for_validation(mask));
  // The layout is compared as well, so an 8-bit derivative of a 16-bit frame with alpha is
  // refused.
  if (colmap.layout != expected.derivative.layout || colmap.width != expected.derivative.width ||
      colmap.height != expected.derivative.height || colmap.data != expected.derivative.data)
    return fail(content_mismatch(colmap_frame));
  if (mask_img.layout != PixelLayout::L8 || mask_img.width != expected.mask.width ||
      mask_img.height != expected.mask.height || mask_img.data != expected.mask.data)
    return fail(content_mismatch(colmap_frame));
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

}  // namespace tz::media
