/*
 * Projects an equirectangular RGBA panorama onto cube faces: a face pixel becomes a ray, the ray a
 * source position, and the position a bilinear blend of four panorama pixels. Geometry and
 * sampling are split, so FaceGeometry fills a row of positions and a scalar or AVX2 row sampler
 * turns them into bytes. render_face and the plain render_faces compute positions as they go,
 * while FaceRemap::build stores them once for render_faces_into to apply to many images of the
 * same size. The six-face paths share for_each_face_row, which spreads rows over threads and stops
 * on cancellation.
 */
#include "media/panorama/frames/faces.h"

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
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/files/fs.h"
#include "core/text/utf8.h"

namespace tz::media {

// Rows are the face's right, down and forward axes in panorama space. For "up", forward is (0, -1,
// 0); y points down, so this is latitude -90°, the top of the panorama. The position here is also
// the face index in the output arrays and in the FaceRemap table, so reordering changes both.
const std::array<FaceSpec, 6> kFaces = {{
    {"front", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
    {"back", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}},
    {"left", {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}}},
    {"right", {{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}}},
    {"up", {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}},
    {"down", {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}}},
}};

// Half an edge over this focal length is about 1.0355 whatever s is. That is more than tan 45° =
// 1, so a face reaches slightly past its cube side and overlaps its neighbours.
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

