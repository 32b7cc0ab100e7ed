#pragma once
// The training reference view of a model preview: a viewpoint taken from one training photograph
// (camera centre, viewing and up directions, undistorted vertical field of view, principal-point
// offset and focal ratio), read from the project's training dataset or, for a 360° project, from
// the front faces of its panorama training cache. Reads COLMAP's sparse-model files itself, with
// its own size limits: cameras completely, images without their 2-D points.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::sfm {

struct TrainingReferenceView {
  std::string image_name;
  std::array<double, 3> position{};
  std::array<double, 3> forward{};
  std::array<double, 3> up{};
  double fov = 0;  // vertical, degrees
  std::array<double, 2> projection_offset{};
  double projection_scale_x = 1;

  json::Value to_json() const;
};

// A view, or the reason text "imported" or "unavailable".
using ReferenceViewResult = std::variant<TrainingReferenceView, std::string>;

ReferenceViewResult training_reference_view(const std::filesystem::path& project, bool imported);

// The view of the requested image, or of the usable image with the smallest name.
Result<TrainingReferenceView> read_view(const std::filesystem::path& dataset,
                                        const std::optional<std::string>& image_name);

// Undistorted field-of-view angle in radians for an image edge at `size` pixels, the rational
// radial coefficients k1..k6 and the focal length; nothing when the lens cannot be inverted.
std::optional<double> reference_fov(double size, const std::array<double, 6>& k, double focal);

}  // namespace tz::sfm
