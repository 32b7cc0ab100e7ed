#pragma once
// The pieces of a training dataset that work on one sparse model or one image at a time: the
// perspective or equirectangular part of a model, the projection of an undistorted image-plane
// point through a camera's distortion, the alpha a source image carries restored into its
// undistorted copy, and the content identity of the registered images' pixels.
//
// Alpha restoration and the pixel identity read and write files; callers run them on the
// blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

// The cameras whose model is equirectangular (`erp`) or perspective (not `erp`), the images of
// those cameras, and every point with its track pruned to the kept images. Points are never
// dropped, so a point seen only by the other kind keeps an empty track.
sfm::Model training_model_subset(const sfm::Model& model, bool erp);

// A point (u, v) of the normalised undistorted image plane mapped through `camera`'s distortion
// to a pixel position of the source image (pixel centres at i + 0.5). Supports SIMPLE_PINHOLE,
// PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV and FULL_OPENCV; "Unsupported distortion model"
// otherwise, "Invalid distortion mapping" for a non-finite result.
Result<std::pair<double, double>> project(const sfm::ColmapCamera& camera, double u, double v);

// Carries the source image's alpha into the undistorted copy at `undistorted` by resampling it
// bilinearly through the source camera's distortion; pixels that fall outside the source become
// transparent. A source without alpha leaves the copy untouched. The copy is rewritten as PNG,
// whatever its extension, by replacing the file (never writing through a link to it); on any
// failure it is left as it was.
Status restore_undistorted_alpha(const std::filesystem::path& source,
                                 const std::filesystem::path& undistorted,
                                 const sfm::ColmapCamera& source_camera,
                                 const sfm::ColmapCamera& undistorted_camera,
                                 const CancellationToken& token);

// One registered image: its name in the sparse model and the file its pixels are read from.
struct PixelIdentityItem {
  std::string name;
  std::filesystem::path path;
};
using PixelIdentityProgress = std::function<void(uint64_t done, uint64_t total)>;

// SHA-256 over the items sorted by name: per item the name's byte length (u64 little-endian),
// the name, and the 64 hex characters of the file's own SHA-256.
Result<std::string> registered_pixel_identity_observed(std::vector<PixelIdentityItem> items,
                                                       const CancellationToken& token,
                                                       const PixelIdentityProgress& progress = {});

}  // namespace tz::pipeline