// Takes a rotation matrix and returns a unit quaternion as w, x, y, z. With a positive trace S is
// 4w: "right" has trace 1, so S = 2√2 and the result is about (0.707, 0, -0.707, 0).
Quat quaternion(const Mat3& m) {
  Quat q{};
  double t = m[0][0] + m[1][1] + m[2][2];
  if (t > 0) {
    double S = 2 * std::sqrt(t + 1);
    q = {S / 4, (m[2][1] - m[1][2]) / S, (m[0][2] - m[2][0]) / S, (m[1][0] - m[0][1]) / S};
  } else {
    // Here w may be zero and can't be the divisor, so the largest diagonal entry picks x, y or z
    // instead. "back" has the diagonal (-1, 1, -1): i = 1, S = 4, and y comes out as 1 with the
    // rest 0.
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

// Valid for unit quaternions only. q and -q give the same matrix, so the sign quaternion settles
// on doesn't matter here.
Mat3 rotation(const Quat& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// ---- faces -------------------------------------------------------------------------------

namespace {

// The ERP source position (column, row, in pixel units, pixel centres at .5 − 0.5) seen by face
// pixel (x, y): the ray through the pixel, turned into longitude and latitude.
struct SourcePoint {
  double sx, sy;
};

// Holds what stays constant for one source size and face size. The direct renderer and
// FaceRemap::build both use it, so their positions are identical.
struct FaceGeometry {
  double Wd, Hd, h, f;
  FaceGeometry(uint32_t W, uint32_t H, uint32_t s)
      : Wd(W), Hd(H), h(static_cast<double>(s) / 2), f(focal(s)) {}

  // The ray is F's rows weighted by (u, v, 1), the transpose of F applied to that vector. It needs
  // no normalising because both atan2 calls depend only on ratios.
  SourcePoint point(const Mat3& F, uint32_t x, uint32_t y) const {
    const double two_pi = 2 * std::numbers::pi;
    const double v = (y + 0.5 - h) / f;
    const double u = (x + 0.5 - h) / f;
    const double dx = F[0][0] * u + (F[1][0] * v + F[2][0]);
    const double dy = F[0][1] * u + (F[1][1] * v + F[2][1]);
    const double dz = F[0][2] * u + (F[1][2] * v + F[2][2]);
    const double lon = std::atan2(dx, dz);
    const double lat = std::atan2(dy, std::hypot(dx, dz));
    // Longitude runs from -π to π across the width. For Wd = 4096, straight ahead gives 2047.5,
    // between the two middle columns; -π gives -0.5, which the next line moves to 4095.5 so that
    // the last column blends with the first.
    double sx = std::fmod((lon / two_pi + 0.5) * Wd - 0.5, Wd);
    if (sx < 0) sx += Wd;
    // Rows don't wrap: beyond the first or last pixel centre the edge row is used alone. With Hd =
    // 2048 the pole at +π/2 gives 2047.5 and is held at 2047.
    const double sy = std::clamp((lat / std::numbers::pi + 0.5) * Hd - 0.5, 0.0, Hd - 1);
    return {sx, sy};
  }
};

// The source image of a row sampler: RGBA8 rows of exactly width × 4 bytes.
struct Source {
  const uint8_t* px;
  uint32_t W, H;
};

// One RGBA pixel sampled bilinearly at (sx, sy): columns wrap around the seam, rows clamp at the
// poles. The weights are non-negative and sum to one, so a value is rounded half away from zero
// with its integer part and fraction (exact for doubles this small) and capped at 255.
inline void sample(const Source& src, double sx, double sy, uint8_t* out) {
  // A tiny negative sx plus the width can round to exactly the width. The cap then gives x0 = W -
  // 1 and fx = 1, so all the weight falls on x1 = 0, the correct column.
  const uint32_t x0 = std::min(static_cast<uint32_t>(sx), src.W - 1);
  const uint32_t y0 = std::min(static_cast<uint32_t>(sy), src.H - 1);
  const uint32_t x1 = x0 + 1 == src.W ? 0 : x0 + 1;
  const uint32_t y1 = std::min(y0 + 1, src.H - 1);
  const double fx = sx - x0, fy = sy - y0;
  const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
  const size_t row_bytes = size_t{src.W} * 4;
  const uint8_t* r0 = src.px + y0 * row_bytes;
  const uint8_t* r1 = src.px + y1 * row_bytes;
  const uint8_t* p00 = r0 + size_t{x0} * 4;
  const uint8_t* p10 = r0 + size_t{x1} * 4;
  const uint8_t* p01 = r1 + size_t{x0} * 4;
  const uint8_t* p11 = r1 + size_t{x1} * 4;
  for (size_t c = 0; c < 4; ++c) {
    const double value = p00[c] * w00 + p10[c] * w10 + p01[c] * w01 + p11[c] * w11;
    const auto whole = static_cast<uint32_t>(value);
    const uint32_t rounded = whole + (value - whole >= 0.5 ? 1 : 0);
    out[c] = static_cast<uint8_t>(std::min<uint32_t>(rounded, 255));
  }
}

void sample_row_scalar(const Source& src, const double* sx, const double* sy, uint32_t n,
                       uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) sample(src, sx[i], sy[i], out + size_t{i} * 4);
}

#if defined(__x86_64__)
// The same samples, four pixels at a time with AVX2: the same IEEE operations in the same order
// on each lane (no fused multiply-add), so the bytes equal the scalar ones. Needs pixel indices
// that fit 32-bit gathers (width × height < 2³¹).
// One channel of four pixels: the low four bytes of each tap, weighted and summed in the scalar
// order, rounded half away from zero.
__attribute__((target("avx2"))) inline __m128i channel(__m128i t00, __m128i t10, __m128i t01,
                                                       __m128i t11, __m256d w00, __m256d w10,
                                                       __m256d w01, __m256d w11) {
  // The order of the additions must stay that of sample: regrouping could change the last bit of a
  // sum and with it a rounded byte.
  const __m256d value = _mm256_add_pd(
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t00)), w00),
                                  _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t10)), w10)),
                    _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t01)), w01)),
      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t11)), w11));
  const __m256d whole = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(value));
  // The comparison gives a mask of all ones or all zeros, and the AND turns it into 1.0 or 0.0:
  // 127.5 becomes 127 + 1, 127.4 stays 127.
  const __m256d up =
      _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(value, whole), _mm256_set1_pd(0.5), _CMP_GE_OQ),
                    _mm256_set1_pd(1.0));
  return _mm256_cvttpd_epi32(_mm256_add_pd(whole, up));
}

