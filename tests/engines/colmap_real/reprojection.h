#pragma once
// The reprojection error of a sparse model, computed here from the model alone (poses, points and
// SIMPLE_RADIAL cameras), so that the real-mode tests judge COLMAP's output independently.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "sfm/model/colmap_model.h"

namespace tz::engines::testing {

// The mean distance in pixels between each observation and its point projected into the image.
inline double mean_reprojection_error(const sfm::Model& m) {
  std::map<uint64_t, const sfm::Point*> points;
  for (const auto& p : m.points) points[p.id] = &p;
  std::map<uint32_t, const sfm::ColmapCamera*> cameras;
  for (const auto& c : m.cameras) cameras[c.id] = &c;
  double sum = 0;
  size_t n = 0;
  for (const auto& im : m.images) {
    const auto& c = *cameras.at(im.camera_id);
    EXPECT_EQ(c.model, "SIMPLE_RADIAL");
    const auto [w, x, y, z] = im.qvec;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (const auto& o : im.observations) {
      if (!o.point3d_id) continue;
      const auto& X = points.at(*o.point3d_id)->xyz;
      double cam[3];
      for (int i = 0; i < 3; ++i)
        cam[i] = r[i][0] * X[0] + r[i][1] * X[1] + r[i][2] * X[2] + im.tvec[static_cast<size_t>(i)];
      const double u = cam[0] / cam[2], v = cam[1] / cam[2];
      const double d = 1 + c.params[3] * (u * u + v * v);
      sum += std::hypot(c.params[0] * u * d + c.params[1] - o.x,
                        c.params[0] * v * d + c.params[2] - o.y);
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : INFINITY;
}

}  // namespace tz::engines::testing
