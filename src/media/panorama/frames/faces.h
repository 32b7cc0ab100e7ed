#pragma once
// Geometry of panorama training: the poses of the registered images of a COLMAP model, the six
// perspective faces of an equirectangular (ERP) image (front, back, left, right, up, down; each a
// 92° pinhole view, together covering the sphere with a small overlap), and the rotation and
// camera helpers that turn an ERP frame's pose into the poses and intrinsics of its faces.
//
// Camera coordinates follow COLMAP: x right, y down, z forward; a pose (R, t) maps world to
// camera coordinates; quaternions are (w, x, y, z).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "image/codecs/image.h"
#include "sfm/gps/gps.h"
#include "sfm/model/poses.h"

namespace tz::media {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;  // w, x, y, z

// The field of view of every face, in degrees (focal() below follows from it).
inline constexpr double kFaceFieldOfViewDegrees = 92.0;

struct FaceSpec {
  std::string_view name;
  Mat3 rotation;  // maps ERP camera coordinates to face camera coordinates
};
// The face table, in its fixed order.
extern const std::array<FaceSpec, 6> kFaces;

// s / (2·tan 46°): the focal length of a face of edge s.
double focal(uint32_t s);
Mat3 product(const Mat3& a, const Mat3& b);
Vec3 mul(const Mat3& m, const Vec3& v);
// The unit quaternion of a rotation matrix (no sign normalisation).
Quat quaternion(const Mat3& m);
// The rotation of a quaternion, taken as stored (not normalised first).
Mat3 rotation(const Quat& q);

// The registered images' poses come from the COLMAP model readers.
using sfm::parse_poses_text;
using sfm::PosedImage;
using sfm::read_poses;
using sfm::read_poses_for_training_count;
using sfm::gps::center;

// One s × s RGBA face sampled bilinearly from an RGBA8 ERP image, rows checked against `cancel`.
Result<image::Image> render_face(const image::Image& erp, const Mat3& face, uint32_t s,
                                 const CancellationToken& cancel);
// All six faces at once, the rows of all faces shared among `threads` threads (0: every core).
// Each face equals render_face's.
Result<std::array<image::Image, 6>> render_faces(const image::Image& erp, uint32_t s,
                                                 const CancellationToken& cancel,
                                                 unsigned threads = 0);

// The source position of every pixel of the six faces of one geometry, computed once so that the
// frames of a video (or any ERP images of one size) are cut without the per-pixel trigonometry.
// A table serves only the exact geometry it was built for; rendering through it gives exactly
// render_faces' pixels. 16 bytes per face pixel (1024-pixel faces: 96 MiB).
class FaceRemap {
 public:
  struct Key {
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t face_size = 0;
    double field_of_view_degrees = kFaceFieldOfViewDegrees;
    bool operator==(const Key&) const = default;
  };
  // The largest table built; a larger geometry is refused (render_faces without a table serves
  // it).
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
  static constexpr uint64_t bytes(uint32_t face_size) {
    return 6 * uint64_t{face_size} * face_size * 2 * sizeof(double);
  }

  // Fails for an empty geometry, a field of view other than the faces' own, a table above
  // kMaxBytes, or when cancelled.
  static Result<FaceRemap> build(const Key& key, const CancellationToken& cancel,
                                 unsigned threads = 0);
  const Key& key() const { return key_; }

 private:
  friend Status render_faces_into(const image::Image&, const FaceRemap&,
                                  std::array<image::Image, 6>&, const CancellationToken&, unsigned);
  Key key_;
  std::vector<double> points_;  // face by face, row by row: the row's columns, then its rows
};

// The six faces of `erp` through a table of its geometry (an ERP of another size is refused).
Result<std::array<image::Image, 6>> render_faces(const image::Image& erp, const FaceRemap& remap,
                                                 const CancellationToken& cancel,
                                                 unsigned threads = 0);
// The same into `faces`, whose images are reused when they already have the face size, so that
// the frames of a video are cut into the same buffers.
Status render_faces_into(const image::Image& erp, const FaceRemap& remap,
                         std::array<image::Image, 6>& faces, const CancellationToken& cancel,
                         unsigned threads = 0);

}  // namespace tz::media