__attribute__((target("avx2"))) void sample_row_avx2(const Source& src, const double* sx,
                                                     const double* sy, uint32_t n, uint8_t* out) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m128i planes = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i width = _mm_set1_epi32(static_cast<int>(src.W));
  const __m128i last_x = _mm_set1_epi32(static_cast<int>(src.W - 1));
  const __m128i last_y = _mm_set1_epi32(static_cast<int>(src.H - 1));
  const __m128i step = _mm_set1_epi32(1);
  const uint32_t* base = reinterpret_cast<const uint32_t*>(src.px);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(sx + i), y = _mm256_loadu_pd(sy + i);
    // Truncation equals floor because FaceGeometry's positions are not negative. The cap covers x
    // equal to the width, which then counts as a seam pixel.
    const __m128i x0 = _mm_min_epu32(_mm256_cvttpd_epi32(x), last_x);
    const __m128i y0 = _mm_min_epu32(_mm256_cvttpd_epi32(y), last_y);
    // A pixel at the seam takes its right neighbour from column 0: those four go the scalar
    // way, the others read each pair of neighbours with one 8-byte load per row.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(x0, last_x)) != 0) {
      // An 8-byte load at the last column would take the next row's first pixel, and on the last
      // row would read past the buffer.
      sample_row_scalar(src, sx + i, sy + i, 4, out + size_t{i} * 4);
      continue;
    }
    const __m128i y1 = _mm_min_epu32(_mm_add_epi32(y0, step), last_y);
    const __m256d fx = _mm256_sub_pd(x, _mm256_cvtepi32_pd(x0));
    const __m256d fy = _mm256_sub_pd(y, _mm256_cvtepi32_pd(y0));
    const __m256d gx = _mm256_sub_pd(one, fx), gy = _mm256_sub_pd(one, fy);
    const __m256d w00 = _mm256_mul_pd(gx, gy), w10 = _mm256_mul_pd(fx, gy);
    const __m256d w01 = _mm256_mul_pd(gx, fy), w11 = _mm256_mul_pd(fx, fy);
    // Indices count pixels, not bytes, as base is a 32-bit pointer: column 10 of row 2 in a
    // 4096-wide image is 8202.
    alignas(16) uint32_t at0[4], at1[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at0), _mm_add_epi32(_mm_mullo_epi32(y0, width), x0));
    _mm_store_si128(reinterpret_cast<__m128i*>(at1), _mm_add_epi32(_mm_mullo_epi32(y1, width), x0));
    auto pair = [base](uint32_t a, uint32_t b) {  // {a, a + 1, b, b + 1}
      return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + a)),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + b)));
    };
    // top01 holds pixel 0's left and right taps, then pixel 1's. The even lanes of top01 and top23
    // therefore give the four left taps (q00), the odd lanes the four right ones (q10).
    const __m128 top01 = _mm_castsi128_ps(pair(at0[0], at0[1]));
    const __m128 top23 = _mm_castsi128_ps(pair(at0[2], at0[3]));
    const __m128 bottom01 = _mm_castsi128_ps(pair(at1[0], at1[1]));
    const __m128 bottom23 = _mm_castsi128_ps(pair(at1[2], at1[3]));
    const __m128i q00 = _mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i q10 = _mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i q01 =
        _mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i q11 =
        _mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(3, 1, 3, 1)));
    // Channel-major bytes (R of the four pixels, then G, B, A); the same shuffle turns the
    // results back into pixels.
    const __m128i t00 = _mm_shuffle_epi8(q00, planes), t10 = _mm_shuffle_epi8(q10, planes);
    const __m128i t01 = _mm_shuffle_epi8(q01, planes), t11 = _mm_shuffle_epi8(q11, planes);
    const __m128i r = channel(t00, t10, t01, t11, w00, w10, w01, w11);
    const __m128i g = channel(_mm_srli_si128(t00, 4), _mm_srli_si128(t10, 4),
                              _mm_srli_si128(t01, 4), _mm_srli_si128(t11, 4), w00, w10, w01, w11);
    const __m128i b = channel(_mm_srli_si128(t00, 8), _mm_srli_si128(t10, 8),
                              _mm_srli_si128(t01, 8), _mm_srli_si128(t11, 8), w00, w10, w01, w11);
    const __m128i a = channel(_mm_srli_si128(t00, 12), _mm_srli_si128(t10, 12),
                              _mm_srli_si128(t01, 12), _mm_srli_si128(t11, 12), w00, w10, w01, w11);
    // Saturating packs cap at 255, as the scalar path does.
    const __m128i packed =
        _mm_shuffle_epi8(_mm_packus_epi16(_mm_packus_epi32(r, g), _mm_packus_epi32(b, a)), planes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{i} * 4), packed);
  }
  // The remaining n mod 4 pixels: with n = 10, two groups of four are done above and two pixels
  // here.
  sample_row_scalar(src, sx + i, sy + i, n - i, out + size_t{i} * 4);
}
#endif

