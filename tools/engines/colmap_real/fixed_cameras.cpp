/*
 * Undoes the similarity between an input model and the output that continued it, then puts the
 * input's own values back for the shared images and the listed cameras. The list reader supplies
 * the camera ids; the main routine pairs images, derives scale, rotation and shift from them, and
 * applies the inverse to a copy of the output. The checks run on that copy, and the output is
 * replaced only at the very end, so each refusal leaves it untouched. The matrix helpers share one
 * row-major layout, where entry (i, j) sits at i * 3 + j.
 */
#include "fixed_cameras.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>

#include <fmt/format.h>

namespace standin_colmap::real {

namespace {

using Mat = std::array<double, 9>;  // row-major 3x3
using Vec = std::array<double, 3>;

// Dividing by the length lets qvec be slightly off unit length, but it must not be zero. q and -q
// give the same matrix.
Mat rotation(const std::array<double, 4>& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

std::array<double, 4> quaternion(const Mat& m) {
  // Shepperd's method: the largest of the four squares first, for accuracy.
  const double t = m[0] + m[4] + m[8];
  std::array<double, 4> q;
  // With 4w² = 1 + t and 4x² = 1 + 2 m[0] - t, the test t > m[0] is the same as w² > x². A half
  // turn about z, diag(-1, -1, 1), falls through to the last branch with s = 4 and gives (0, 0, 0,
  // 1).
  if (t > m[0] && t > m[4] && t > m[8]) {
    const double s = std::sqrt(1 + t) * 2;
    q = {s / 4, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = std::sqrt(1 + m[0] - m[4] - m[8]) * 2;
    q = {(m[7] - m[5]) / s, s / 4, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
  } else if (m[4] > m[8]) {
    const double s = std::sqrt(1 + m[4] - m[0] - m[8]) * 2;
    q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, s / 4, (m[5] + m[7]) / s};
  } else {
    const double s = std::sqrt(1 + m[8] - m[0] - m[4]) * 2;
    q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, s / 4};
  }
  // Both signs describe one rotation; this settles on the one with w not negative.
  if (q[0] < 0)
    for (double& v : q) v = -v;
  return q;
}

Mat mul(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

Mat transposed(const Mat& a) {
  return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

Vec rotate(const Mat& m, const Vec& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Vec sub(const Vec& a, const Vec& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double norm(const Vec& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The camera centre of a world-to-camera pose: -R^T t.
Vec centre(const tz::sfm::ModelImage& img) {
  const Vec c = rotate(transposed(rotation(img.qvec)), img.tvec);
  return {-c[0], -c[1], -c[2]};
}

Vec mean(const std::vector<Vec>& points) {
  Vec m{0, 0, 0};
  for (const auto& p : points)
    for (int i = 0; i < 3; ++i) m[i] += p[i] / static_cast<double>(points.size());
  return m;
}

// A plain sum, not divided by the count, so two spreads compare only when their lists are equally
// long, as the lists built from the pairs are.
double spread(const std::vector<Vec>& points, const Vec& m) {
  double s = 0;
  for (const auto& p : points) s += std::pow(norm(sub(p, m)), 2);
  return s;
}

}  // namespace

tz::Result<std::set<uint32_t>> read_camera_list(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return tz::fail_message("cannot read the constant camera list " + path.string());
  std::set<uint32_t> ids;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    // The length test comes first so that stoull sees at most 9999999999, which fits in 64 bits;
    // the last test then turns away 4294967296 and above. A leading space or a sign is also an
    // error.
    if (line.size() > 10 || line.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(line) > UINT32_MAX)
      return tz::fail_message("not a camera id in " + path.string() + ": " + line);
    ids.insert(static_cast<uint32_t>(std::stoull(line)));
  }
  return ids;
}

HeldInPlace hold_in_place(const tz::sfm::Model& input, tz::sfm::Model& output,
                          const std::set<uint32_t>& cameras) {
  std::map<uint32_t, const tz::sfm::ModelImage*> fixed;
  for (const auto& img : input.images) fixed[img.id] = &img;
  std::vector<std::pair<const tz::sfm::ModelImage*, tz::sfm::ModelImage*>> pairs;
  for (auto& img : output.images)
    if (auto it = fixed.find(img.id); it != fixed.end() && it->second->name == img.name)
      pairs.emplace_back(it->second, &img);
  if (pairs.empty()) return {false, "no image of the input model is in the model COLMAP 3.8 wrote"};

  // The similarity X_out = s R X_in + t that 3.8's run applied to the world.
  const Mat R = mul(transposed(rotation(pairs[0].second->qvec)), rotation(pairs[0].first->qvec));
  std::vector<Vec> in_centres, out_centres;
  for (const auto& [in, out] : pairs) {
    in_centres.push_back(centre(*in));
    out_centres.push_back(centre(*out));
  }
  const Vec m_in = mean(in_centres), m_out = mean(out_centres);
  const double spread_in = spread(in_centres, m_in);
  // Centres 1 apart in the input and 2 apart in the output have spreads 0.5 and 2, so s = 2. A
  // single pair, or coincident input centres, cannot show a scale and takes 1.
  const double s = spread_in > 0 ? std::sqrt(spread(out_centres, m_out) / spread_in) : 1.0;
  // s divides every point and translation below, so zero, NaN and infinity are stopped here.
  if (!(s > 0) || !std::isfinite(s))
    return {false, "the fixed images collapsed to one point in the model COLMAP 3.8 wrote"};
  const Vec rm = rotate(R, m_in);
  const Vec t = {m_out[0] - s * rm[0], m_out[1] - s * rm[1], m_out[2] - s * rm[2]};

  // Back into the input's frame: X_in = R^T (X_out - t) / s; a pose (Rc, tc) becomes
  // (Rc R, (Rc t + tc) / s).
  tz::sfm::Model held = output;
  const Mat Rt = transposed(R);
  for (auto& p : held.points) {
    const Vec x = rotate(Rt, sub(p.xyz, t));
    p.xyz = {x[0] / s, x[1] / s, x[2] / s};
  }
  for (auto& img : held.images) {
    const Mat Rc = rotation(img.qvec);
    // Putting s R X + t into Rc X_out + tc gives s times (Rc R X + (Rc t + tc) / s), and the
    // common factor s does not alter the projection. Rc is the rotation from before qvec is
    // replaced.
    const Vec Rct = rotate(Rc, t);
    img.qvec = quaternion(mul(Rc, R));
    img.tvec = {(Rct[0] + img.tvec[0]) / s, (Rct[1] + img.tvec[1]) / s, (Rct[2] + img.tvec[2]) / s};
  }

  // What 3.8 changed beyond the similarity must be rounding.
  double extent = 0;
  for (const auto& c : in_centres) extent = std::max(extent, norm(sub(c, m_in)));
  double worst_pose = 0;
  std::map<uint32_t, tz::sfm::ModelImage*> held_by_id;
  for (auto& img : held.images) held_by_id[img.id] = &img;
  for (const auto& [in, out] : pairs) {
    // The pairs point into output, while the rescaled poses are in the copy, so the image is
    // looked up by id. The copy holds the same ids, so at() finds it.
    tz::sfm::ModelImage& h = *held_by_id.at(out->id);
    double dot = 0;
    for (int i = 0; i < 4; ++i) dot += h.qvec[i] * in->qvec[i];
    const double moved = norm(sub(centre(h), centre(*in))) / std::max(extent, 1e-12);
    // For unit quaternions 1 - |dot| is about angle² / 8, so the limit of 1e-6 allows roughly 0.16
    // degrees. The shift is relative to the scene: 1e-5 in an extent of 10 also counts as 1e-6.
    worst_pose = std::max({worst_pose, 1 - std::abs(dot), moved});
  }
  if (!(worst_pose <= 1e-6))
    return {false, fmt::format("COLMAP 3.8 moved a fixed image by {:.3g} of the scene beyond "
                               "rescaling it; the model is left as COLMAP 3.8 wrote it",
                               worst_pose)};
  double worst_camera = 0;
  size_t listed = 0;
  for (auto& cam : held.cameras) {
    if (!cameras.contains(cam.id)) continue;
    auto it = std::find_if(input.cameras.begin(), input.cameras.end(),
                           [&](const auto& c) { return c.id == cam.id; });
    if (it == input.cameras.end()) continue;
    if (it->model_id != cam.model_id || it->params.size() != cam.params.size() ||
        it->width != cam.width || it->height != cam.height)
      return {false, fmt::format("COLMAP 3.8 changed the model of listed camera {}", cam.id)};
    // Relative for large values, absolute below 1: a focal length going from 1000 to 1000.5 counts
    // as 0.0005 and passes, 1002 counts as 0.002 and is refused. The size test above keeps both
    // indexes in range.
    for (size_t i = 0; i < cam.params.size(); ++i)
      worst_camera = std::max(worst_camera, std::abs(cam.params[i] - it->params[i]) /
                                                std::max(std::abs(it->params[i]), 1.0));
    ++listed;
  }
  if (!(worst_camera <= 1e-3))
    return {false, fmt::format("COLMAP 3.8 refined a listed camera by {:.3g}; the model is left as "
                               "COLMAP 3.8 wrote it",
                               worst_camera)};

  // The whole camera record is copied, not just its parameters; unlisted cameras keep the output's
  // values.
  for (auto& cam : held.cameras)
    if (cameras.contains(cam.id))
      for (const auto& c : input.cameras)
        if (c.id == cam.id) cam = c;
  // Exact input poses replace the recomputed ones, removing the rounding left by the matrix and
  // quaternion conversions.
  for (const auto& [in, out] : pairs) {
    held_by_id.at(out->id)->qvec = in->qvec;
    held_by_id.at(out->id)->tvec = in->tvec;
  }
  // After this move the output pointers in the pairs must not be followed; only the number of
  // pairs is still read.
  output = std::move(held);
  return {true, fmt::format("held {} listed camera(s) and {} fixed image(s) where the input model "
                            "had them (COLMAP 3.8 had rescaled the model by {:.6g}; largest change "
                            "put back: pose {:.2g}, intrinsics {:.2g})",
                            listed, pairs.size(), s, worst_pose, worst_camera)};
}

}  // namespace standin_colmap::real
