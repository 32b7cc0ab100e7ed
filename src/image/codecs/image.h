#pragma once
// The image layer of the whole system: format recognition from content, full decoding of JPEG,
// PNG and TIFF files under an allocation limit into 8- or 16-bit gray, gray with alpha, RGB or
// RGBA, conversion between those layouts, EXIF orientation transforms, a deterministic
// three-lobe Lanczos resize and PNG encoding to a byte sink or a new file. Image errors are kept
// apart from the library error so that callers can quote the decoder's own text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/fs.h"

namespace tz::image {

// Every full decode of the pipeline allows at most this much pixel allocation.
inline constexpr uint64_t kDecodeAllocationLimit = 536870912;  // 512 MiB

enum class ImageFormat { Jpeg, Png, Tiff };
std::string_view format_name(ImageFormat f);
// From the leading bytes (at least 8 are looked at when present).
std::optional<ImageFormat> guess_format(std::string_view leading);
// From a file name's extension ("jpg", "jpeg", "png", "tif", "tiff"; any letter case).
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& p);

enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };
unsigned channels(PixelLayout l);
unsigned bytes_per_sample(PixelLayout l);
bool has_alpha(PixelLayout l);
bool is_16bit(PixelLayout l);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  // Row-major samples; 16-bit samples in native byte order.
  std::vector<uint8_t> data;

  static Image blank(uint32_t w, uint32_t h, PixelLayout l, uint16_t fill = 0);
  size_t row_bytes() const { return size_t{width} * channels(layout) * bytes_per_sample(layout); }
  // Sample c of pixel (x, y), widened to 16 bits for 16-bit layouts.
  uint16_t sample(uint32_t x, uint32_t y, unsigned c) const;
  void set_sample(uint32_t x, uint32_t y, unsigned c, uint16_t v);
  bool operator==(const Image&) const = default;
};

struct ImageError {
  enum class Kind { Io, Unsupported, Decoding, Encoding, Limits };
  Kind kind = Kind::Decoding;
  std::string text;  // for Io: the I/O error's text
  IoError io;        // set for Io

  static ImageError from_io(IoError e);
  std::string display() const { return text; }
};
template <class T>
using ImageResult = std::expected<T, ImageError>;
using ImageStatus = ImageResult<void>;

// The library error of an image failure: the I/O case for I/O errors, otherwise the
// plain-message case with the image error's text.
Error to_error(const ImageError& e);

// The decoders' allocation check for a picture of `width` × `height` decoded at
// `bytes_per_pixel`: "image has no pixels" for a zero side, otherwise the limit error
// "The image {}x{} exceeds the decoding memory limit of {} bytes" when the pixels do not fit.
ImageStatus check_decode_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel,
                               uint64_t limit = kDecodeAllocationLimit);

struct Decoded {
  Image image;
  ImageFormat format = ImageFormat::Png;
  // The EXIF orientation the decoder found in the file (JPEG APP1 or PNG eXIf), if any.
  std::optional<uint8_t> exif_orientation;
};

// Decodes a whole file; the format is guessed from the content.
ImageResult<Decoded> decode_file(const std::filesystem::path& path,
                                 uint64_t limit = kDecodeAllocationLimit);
ImageResult<Decoded> decode_memory(std::string_view bytes, uint64_t limit = kDecodeAllocationLimit);

// Conversion between layouts (depth scaling by ×257 and rounding ÷257, gray = Rec. 601 luma of
// RGB, missing alpha is opaque).
Image convert(const Image& img, PixelLayout to);

// EXIF orientation 1 to 8 applied to the pixels (values outside give the image unchanged).
Image apply_orientation(const Image& img, uint8_t orientation);

// Exact, deterministic resize with the three-lobe Lanczos filter, per channel, in double
// precision with rounding and clamping at the end.
Image resize_lanczos3(const Image& img, uint32_t width, uint32_t height);

// A byte sink for encoders; a failed write stops the encoder with that error.
using ByteSink = std::function<ImageStatus(std::string_view bytes)>;

// PNG with the default compression and adaptive filtering.
ImageStatus encode_png(const Image& img, const ByteSink& sink);
ImageResult<std::string> encode_png_to_string(const Image& img);

// Writes an image file at `path`, never through an existing file: whatever is at the path is
// unlinked first and the file is created new (O_CREAT|O_EXCL). The format is the extension's
// (PNG only is encoded; another extension is an encoding error).
ImageStatus save_image(const std::filesystem::path& path, const Image& img);

// Removes whatever is at `path` (a missing file is fine) and creates a new file there, so a hard
// link to a user's original is never written through.
Result<fs::Fd> create_replacing(const std::filesystem::path& path, unsigned mode = 0666);

}  // namespace tz::image
