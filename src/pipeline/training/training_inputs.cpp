#include "pipeline/training/training_inputs.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "core/files/atomic_write.h"
#include "core/records/crypto.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"

namespace tz::pipeline {

sfm::Model training_model_subset(const sfm::Model& model, bool erp) {
  sfm::Model out;
  for (const auto& c : model.cameras)
    if ((c.model_id == sfm::kEquirectangularModelId) == erp) out.cameras.push_back(c);
  std::unordered_set<uint32_t> kept;
  for (const auto& img : model.images) {
    const bool has_camera = std::any_of(out.cameras.begin(), out.cameras.end(),
                                        [&](const auto& c) { return c.id == img.camera_id; });
    if (!has_camera) continue;
    out.images.push_back(img);
    kept.insert(img.id);
  }
  out.points = model.points;
  for (auto& p : out.points)
    std::erase_if(p.track, [&](const sfm::TrackElement& t) { return !kept.contains(t.image_id); });
  return out;
}

namespace {

// The distortion terms of the supported perspective models; absent coefficients are 0.
struct Intrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0;
};

Result<Intrinsics> intrinsics(const sfm::ColmapCamera& c) {
  const auto& p = c.params;
  auto need = [&](size_t n) -> Status {
    // Models read from disk always carry their full parameter list; a short list is refused
    // rather than read past.
    if (p.size() < n) return fail_message("Unsupported distortion model");
    return {};
  };
  Intrinsics k;
  switch (c.model_id) {
    case 0:  // SIMPLE_PINHOLE f, cx, cy
    case 2:  // SIMPLE_RADIAL f, cx, cy, k1
    case 3:  // RADIAL f, cx, cy, k1, k2
      TZ_CHECK(need(c.model_id == 0 ? 3 : c.model_id == 2 ? 4 : 5));
      k.fx = k.fy = p[0];
      k.cx = p[1];
      k.cy = p[2];
      if (c.model_id >= 2) k.k1 = p[3];
      if (c.model_id == 3) k.k2 = p[4];
      return k;
    case 1:  // PINHOLE fx, fy, cx, cy
    case 4:  // OPENCV fx, fy, cx, cy, k1, k2, p1, p2
    case 6:  // FULL_OPENCV fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6
      TZ_CHECK(need(c.model_id == 1 ? 4 : c.model_id == 4 ? 8 : 12));
      k.fx = p[0];
      k.fy = p[1];
      k.cx = p[2];
      k.cy = p[3];
      if (c.model_id >= 4) {
        k.k1 = p[4];
        k.k2 = p[5];
        k.p1 = p[6];
        k.p2 = p[7];
      }
      if (c.model_id == 6) {
        k.k3 = p[8];
        k.k4 = p[9];
        k.k5 = p[10];
        k.k6 = p[11];
      }
      return k;
    default:
      return fail_message("Unsupported distortion model");
  }
}

std::pair<double, double> distort(const Intrinsics& k, double u, double v) {
  const double r2 = u * u + v * v;
  const double radial = (1 + k.k1 * r2 + k.k2 * r2 * r2 + k.k3 * r2 * r2 * r2) /
                        (1 + k.k4 * r2 + k.k5 * r2 * r2 + k.k6 * r2 * r2 * r2);
  const double x = k.fx * (u * radial + 2 * k.p1 * u * v + k.p2 * (r2 + 2 * u * u)) + k.cx;
  const double y = k.fy * (v * radial + k.p1 * (r2 + 2 * v * v) + 2 * k.p2 * u * v) + k.cy;
  return {x, y};
}

// The alpha channel of an 8-bit RGBA picture at (x, y).
uint8_t alpha_at(const image::Image& rgba, uint32_t x, uint32_t y) {
  return rgba.data[(size_t{y} * rgba.width + x) * 4 + 3];
}

Result<image::Image> decode_rgba(const std::filesystem::path& path) {
  auto decoded = image::decode_file(path);
  if (!decoded) return fail(image::to_error(decoded.error()));
  return image::convert(decoded->image, image::PixelLayout::Rgba8);
}

// Whether the source carries alpha: from the header for PNG and JPEG, from the decoded layout
// for the formats the header walk does not read.
Result<bool> source_has_alpha(const std::filesystem::path& path) {
  if (auto header = image::read_header_file(path)) return header->has_alpha;
  auto decoded = image::decode_file(path);
  if (!decoded) return fail(image::to_error(decoded.error()));
  return image::has_alpha(decoded->image.layout);
}

}  // namespace

