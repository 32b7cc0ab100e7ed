#include "pipeline/roads/collection/sources/images.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "image/codecs/image.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/images/sfm_derivatives.h"
#include "pipeline/materials/inputs/analysis.h"

namespace tz::pipeline::collection {

namespace {

using image::Image;
using image::PixelLayout;

Status cancelled(const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

// A decoding failure is reported with the image library's own text.
Result<Image> decode(const stdfs::path& file, bool oriented) {
  TZ_TRY(decoder, image::generation_decoder(file));
  auto decoded = decoder.decode();
  if (!decoded) return fail_message(decoded.error().display());
  if (!oriented) return std::move(decoded->image);
  TZ_TRY(orientation, image::generation_orientation(decoder, file));
  return image::apply_orientation(decoded->image, orientation);
}

// The folder is made when missing (a project moved onto this road from a re-shoot has no mask
// folder yet).
Status save(const stdfs::path& path, const Image& img) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return fs::fail_at(path.parent_path(), ec.value());
  auto saved = image::save_image(path, img);
  if (!saved) return fail_message(saved.error().display());
  return {};
}

// The alpha of every pixel as an 8-bit gray image (opaque everywhere without alpha).
Image alpha_plane(const Image& img) {
  const Image rgba =
      img.layout == PixelLayout::Rgba8 ? img : image::convert(img, PixelLayout::Rgba8);
  Image mask = Image::blank(img.width, img.height, PixelLayout::L8);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) mask.set_sample(x, y, 0, rgba.sample(x, y, 3));
  return mask;
}

// A mask left at this name by an earlier attempt is not ours to keep: the image decides anew.
Status remove_stale(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::fail_at(path, errno);
  return {};
}

Result<std::string> prepare_panorama(const stdfs::path& file, const std::string& name,
                                     const ImageFolders& folders, presets::Quality quality) {
  TZ_TRY(facts, image::inspect(file));
  if (uint64_t{facts.width} * facts.height * 4 > image::kDecodeAllocationLimit)
    return fail_message(std::string(kDecodeLimitMessage));
  TZ_TRY(img, decode(file, true));
  if (img.width != 2 * uint64_t{img.height})
    return fail_message(std::string(inputs::kUnsupportedPanoramaMessage));
  const uint32_t width = panorama_working_width(quality, img.width);
  if (width < img.width) img = image::resize_lanczos3(img, width, width / 2);
  TZ_CHECK(save(folders.frames / name, img));
  TZ_CHECK(save(folders.colmap_frames / name, image::convert(img, PixelLayout::Rgb8)));
  TZ_CHECK(save(folders.masks / (name + ".png"), alpha_plane(img)));
  return name;
}

Result<std::string> prepare_ordinary(const stdfs::path& file, const std::string& proposed,
                                     const ImageFolders& folders, const CancellationToken& cancel,
                                     std::optional<uint32_t> version) {
  TZ_TRY(name, normalize_image_with_preparation(file, folders, proposed, cancel, version));
  const stdfs::path mask = folders.masks / (name + ".png");
  std::error_code ec;
  if (!stdfs::is_regular_file(mask, ec)) {
    // The size COLMAP reads: the stored pixels, before any EXIF orientation.
    TZ_TRY(header, media::read_image_header(folders.frames / name));
    TZ_CHECK(save(mask, Image::blank(header.width, header.height, PixelLayout::L8, uint16_t{255})));
  }
  return name;
}

}  // namespace

std::string proposed_image_name(std::string_view prefix, uint64_t position, const stdfs::path& file,
                                bool panorama) {
  std::string ext = "png";
  if (!panorama) {
    const std::string e = file.extension().string();
    if (e.size() > 1 && utf8::valid(e)) ext = e.substr(1);
  }
  return fmt::format("{}{:010}.{}", prefix, position, ext);
}

uint32_t panorama_working_width(presets::Quality quality, uint32_t width) {
  switch (quality) {
    case presets::Quality::Fast:
      return std::min<uint32_t>(width, 2048);
    case presets::Quality::Balanced:
      return std::min<uint32_t>(width, 3072);
    case presets::Quality::High:
      break;
  }
  return width;
}

Result<std::string> normalize_image_with_preparation(const stdfs::path& file,
                                                     const ImageFolders& folders,
                                                     const std::string& proposed,
                                                     const CancellationToken& cancel,
                                                     std::optional<uint32_t> version) {
  if (version && *version != 1) return fail_message(std::string(kUnsupportedVersionMessage));
  TZ_CHECK(cancelled(cancel));
  const stdfs::path frame = folders.frames / proposed;
  const stdfs::path colmap = folders.colmap_frames / proposed;
  const stdfs::path mask = folders.masks / (proposed + ".png");
  TZ_CHECK(remove_stale(mask));
  TZ_CHECK(media::link_or_copy(file, frame));
  TZ_TRY(facts, image::inspect_image(file));
  if (facts.has_alpha) {
    TZ_TRY(img, decode(file, false));
    if (media::has_native_transparency(img)) {
      if (version) {
        TZ_CHECK(remove_stale(colmap));
        TZ_CHECK(
            media::write_ordinary_sfm_derivatives_from_source(file, img, colmap, mask, cancel));
      } else {
        TZ_CHECK(media::link_or_copy(file, colmap));
        TZ_CHECK(save(mask, alpha_plane(img)));
      }
      return proposed;
    }
  }
  TZ_CHECK(media::link_or_copy(file, colmap));
  return proposed;
}

Result<std::vector<std::string>> prepare_images_with_preparation(
    const std::vector<stdfs::path>& paths, std::string_view prefix, const ImageFolders& folders,
    bool panorama, presets::Quality quality, const CancellationToken& cancel,
    const ImageProgress& progress, std::optional<uint32_t> version) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    TZ_CHECK(cancelled(cancel));
    const std::string proposed = proposed_image_name(prefix, i, paths[i], panorama);
    TZ_TRY(name, panorama ? prepare_panorama(paths[i], proposed, folders, quality)
                          : prepare_ordinary(paths[i], proposed, folders, cancel, version));
    names.push_back(std::move(name));
    if (progress) progress(i + 1, paths.size());
  }
  return names;
}

Result<bool> has_transparency(const stdfs::path& folder, const std::vector<std::string>& names,
                              const CancellationToken& cancel) {
  for (const auto& name : names) {
    TZ_CHECK(cancelled(cancel));
    TZ_TRY(facts, image::inspect_image(folder / name));
    if (!facts.has_alpha) continue;
    TZ_TRY(img, decode(folder / name, false));
    if (media::has_native_transparency(img)) return true;
  }
  return false;
}

}  // namespace tz::pipeline::collection
