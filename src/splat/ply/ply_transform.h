#pragma once
// The saved model transform applied to the rows of a Gaussian PLY: the conversion of the
// editor-frame transform into the PLY frame (the editor frame is the PLY frame turned 180° about
// z), the per-row transform of centre, orientation, log-scale and view-dependent colour, and the
// row filter of a crop region and a deletion bitmap. Computation on memory; many rows at once are
// shared out over the blocking pool.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "splat/edits/editing.h"
#include "splat/ply/ply.h"

namespace tz::splat {

using Vec3d = std::array<double, 3>;

// A rotation; components x, y, z, w (scalar last).
struct Quaternion {
  double x = 0, y = 0, z = 0, w = 1;
  static Quaternion identity() { return {}; }
  Quaternion operator*(const Quaternion& o) const;  // Hamilton product
  // The unit quaternion, or the identity when the length is tiny or not finite.
  Quaternion normalized() const;
  Quaternion conjugate() const { return {-x, -y, -z, w}; }
  Vec3d transform_point(const Vec3d& p) const;  // q·p·q⁻¹
  // Row-major 3x3 rotation matrix.
  std::array<double, 9> matrix() const;
};

struct PlyFrameTransform {
  Vec3d translation{0, 0, 0};
  Vec3d angles{0, 0, 0};  // degrees, as given
  double scale = 1.0;
  Quaternion quaternion;
};

// The editor-frame transform expressed in the PLY frame. Validate the transform first.
PlyFrameTransform engine_transform_to_ply(const splat::GaussianTransform& t);

// The crop and the deletion bitmap that decide which rows stay.
struct EditFilter {
  std::optional<splat::GaussianCrop> crop;
  std::optional<std::string> bitmap;  // bit n % 8 of byte n / 8 set: row n deleted

  bool deleted(uint64_t row) const {
    return bitmap && row / 8 < bitmap->size() &&
           ((static_cast<unsigned char>((*bitmap)[row / 8]) >> (row % 8)) & 1u) != 0;
  }
};

// Applies a model transform to rows of one layout. Immutable once built.
class RowTransform {
 public:
  RowTransform(const PlyLayout& layout, const PlyFrameTransform& transform);

  bool identity() const { return identity_; }
  bool rotates() const { return rotates_; }
  bool rotates_sh() const { return rotates_sh_; }
  const PlyFrameTransform& transform() const { return t_; }
  // D1 (3x3), D2 (5x5), D3 (7x7), row-major.
  const std::array<double, 83>& sh_matrices() const { return sh_; }

  // Transforms one row in place; fails when a centre coordinate does not fit in 32 bits.
  Status apply(char* row) const;
  // The transformed centre turned into the editor frame, as the crop sees it. `always_rotate`
  // applies the quaternion even when it is too close to the identity to count as a rotation.
  Vec3d crop_point(const char* row, bool always_rotate) const;

 private:
  PlyFrameTransform t_;
  bool identity_ = false, rotates_ = false, rotates_sh_ = false;
  std::array<double, 83> sh_{};
  std::array<size_t, 3> pos_{};
  std::array<size_t, 4> rot_{};
  std::array<size_t, 3> scale_{};
  std::vector<size_t> rest_;
  bool rest_contiguous_ = false;
  double log_scale_ = 0;
};

// Runs `part(begin, end)` over consecutive slices of the rows [0, rows), on blocking-pool threads
// when there are enough rows to share (the calling thread takes the first slice), and gives the
// first failure. Rows are independent, and the SH rotation makes their transform the costly part.
Status for_row_slices(uint64_t rows, const std::function<Status(uint64_t, uint64_t)>& part);

// Applies the transform to `rows` consecutive rows of `stride` bytes, sharing them out as above.
Status apply_rows(const RowTransform& rt, char* data, uint64_t rows, size_t stride);

// True when the row stays: not deleted by the bitmap and inside the crop (outside, inverted).
bool keep_row(const char* row, uint64_t index, const RowTransform& rt, const EditFilter& filter);

// Band rotation matrix of the real spherical harmonics of band l (1..3) for the rotation matrix
// r (row-major), (2l+1)² entries row-major: it maps the coefficients of f to those of f∘R⁻¹.
std::vector<double> sh_band_rotation(int l, const std::array<double, 9>& r);

// Little-endian float access inside a row.
inline float load_f32(const char* p) {
  float f;
  __builtin_memcpy(&f, p, 4);
  return f;
}
inline void store_f32(char* p, float f) {
  __builtin_memcpy(p, &f, 4);
}

}  // namespace tz::splat