Result<std::pair<double, double>> project(const sfm::ColmapCamera& camera, double u, double v) {
  TZ_TRY(k, intrinsics(camera));
  auto [x, y] = distort(k, u, v);
  if (!std::isfinite(x) || !std::isfinite(y)) return fail_message("Invalid distortion mapping");
  return std::pair{x, y};
}

Status restore_undistorted_alpha(const std::filesystem::path& source,
                                 const std::filesystem::path& undistorted,
                                 const sfm::ColmapCamera& source_camera,
                                 const sfm::ColmapCamera& undistorted_camera,
                                 const CancellationToken& token) {
  TZ_TRY(alpha, source_has_alpha(source));
  if (!alpha) return {};
  TZ_TRY(src, decode_rgba(source));
  TZ_TRY(out, decode_rgba(undistorted));
  if (undistorted_camera.model_id != 1 || undistorted_camera.params.size() < 4 ||
      undistorted_camera.width != out.width || undistorted_camera.height != out.height)
    return fail_message("Undistorted alpha camera mismatch");
  const auto& pin = undistorted_camera.params;
  const double fx = pin[0], fy = pin[1], cx = pin[2], cy = pin[3];
  const double max_x = double(src.width) - 1, max_y = double(src.height) - 1;
  // The source camera's terms are read at the first projected pixel, as each pixel's projection
  // would: a cancelled run is reported as cancelled, and a picture without pixels is saved as it
  // is, whatever the camera.
  std::optional<Intrinsics> k;
  for (uint32_t y = 0; y < out.height; ++y) {
    if (token.cancelled()) return fail(Error::cancelled());
    for (uint32_t x = 0; x < out.width; ++x) {
      if (!k) {
        TZ_TRY(terms, intrinsics(source_camera));
        k = terms;
      }
      const double u = (x + 0.5 - cx) / fx, v = (y + 0.5 - cy) / fy;
      auto [px, py] = distort(*k, u, v);
      if (!std::isfinite(px) || !std::isfinite(py))
        return fail_message("Invalid distortion mapping");
      const double X = px - 0.5, Y = py - 0.5;
      double value = 0;
      if (X >= 0 && Y >= 0 && X <= max_x && Y <= max_y) {
        const auto x0 = static_cast<uint32_t>(std::floor(X));
        const auto y0 = static_cast<uint32_t>(std::floor(Y));
        const uint32_t x1 = std::min(x0 + 1, src.width - 1);
        const uint32_t y1 = std::min(y0 + 1, src.height - 1);
        const double dx = X - x0, dy = Y - y0;
        value =
            std::round((alpha_at(src, x1, y1) * dx + alpha_at(src, x0, y1) * (1 - dx)) * dy +
                       (alpha_at(src, x1, y0) * dx + alpha_at(src, x0, y0) * (1 - dx)) * (1 - dy));
      }
      out.data[(size_t{y} * out.width + x) * 4 + 3] =
          static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  auto png = image::encode_png_to_string(out);
  if (!png) return fail(image::to_error(png.error()));
  // The copy is replaced by rename, so a hard link that shares its inode is never written.
  return fs::write_file_atomic(undistorted, *png);
}

Result<std::string> registered_pixel_identity_observed(std::vector<PixelIdentityItem> items,
                                                       const CancellationToken& token,
                                                       const PixelIdentityProgress& progress) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  crypto::Sha256 h;
  const uint64_t total = items.size();
  for (uint64_t i = 0; i < total; ++i) {
    h.update_field(items[i].name);
    TZ_TRY(digest, crypto::sha256_file(items[i].path, &token));
    h.update(crypto::hex(digest));
    if (progress) progress(i + 1, total);
  }
  return h.finish_hex();
}

}  // namespace tz::pipeline
