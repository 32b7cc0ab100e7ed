/*
 * Cuts cube faces out of an equirectangular panorama by tracing a ray through each face pixel and
 * blending the four panorama pixels around the point it hits. render_face draws one face for a
 * given rotation on the calling thread; render_faces draws all of kFaces, sharing bands of rows
 * among threads. Both validate the source before sampling it and go through render_rows one row at
 * a time, so that cancellation is noticed between rows. The quaternion and matrix helpers stand
 * apart from the rendering.
 */
#include "media/panorama/faces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include "core/fs.h"
#include "core/utf8.h"

namespace tz::media {

// The rows of each matrix are the face's right, down and forward axes in panorama space, so a ray
// is u·row0 + v·row1 + row2. For "right" the forward row is (1, 0, 0), longitude +90°, three
// quarters of the way across the panorama.
const std::array<FaceSpec, 6> kFaces = {{
    {"front", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
    {"back", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}},
    {"left", {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}}},
    {"right", {{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}}},
    {"up", {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}},
    {"down", {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}}},
}};

// Half an edge divided by this is about 1.0355, just over tan 45° = 1, so neighbouring faces
// overlap a little.
double focal(uint32_t s) {
  return static_cast<double>(s) / 2.071060627581139;
}

Mat3 product(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c)
      out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
  return out;
}

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Takes a rotation matrix and returns w, x, y, z. S is four times the component used as divisor,
// so that one must not be near zero: w while the trace is positive, otherwise the component of the
// largest diagonal entry. "back" has trace -1 and its largest entry in the middle, so i = 1, S = 4
// and the result is (0, 0, 1, 0).
Quat quaternion(const Mat3& m) {
  Quat q{};
  double t = m[0][0] + m[1][1] + m[2][2];
  if (t > 0) {
    double S = 2 * std::sqrt(t + 1);
    q = {S / 4, (m[2][1] - m[1][2]) / S, (m[0][2] - m[2][0]) / S, (m[1][0] - m[0][1]) / S};
  } else {
    size_t i = 2;
    if (m[0][0] > m[1][1] && m[0][0] > m[2][2])
      i = 0;
    else if (m[1][1] > m[2][2])
      i = 1;
    size_t j = (i + 1) % 3, k = (i + 2) % 3;
    double S = 2 * std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1);
    std::array<double, 3> v{};
    v[i] = S / 4;
    v[j] = (m[i][j] + m[j][i]) / S;
    v[k] = (m[i][k] + m[k][i]) / S;
    q = {(m[k][j] - m[j][k]) / S, v[0], v[1], v[2]};
  }
  double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (auto& c : q) c /= norm;
  return q;
}

