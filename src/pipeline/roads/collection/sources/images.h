#pragma once
// Still images of a collection. prepare_images_with_preparation turns the member files of one
// image source into project images: a training copy in work/frames, the copy COLMAP reads in
// work/colmap_frames and a mask in work/masks (named image name + ".png", an 8-bit gray PNG of
// the image's size in which 0 marks pixels COLMAP ignores), each under a project-unique name.
// has_transparency tells whether any of a list of prepared images really holds transparent
// pixels.
//
// Both are blocking and check the token before every image. The first failure ends the
// operation; images written before it stay (the caller prepares the whole source again).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "presets/quality/quality.h"

namespace tz::pipeline::collection {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kDecodeLimitMessage = "Image exceeds the 512 MiB decode limit";
inline constexpr std::string_view kUnsupportedVersionMessage =
    "Unsupported saved ordinary image preparation version";

struct ImageFolders {
  stdfs::path frames;
  stdfs::path colmap_frames;
  stdfs::path masks;
};

// (images done, total), after each image.
using ImageProgress = std::function<void(uint64_t, uint64_t)>;

// The proposed name of the image at `position`: prefix, the position in ten digits, then ".png"
// for a panorama, else "." and the file's extension ("png" when it has none or it is not text).
std::string proposed_image_name(std::string_view prefix, uint64_t position, const stdfs::path& file,
                                bool panorama);

// The width a panorama is worked at: 2048 for "fast", 3072 for "balanced", its own for "high";
// never more than its own.
uint32_t panorama_working_width(presets::Quality quality, uint32_t width);

// Each image under its proposed name: a panorama decoded, oriented and worked at the quality's
// width; an ordinary image through the one normalisation of new photos (an image turned upright
// is named its stem + ".png"), with an opaque mask where it needs none of its own. `version` is
// the saved ordinary-image preparation version. Returns the final names in path order.
Result<std::vector<std::string>> prepare_images_with_preparation(
    const std::vector<stdfs::path>& paths, std::string_view prefix, const ImageFolders& folders,
    bool panorama, presets::Quality quality, const CancellationToken& cancel,
    const ImageProgress& progress, std::optional<uint32_t> version);

Result<bool> has_transparency(const stdfs::path& folder, const std::vector<std::string>& names,
                              const CancellationToken& cancel);

}  // namespace tz::pipeline::collection
