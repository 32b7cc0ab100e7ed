#pragma once
// Image inspection for the panorama road and the image readers: the displayed size, alpha flag,
// EXIF orientation and full-equirectangular verdict of a JPEG or PNG file, read from its headers
// and its GPano / GSpherical XMP properties without decoding pixels; and the two operations that
// open an image for full decoding under the 512 MiB allocation limit and give the orientation to
// apply after decoding.
//
// Two judgements of one file: `inspect` judges the file as a panorama input and refuses a
// structural fault with the unsupported-panorama error; `inspect_image` reads the same facts for
// ordinary image inputs and reports a structural fault as a damaged image instead.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "image/codecs/image.h"
#include "image/codecs/source.h"

namespace tz::image {

// "不支持此文件夹的全景格式。请使用同尺寸、已拼接、单目、完整 360°×180° 的 2:1 ERP 图片。"
Error invalid();
// Whether `e` is the unsupported-panorama error.
bool is_unsupported_panorama(const Error& e);

struct InspectedImage {
  std::filesystem::path path;  // as the caller passed it
  uint32_t width = 0;          // displayed (exchanged for orientations 5 to 8)
  uint32_t height = 0;
  bool has_alpha = false;
  bool full_equirectangular = false;
  bool unsupported = false;
  uint8_t orientation = 1;
  bool operator==(const InspectedImage&) const = default;
};

// The panorama judgement of one file.
Result<InspectedImage> inspect(const std::filesystem::path& path);
// The same facts for ordinary image inputs: a structural fault is the invalid-video case
// "图片文件已损坏或不是 JPEG/PNG 图片：{path}" instead of the panorama refusal.
Result<InspectedImage> inspect_image(const std::filesystem::path& path);

// XMP properties by local name (GPano and GSpherical namespaces together).
using PanoramaProperties = std::map<std::string, std::string>;
bool unsupported_metadata(const PanoramaProperties& properties);

// An image opened for full decoding: its recognised format and stored size, read from its
// headers; pixels are decoded only by decode(). The file is opened once: decode() and the
// orientation read the same open file, whatever its name holds by then.
class GenerationDecoder {
 public:
  image::ImageFormat format() const { return format_; }
  uint32_t width() const { return width_; }  // as stored
  uint32_t height() const { return height_; }
  // The EXIF orientation the decoder finds in the file (1 when none).
  uint8_t orientation() const { return orientation_; }
  // Full decode under the 512 MiB allocation limit.
  image::ImageResult<image::Decoded> decode() const;

 private:
  friend Result<GenerationDecoder> generation_decoder(const std::filesystem::path& path);
  friend Result<uint8_t> generation_orientation(const GenerationDecoder& decoder,
                                                const std::filesystem::path& path);
  std::shared_ptr<const image::FileSource> source_;
  image::ImageFormat format_ = image::ImageFormat::Png;
  uint32_t width_ = 0, height_ = 0;
  uint8_t orientation_ = 1;
};

Result<GenerationDecoder> generation_decoder(const std::filesystem::path& path);
// The EXIF number (1 to 8) of the transform to apply after decoding, read from the decoder's open
// file (`path` names it in messages only). PNG files are judged by their eXIf chunks alone: none
// gives 1, two that disagree are refused.
Result<uint8_t> generation_orientation(const GenerationDecoder& decoder,
                                       const std::filesystem::path& path);
// The strict orientation of a TIFF block of `length` bytes at `start` in `src`.
Result<uint8_t> tiff_orientation_from_file(const image::ByteSource& src, uint64_t start,
                                           uint64_t length);

// Whether an EXIF orientation exchanges width and height.
constexpr bool orientation_swaps(uint8_t o) {
  return o >= 5 && o <= 8;
}

}  // namespace tz::image
