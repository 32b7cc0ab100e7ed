/*
 * Turns the member files of one image source into project images, and tells whether prepared
 * images hold transparent pixels. Each file is named by its position and then takes one of two
 * paths. A panorama is decoded, turned, checked for its 2:1 shape, shrunk if needed and saved
 * here, while an ordinary photo goes through the shared normalisation and gets an opaque mask if
 * that left none. Either path returns the final name, which callers must use in place of the
 * proposed one.
 */
#include "pipeline/roads/collection/sources/images.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "image/codecs/image.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/images/sfm_derivatives.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/roads/reshoot/incremental/normalization.h"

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
  // Converting first gives every layout a fourth sample, so index 3 below is valid for gray and
  // RGB images too.
  const Image rgba =
      img.layout == PixelLayout::Rgba8 ? img : image::convert(img, PixelLayout::Rgba8);
  Image mask = Image::blank(img.width, img.height, PixelLayout::L8);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) mask.set_sample(x, y, 0, rgba.sample(x, y, 3));
  return mask;
}

Result<std::string> prepare_panorama(const stdfs::path& file, const std::string& name,
                                     const ImageFolders& folders, presets::Quality quality) {
  TZ_TRY(facts, image::inspect(file));
  // Judged from the inspected size, before any pixel memory is taken, at four bytes a pixel. The
  // first factor is widened so that the product cannot wrap in 32 bits: 20000 x 10000 needs
  // 800,000,000 bytes, more than the 512 MiB the message names.
  if (uint64_t{facts.width} * facts.height * 4 > image::kDecodeAllocationLimit)
    return fail_message(std::string(kDecodeLimitMessage));
  TZ_TRY(img, decode(file, true));
  // Checked after the orientation is applied, because a quarter turn swaps the sides. The ratio
  // must be exact: 4096 x 2048 passes, 4096 x 2047 does not.
  if (img.width != 2 * uint64_t{img.height})
    return fail_message(std::string(inputs::kUnsupportedPanoramaMessage));
  const uint32_t width = panorama_working_width(quality, img.width);
  // Half the new width keeps the 2:1 shape: 8000 x 4000 becomes 2048 x 1024 for Fast and 3072 x
  // 1536 for Balanced. All three files below come from this one resized image, so the mask matches
  // its frame pixel for pixel.
  if (width < img.width) img = image::resize_lanczos3(img, width, width / 2);
  TZ_CHECK(save(folders.frames / name, img));
  TZ_CHECK(save(folders.colmap_frames / name, image::convert(img, PixelLayout::Rgb8)));
  TZ_CHECK(save(folders.masks / (name + ".png"), alpha_plane(img)));
  return name;
}

// The one preparation every road gives an ordinary photo (upright, its transparency thresholded
// into a mask), then the opaque mask of an image without one, sized as the written training copy
// is displayed.
Result<std::string> prepare_ordinary(const stdfs::path& file, const std::string& proposed,
                                     const ImageFolders& folders, const CancellationToken& cancel,
                                     std::optional<uint32_t> version) {
  TZ_TRY(name, reshoot_incremental::normalize_image_with_preparation(
                   file, folders.frames, folders.colmap_frames, folders.masks, proposed, cancel,
                   version));
  const stdfs::path mask = folders.masks / (name + ".png");
  std::error_code ec;
  // Looked up under the returned name, since the normalisation may have changed the extension. An
  // existing mask holds the photo's own transparency and must not be overwritten with an opaque
  // one.
  if (!stdfs::is_regular_file(mask, ec)) {
    TZ_TRY(facts, image::inspect_image(folders.frames / name));
    TZ_CHECK(reshoot_incremental::write_opaque_mask(facts.width, facts.height, mask));
  }
  return name;
}

// The normalisation writes into folders that exist (a project moved onto this road from a
// re-shoot has no mask folder yet).
Status make_folders(const ImageFolders& folders) {
  for (const auto& f : {folders.frames, folders.colmap_frames, folders.masks}) {
    std::error_code ec;
    stdfs::create_directories(f, ec);
    if (ec) return fs::fail_at(f, ec.value());
  }
  return {};
}

}  // namespace

std::string proposed_image_name(std::string_view prefix, uint64_t position, const stdfs::path& file,
                                bool panorama) {
  std::string ext = "png";
  if (!panorama) {
    const std::string e = file.extension().string();
    // The extension includes its dot, so "photo." yields just "." and falls back to png. The
    // letter case is kept: prefix "p_", position 7 and "a.JPG" give "p_0000000007.JPG".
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

Result<std::vector<std::string>> prepare_images_with_preparation(
    const std::vector<stdfs::path>& paths, std::string_view prefix, const ImageFolders& folders,
    bool panorama, presets::Quality quality, const CancellationToken& cancel,
    const ImageProgress& progress, std::optional<uint32_t> version) {
  // Panoramas need no such step, as save makes the parent folder of each file it writes.
  if (!panorama) TZ_CHECK(make_folders(folders));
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
    // The cheap look at the file's facts comes first, so images without an alpha channel are never
    // decoded here.
    if (!facts.has_alpha) continue;
    // The orientation is left out because turning an image does not change whether it has
    // transparent pixels.
    TZ_TRY(img, decode(folder / name, false));
    if (media::has_native_transparency(img)) return true;
  }
  return false;
}

}  // namespace tz::pipeline::collection
