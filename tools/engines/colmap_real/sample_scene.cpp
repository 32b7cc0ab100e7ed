// Renders the sample scene that real structure from motion can reconstruct: a textured ground
// with boxes and spheres on it, seen by a camera that orbits the middle of the scene at a fixed
// height. Every surface carries a solid noise texture (a function of the 3D point, so a surface
// point looks the same from every view), which gives SIFT plenty of stable features; the sky is a
// featureless gradient. Deterministic: the same arguments give the same PNG bytes.
//
//   tz-sample-scene --output DIR [--frames N] [--arc DEGREES] [--width W] [--height H]
//                   [--colmap MODEL]
//
// writes DIR/frame_0001.png ... frame_N.png, the orbit spread evenly over ARC degrees (360 by
// default: the last frame stops one step short of the first). With --colmap it also writes the
// true cameras as a COLMAP text model in MODEL (cameras.txt, images.txt, points3D.txt with
// surface points seen by the frames, each observed by the frame that found it), a training
// dataset that needs no reconstruction.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/codecs/image.h"

namespace {

struct V {
  double x = 0, y = 0, z = 0;
};
V operator+(V a, V b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V operator-(V a, V b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V operator*(V a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
double dot(V a, V b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
V cross(V a, V b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
V normalized(V a) {
  return a * (1.0 / std::sqrt(dot(a, a)));
}

// Value noise on the integer lattice, smoothly interpolated.
double lattice(int64_t x, int64_t y, int64_t z, uint64_t seed) {
  uint64_t h = seed ^ (static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ULL) ^
               (static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4FULL) ^
               (static_cast<uint64_t>(z) * 0x165667B19E3779F9ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53);
}

double noise(V p, uint64_t seed) {
  const double fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
  const auto ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy),
             iz = static_cast<int64_t>(fz);
  auto smooth = [](double t) { return t * t * (3 - 2 * t); };
  const double tx = smooth(p.x - fx), ty = smooth(p.y - fy), tz = smooth(p.z - fz);
  double c[2][2][2];
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int d = 0; d < 2; ++d) c[a][b][d] = lattice(ix + a, iy + b, iz + d, seed);
  auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
  const double x00 = lerp(c[0][0][0], c[1][0][0], tx), x10 = lerp(c[0][1][0], c[1][1][0], tx);
  const double x01 = lerp(c[0][0][1], c[1][0][1], tx), x11 = lerp(c[0][1][1], c[1][1][1], tx);
  return lerp(lerp(x00, x10, ty), lerp(x01, x11, ty), tz);
}

// Octaves from blotches of a third of a unit down to specks of a few centimetres.
double fractal(V p, uint64_t seed, int octaves = 5) {
  double sum = 0, weight = 0, scale = 3, w = 1;
  for (int o = 0; o < octaves; ++o) {
    sum += w * noise(p * scale, seed + static_cast<uint64_t>(o));
    weight += w;
    scale *= 2.1;
    w *= 0.6;
  }
  return sum / weight;
}

struct Hit {
  double t = INFINITY;
  V normal;
  int material = -1;
};

struct Box {
  V lo, hi;
  int material;
};
struct Sphere {
  V centre;
  double radius;
  int material;
};

constexpr double kGround = 7.0;  // the ground is a square of this half size
const std::array<Box, 4> kBoxes = {{
    {{-1.6, 0, -0.6}, {-0.6, 1.0, 0.4}, 1},
    {{0.5, 0, 0.2}, {1.7, 1.6, 1.2}, 2},
    {{-0.2, 0, -2.0}, {0.9, 0.7, -1.0}, 3},
    {{-2.8, 0, 1.6}, {-2.0, 2.2, 2.4}, 4},
}};
const std::array<Sphere, 3> kSpheres = {{
    {{0.0, 0.6, 1.7}, 0.6, 5},
    {{-1.7, 0.45, 1.6}, 0.45, 6},
    {{2.4, 0.8, -1.5}, 0.8, 7},
}};

void hit_box(const Box& b, V o, V d, Hit& best) {
  double t0 = -INFINITY, t1 = INFINITY;
  int axis = 0;
  double sign = 1;
  const double os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z};
  const double lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
  for (int a = 0; a < 3; ++a) {
    if (std::abs(ds[a]) < 1e-12) {
      if (os[a] < lo[a] || os[a] > hi[a]) return;
      continue;
    }
    double ta = (lo[a] - os[a]) / ds[a], tb = (hi[a] - os[a]) / ds[a];
    double s = -1;
    if (ta > tb) std::swap(ta, tb), s = 1;
    if (ta > t0) t0 = ta, axis = a, sign = s;
    t1 = std::min(t1, tb);
  }
  if (t0 > t1 || t0 <= 1e-9 || t0 >= best.t) return;
  best.t = t0;
  best.normal = {axis == 0 ? sign : 0, axis == 1 ? sign : 0, axis == 2 ? sign : 0};
  best.material = b.material;
}

void hit_sphere(const Sphere& s, V o, V d, Hit& best) {
  const V oc = o - s.centre;
  const double b = dot(oc, d), c = dot(oc, oc) - s.radius * s.radius;
  const double disc = b * b - c;
  if (disc < 0) return;
  const double t = -b - std::sqrt(disc);
  if (t <= 1e-9 || t >= best.t) return;
  best.t = t;
  best.normal = normalized(o + d * t - s.centre);
  best.material = s.material;
}

Hit trace(V o, V d) {
  Hit best;
  if (d.y < -1e-12) {
    const double t = -o.y / d.y;
    const V p = o + d * t;
    if (std::abs(p.x) < kGround && std::abs(p.z) < kGround) best = {t, {0, 1, 0}, 0};
  }
  for (const auto& b : kBoxes) hit_box(b, o, d, best);
  for (const auto& s : kSpheres) hit_sphere(s, o, d, best);
  return best;
}

// The colour of a surface point: two noise fields mixing the material's pair of colours, with
// dark speckles.
std::array<double, 3> shade(const Hit& h, V p) {
  static const std::array<std::array<double, 6>, 8> palette = {{
      {0.55, 0.45, 0.30, 0.20, 0.35, 0.15},
      {0.85, 0.20, 0.15, 0.95, 0.85, 0.30},
      {0.15, 0.35, 0.85, 0.85, 0.90, 0.95},
      {0.20, 0.70, 0.25, 0.95, 0.60, 0.10},
      {0.70, 0.30, 0.80, 0.30, 0.85, 0.85},
      {0.95, 0.75, 0.20, 0.20, 0.20, 0.60},
      {0.90, 0.90, 0.90, 0.10, 0.40, 0.30},
      {0.30, 0.80, 0.75, 0.60, 0.15, 0.35},
  }};
  const auto& c = palette[static_cast<size_t>(h.material)];
  const uint64_t seed = 1000 + static_cast<uint64_t>(h.material) * 17;
  const double mix = std::clamp((fractal(p, seed) - 0.5) * 3.0 + 0.5, 0.0, 1.0);
  const double speck = fractal(p * 2.3, seed + 7, 3) < 0.36 ? 0.25 : 1.0;
  const V light = normalized({0.4, 1.0, 0.3});
  const double lambert = 0.35 + 0.65 * std::max(0.0, dot(h.normal, light));
  std::array<double, 3> rgb;
  for (int k = 0; k < 3; ++k) rgb[k] = (c[k] * (1 - mix) + c[k + 3] * mix) * speck * lambert;
  return rgb;
}

struct Pose {
  V eye, forward, right, up;
};

// The camera of a pose in COLMAP's convention (x right, y down, z forward; world to camera) as a
// unit quaternion w, x, y, z and a translation.
std::array<double, 7> colmap_pose(const Pose& p) {
  const double R[3][3] = {{p.right.x, p.right.y, p.right.z},
                          {-p.up.x, -p.up.y, -p.up.z},
                          {p.forward.x, p.forward.y, p.forward.z}};
  std::array<double, 7> out{};
  const double tr = R[0][0] + R[1][1] + R[2][2];
  double w, x, y, z;
  if (tr > 0) {
    const double s = 2 * std::sqrt(tr + 1);
    w = s / 4, x = (R[2][1] - R[1][2]) / s, y = (R[0][2] - R[2][0]) / s,
    z = (R[1][0] - R[0][1]) / s;
  } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
    const double s = 2 * std::sqrt(1 + R[0][0] - R[1][1] - R[2][2]);
    w = (R[2][1] - R[1][2]) / s, x = s / 4, y = (R[0][1] + R[1][0]) / s,
    z = (R[0][2] + R[2][0]) / s;
  } else if (R[1][1] > R[2][2]) {
    const double s = 2 * std::sqrt(1 + R[1][1] - R[0][0] - R[2][2]);
    w = (R[0][2] - R[2][0]) / s, x = (R[0][1] + R[1][0]) / s, y = s / 4,
    z = (R[1][2] + R[2][1]) / s;
  } else {
    const double s = 2 * std::sqrt(1 + R[2][2] - R[0][0] - R[1][1]);
    w = (R[1][0] - R[0][1]) / s, x = (R[0][2] + R[2][0]) / s, y = (R[1][2] + R[2][1]) / s,
    z = s / 4;
  }
  out[0] = w, out[1] = x, out[2] = y, out[3] = z;
  const double e[3] = {p.eye.x, p.eye.y, p.eye.z};
  for (int r = 0; r < 3; ++r) out[4 + r] = -(R[r][0] * e[0] + R[r][1] * e[1] + R[r][2] * e[2]);
  return out;
}

// The true cameras and surface points of the orbit as a COLMAP text model. Points come from a
// fixed pattern of pixels of every frame: the surface each pixel's ray hits, with its colour.
template <class PoseOf>
bool write_model(const std::string& dir, long frames, uint32_t w, uint32_t h, double focal,
                 const PoseOf& pose_of) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  FILE* cams = std::fopen((dir + "/cameras.txt").c_str(), "w");
  FILE* imgs = std::fopen((dir + "/images.txt").c_str(), "w");
  FILE* pts = std::fopen((dir + "/points3D.txt").c_str(), "w");
  bool ok = cams && imgs && pts;
  if (ok) {
    std::fprintf(cams, "1 PINHOLE %u %u %.17g %.17g %.17g %.17g\n", w, h, focal, focal, w / 2.0,
                 h / 2.0);
    uint64_t point_id = 1;
    for (long f = 0; f < frames; ++f) {
      const Pose p = pose_of(f);
      const auto q = colmap_pose(p);
      std::string obs;
      std::vector<std::string> lines;
      int index = 0;
      for (uint32_t k = 0; k < 120; ++k) {
        const double u = std::fmod(0.5 + k * 0.6180339887498949 + f * 0.137, 1.0) * w;
        const double v = std::fmod(0.5 + k * 0.7548776662466927 + f * 0.291, 1.0) * h;
        const V d = normalized(p.forward * focal + p.right * (u - w / 2.0) - p.up * (v - h / 2.0));
        const Hit hit = trace(p.eye, d);
        if (hit.material < 0) continue;
        const V x = p.eye + d * hit.t;
        const auto c = shade(hit, x);
        char line[256];
        std::snprintf(line, sizeof line, "%llu %.9g %.9g %.9g %d %d %d 0.5 %ld %d\n",
                      static_cast<unsigned long long>(point_id), x.x, x.y, x.z,
                      static_cast<int>(std::lround(std::clamp(c[0], 0.0, 1.0) * 255)),
                      static_cast<int>(std::lround(std::clamp(c[1], 0.0, 1.0) * 255)),
                      static_cast<int>(std::lround(std::clamp(c[2], 0.0, 1.0) * 255)), f + 1,
                      index);
        lines.push_back(line);
        char o[96];
        std::snprintf(o, sizeof o, "%s%.6f %.6f %llu", obs.empty() ? "" : " ", u, v,
                      static_cast<unsigned long long>(point_id));
        obs += o;
        ++point_id;
        ++index;
      }
      std::fprintf(imgs, "%ld %.17g %.17g %.17g %.17g %.17g %.17g %.17g 1 frame_%04ld.png\n%s\n",
                   f + 1, q[0], q[1], q[2], q[3], q[4], q[5], q[6], f + 1, obs.c_str());
      for (const auto& l : lines) std::fputs(l.c_str(), pts);
    }
  }
  for (FILE* file : {cams, imgs, pts})
    if (file && std::fclose(file) != 0) ok = false;
  if (!ok) std::cerr << "tz-sample-scene: cannot write the model in " << dir << "\n";
  return ok;
}

std::optional<long> number(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) {
      char* end = nullptr;
      const long v = std::strtol(argv[i + 1], &end, 10);
      if (*end || v <= 0 || v > 100000) return std::nullopt;
      return v;
    }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, model;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--output") output = argv[i + 1];
    if (std::string(argv[i]) == "--colmap") model = argv[i + 1];
  }
  const auto frames = number(argc, argv, "--frames", 36);
  const auto arc = number(argc, argv, "--arc", 360);
  const auto width = number(argc, argv, "--width", 640);
  const auto height = number(argc, argv, "--height", 480);
  if (output.empty() || !frames || !arc || !width || !height || *width > 8192 || *height > 8192) {
    std::cerr << "usage: tz-sample-scene --output DIR [--frames N] [--arc DEGREES] [--width W] "
                 "[--height H]\n";
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(output, ec);
  if (ec) {
    std::cerr << "tz-sample-scene: cannot create " << output << ": " << ec.message() << "\n";
    return 1;
  }
  const auto w = static_cast<uint32_t>(*width), h = static_cast<uint32_t>(*height);
  const double focal = 0.9 * w;
  const V target = {0, 0.7, 0};
  auto pose = [&](long f) {
    const double angle = static_cast<double>(*arc) * M_PI / 180.0 * static_cast<double>(f) /
                         static_cast<double>(*arc == 360 ? *frames : std::max(1L, *frames - 1));
    Pose p;
    p.eye = {6.5 * std::cos(angle), 3.0, 6.5 * std::sin(angle)};
    p.forward = normalized(target - p.eye);
    p.right = normalized(cross(p.forward, {0, 1, 0}));
    p.up = cross(p.right, p.forward);
    return p;
  };
  auto render = [&](long f) {
    const auto [eye, forward, right, up] = pose(f);
    auto img = tz::image::Image::blank(w, h, tz::image::PixelLayout::Rgb8);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        std::array<double, 3> sum = {0, 0, 0};
        for (int s = 0; s < 4; ++s) {
          const double px = x + 0.25 + 0.5 * (s % 2) - w / 2.0;
          const double py = y + 0.25 + 0.5 * (s / 2) - h / 2.0;
          const V d = normalized(forward * focal + right * px - up * py);
          const Hit hit = trace(eye, d);
          std::array<double, 3> c = {0.55 + 0.3 * d.y, 0.70 + 0.2 * d.y, 0.95};
          if (hit.material >= 0) c = shade(hit, eye + d * hit.t);
          for (int k = 0; k < 3; ++k) sum[k] += c[k] / 4;
        }
        for (unsigned k = 0; k < 3; ++k)
          img.set_sample(x, y, k,
                         static_cast<uint16_t>(std::lround(std::clamp(sum[k], 0.0, 1.0) * 255)));
      }
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04ld.png", f + 1);
    if (auto st = tz::image::save_image(std::filesystem::path(output) / name, img); !st) {
      std::cerr << "tz-sample-scene: " << st.error().display() << "\n";
      return false;
    }
    return true;
  };
  // Frames are independent: a few threads share them.
  const long workers = std::clamp<long>(std::thread::hardware_concurrency(), 1, 4);
  std::atomic<long> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> pool;
  for (long t = 0; t < workers; ++t)
    pool.emplace_back([&] {
      for (long f = next++; f < *frames && ok; f = next++)
        if (!render(f)) ok = false;
    });
  for (auto& t : pool) t.join();
  if (!ok) return 1;
  if (!model.empty() && !write_model(model, *frames, w, h, focal, pose)) return 1;
  return 0;
}