// Expects a unit quaternion, as quaternion returns: the 1 - 2 * (...) terms hold only at length
// one.
Mat3 rotation(const Quat& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// ---- faces -------------------------------------------------------------------------------

namespace {

// Renders rows [y0, y1) of one face into `out`.
void render_rows(const image::Image& erp, const Mat3& F, uint32_t s, uint32_t y0, uint32_t y1,
                 uint8_t* out) {
  const uint32_t W = erp.width, H = erp.height;
  const double Wd = W, Hd = H;
  const double h = static_cast<double>(s) / 2;
  const double f = focal(s);
  const double two_pi = 2 * std::numbers::pi;
  const size_t row_bytes = erp.row_bytes();
  const uint8_t* px = erp.data.data();
  for (uint32_t y = y0; y < y1; ++y) {
    const double v = (y + 0.5 - h) / f;
    const double r0 = F[1][0] * v + F[2][0];
    const double r1 = F[1][1] * v + F[2][1];
    const double r2 = F[1][2] * v + F[2][2];
    uint8_t* row = out + size_t{y} * s * 4;
    for (uint32_t x = 0; x < s; ++x) {
      const double u = (x + 0.5 - h) / f;
      const double dx = F[0][0] * u + r0;
      const double dy = F[0][1] * u + r1;
      const double dz = F[0][2] * u + r2;
      const double lon = std::atan2(dx, dz);
      const double lat = std::atan2(dy, std::hypot(dx, dz));
      // Pixel centres sit at half units, hence the - 0.5. Longitude -180° on an 8-pixel-wide image
      // gives -0.5, which becomes 7.5: halfway between the last column and the first.
      double sx = std::fmod((lon / two_pi + 0.5) * Wd - 0.5, Wd);
      if (sx < 0) sx += Wd;
      double sy = std::clamp((lat / std::numbers::pi + 0.5) * Hd - 0.5, 0.0, Hd - 1);
      // Adding Wd to a tiny negative sx can round to Wd itself; the cap then gives column W - 1
      // with fx = 1, which puts the full weight on column 0.
      uint32_t x0 = std::min(static_cast<uint32_t>(sx), W - 1);
      uint32_t yy0 = std::min(static_cast<uint32_t>(sy), H - 1);
      uint32_t x1 = x0 + 1 == W ? 0 : x0 + 1;
      uint32_t yy1 = std::min(yy0 + 1, H - 1);
      const double fx = sx - x0, fy = sy - yy0;
      const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy,
                   w11 = fx * fy;
      const uint8_t* p00 = px + yy0 * row_bytes + size_t{x0} * 4;
      const uint8_t* p10 = px + yy0 * row_bytes + size_t{x1} * 4;
      const uint8_t* p01 = px + yy1 * row_bytes + size_t{x0} * 4;
      const uint8_t* p11 = px + yy1 * row_bytes + size_t{x1} * 4;
      for (size_t c = 0; c < 4; ++c) {
        double value = p00[c] * w00 + p10[c] * w10 + p01[c] * w01 + p11[c] * w11;
        row[size_t{x} * 4 + c] = static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
      }
    }
  }
}

Status check_erp(const image::Image& erp) {
  if (erp.layout != image::PixelLayout::Rgba8 || erp.width == 0 || erp.height == 0 ||
      erp.data.size() != erp.row_bytes() * erp.height)
    return fail_message("Panorama faces need a non-empty RGBA image");
  return {};
}

}  // namespace

Result<image::Image> render_face(const image::Image& erp, const Mat3& face, uint32_t s,
                                 const CancellationToken& cancel) {
  image::Image out = image::Image::blank(s, s, image::PixelLayout::Rgba8);
  // A zero edge succeeds with an empty face before the source is examined.
  if (s == 0) return out;
  TZ_CHECK(check_erp(erp));
  for (uint32_t y = 0; y < s; ++y) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    render_rows(erp, face, s, y, y + 1, out.data.data());
  }
  return out;
}

Result<std::array<image::Image, 6>> render_faces(const image::Image& erp, uint32_t s,
                                                 const CancellationToken& cancel,
                                                 unsigned threads) {
  std::array<image::Image, 6> faces;
  for (auto& f : faces) f = image::Image::blank(s, s, image::PixelLayout::Rgba8);
  if (s == 0) return faces;
  TZ_CHECK(check_erp(erp));
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Work items are bands of rows across the six faces, handed out by one counter.
  const uint32_t band = std::max<uint32_t>(1, std::min<uint32_t>(16, s / 8));
  // Rounded up to keep the last, shorter band: s = 100 gives bands of 12 rows, 9 per face and 54
  // items, the ninth covering rows 96 to 99.
  const uint32_t bands_per_face = (s + band - 1) / band;
  const uint64_t items = uint64_t{bands_per_face} * 6;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    for (;;) {
      if (cancel.cancelled()) {
        stopped = true;
        return;
      }
      uint64_t item = next.fetch_add(1);
      if (item >= items) return;
      size_t face = static_cast<size_t>(item / bands_per_face);
      uint32_t y0 = static_cast<uint32_t>(item % bands_per_face) * band;
      uint32_t y1 = std::min(s, y0 + band);
      for (uint32_t y = y0; y < y1; ++y) {
        if (cancel.cancelled()) {
          stopped = true;
          return;
        }
        render_rows(erp, kFaces[face].rotation, s, y, y + 1, faces[face].data.data());
      }
    }
  };
  {
    // Leaving this block joins the threads, so stopped and faces are read after the last write.
    // The items cover disjoint rows, so the pixels need no lock.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads && t < items; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the rest of the work is shared by those that started
      }
    }
    // The calling thread works too, so the faces are completed even if no other thread could
    // start.
    work();
  }
  if (stopped || cancel.cancelled()) return fail(Error::cancelled());
  return faces;
}

}  // namespace tz::media