using RowSampler = void (*)(const Source&, const double*, const double*, uint32_t, uint8_t*);

// The fastest row sampler this processor and source allow.
RowSampler row_sampler(const Source& src) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Keeps pixel indices within a signed 32-bit lane: 8192 × 4096 passes, while 65536 × 32768 is
  // exactly 2³¹ and goes the scalar way. The choice affects speed, not bytes.
  if (avx2 && uint64_t{src.W} * src.H < (uint64_t{1} << 31)) return sample_row_avx2;
#endif
  (void)src;
  return sample_row_scalar;
}

// Renders rows [y0, y1) of one face into `out`, through a row of source points.
void render_rows(const image::Image& erp, const Mat3& F, uint32_t s, uint32_t y0, uint32_t y1,
                 uint8_t* out) {
  const FaceGeometry g(erp.width, erp.height, s);
  const Source src{erp.data.data(), erp.width, erp.height};
  const RowSampler sample_row = row_sampler(src);
  // The first s entries are sx, the next s are sy. FaceRemap stores its rows the same way, so one
  // sampler signature serves both.
  std::vector<double> points(size_t{s} * 2);
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = 0; x < s; ++x) {
      const SourcePoint p = g.point(F, x, y);
      points[x] = p.sx;
      points[s + x] = p.sy;
    }
    sample_row(src, points.data(), points.data() + s, s, out + size_t{y} * s * 4);
  }
}

// The samplers index pixels without bounds checks, so the buffer must be exactly as large as its
// dimensions say, and W - 1 and H - 1 must not wrap below zero.
Status check_erp(const image::Image& erp) {
  if (erp.layout != image::PixelLayout::Rgba8 || erp.width == 0 || erp.height == 0 ||
      erp.data.size() != erp.row_bytes() * erp.height)
    return fail_message("Panorama faces need a non-empty RGBA image");
  return {};
}

// Calls `row(face, y)` for every row of the six faces of edge s, the rows handed out in bands
// by one counter to `threads` threads (0: every core). False when `cancel` stopped it.
template <class Row>
bool for_each_face_row(uint32_t s, unsigned threads, const CancellationToken& cancel, Row&& row) {
  // row runs on several threads at once and must write only data belonging to its own (face, y). A
  // pair is handed out at most once, so callers need no lock.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // For s = 100 a band is 12 rows and there are 9 per face, the last cut to rows 96 to 99. Item 20
  // is then face 2, band 2, rows 24 to 35.
  const uint32_t band = std::max<uint32_t>(1, std::min<uint32_t>(16, s / 8));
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
        row(face, y);
      }
    }
  };
  {
    // The end of this block joins the threads, which use locals by reference; stopped is final
    // only after that.
    std::vector<std::jthread> pool;
    // Starts at 1 because the caller works too. If no thread can start, the caller does
    // everything.
    for (unsigned t = 1; t < threads && t < items; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the rest of the work is shared by those that started
      }
    }
    work();
  }
  // The token is asked again, so a cancellation arriving after the last row still makes the
  // callers report it.
  return !stopped && !cancel.cancelled();
}

std::array<image::Image, 6> blank_faces(uint32_t s) {
  std::array<image::Image, 6> faces;
  for (auto& f : faces) f = image::Image::blank(s, s, image::PixelLayout::Rgba8);
  return faces;
}

}  // namespace

Result<image::Image> render_face(const image::Image& erp, const Mat3& face, uint32_t s,
                                 const CancellationToken& cancel) {
  image::Image out = image::Image::blank(s, s, image::PixelLayout::Rgba8);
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
  std::array<image::Image, 6> faces = blank_faces(s);
  if (s == 0) return faces;
  TZ_CHECK(check_erp(erp));
  if (!for_each_face_row(s, threads, cancel, [&](size_t face, uint32_t y) {
        render_rows(erp, kFaces[face].rotation, s, y, y + 1, faces[face].data.data());
      }))
    return fail(Error::cancelled());
  return faces;
}

Result<FaceRemap> FaceRemap::build(const Key& key, const CancellationToken& cancel,
                                   unsigned threads) {
  // focal is fixed, so the table can describe just this one field of view; the exact comparison
  // turns away other values, NaN included.
  if (key.source_width == 0 || key.source_height == 0 || key.face_size == 0 ||
      key.field_of_view_degrees != kFaceFieldOfViewDegrees)
    return fail_message("Invalid panorama face geometry");
  // Checked before the resize, so an oversized face is refused without allocating its table.
  if (bytes(key.face_size) > kMaxBytes) return fail_message("Panorama face table too large");
  const uint64_t s = key.face_size;
  FaceRemap remap;
  remap.key_ = key;
  remap.points_.resize(static_cast<size_t>(bytes(key.face_size) / sizeof(double)));
  const FaceGeometry g(key.source_width, key.source_height, key.face_size);
  double* out = remap.points_.data();
  if (!for_each_face_row(key.face_size, threads, cancel, [&](size_t face, uint32_t y) {
        // Two values per pixel, row after row, face after face: with s = 4, row 1 of face 2 starts
        // at (2·4 + 1)·4·2 = 72, its sx at 72 to 75 and its sy at 76 to 79. render_faces_into must
        // use the same formula.
        double* row = out + ((face * s + y) * s) * 2;
        for (uint32_t x = 0; x < key.face_size; ++x) {
          const SourcePoint p = g.point(kFaces[face].rotation, x, y);
          row[x] = p.sx;
          row[s + x] = p.sy;
        }
      }))
    return fail(Error::cancelled());
  return remap;
}

// Fills faces from stored positions, without trigonometry. Images already of the right size and
// layout are reused, which spares a caller looping over frames the allocations. After a
// cancellation faces may mix new rows with earlier content; on a size mismatch it is left
// untouched.
Status render_faces_into(const image::Image& erp, const FaceRemap& remap,
                         std::array<image::Image, 6>& faces, const CancellationToken& cancel,
                         unsigned threads) {
  const FaceRemap::Key& key = remap.key();
  // Positions are in pixels of the key's source size. With another size they would point at the
  // wrong pixels, and the samplers' index caps would hide it.
  if (erp.width != key.source_width || erp.height != key.source_height)
    return fail_message("Panorama face table belongs to another image size");
  TZ_CHECK(check_erp(erp));
  const uint32_t s = key.face_size;
  // The workers write through raw pointers, so the buffers must have their full size before any
  // thread starts.
  for (auto& f : faces)
    if (f.width != s || f.height != s || f.layout != image::PixelLayout::Rgba8 ||
        f.data.size() != size_t{s} * s * 4)
      f = image::Image::blank(s, s, image::PixelLayout::Rgba8);
  const Source src{erp.data.data(), erp.width, erp.height};
  const RowSampler sample_row = row_sampler(src);
  const double* points = remap.points_.data();
  if (!for_each_face_row(s, threads, cancel, [&](size_t face, uint32_t y) {
        const double* row = points + ((face * s + y) * s) * 2;
        sample_row(src, row, row + s, s, faces[face].data.data() + size_t{y} * s * 4);
      }))
    return fail(Error::cancelled());
  return {};
}

// Starts from a new array on each call; passing one array to render_faces_into repeatedly keeps
// its buffers.
Result<std::array<image::Image, 6>> render_faces(const image::Image& erp, const FaceRemap& remap,
                                                 const CancellationToken& cancel,
                                                 unsigned threads) {
  std::array<image::Image, 6> faces;
  TZ_CHECK(render_faces_into(erp, remap, faces, cancel, threads));
  return faces;
}

}  // namespace tz::media
