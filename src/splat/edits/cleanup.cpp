/*
 * Picks the Gaussians to delete by passing them through ever more relative tests. read_points
 * loads them in file order, and that order is the index used by every later list and by the mask
 * bits. cleanup_mask first drops non-finite and faint points, then those far larger than the
 * median survivor, and finally hands what is left to a voxel grid that drops small clouds away
 * from the main body. Each stage takes its statistics from the survivors of the one before, so the
 * stages can't be swapped without changing the result.
 */
#include "splat/edits/cleanup.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_transform.h"

namespace tz::splat {

namespace {

// `min_opacity` is an absolute limit. The others are factors: of the median scale, of the median
// voxel density and of the weight of the heaviest component. A stronger setting raises all of them
// except `scale_ratio`, which falls because it is an upper limit.
struct Params {
  float min_opacity, scale_ratio, density_ratio, component_ratio;
};

Params params_of(CleanupStrength s) {
  switch (s) {
    case CleanupStrength::Light:
      return {0.02f, 40.0f, 0.15f, 0.05f};
    case CleanupStrength::Normal:
      return {0.05f, 20.0f, 0.35f, 0.15f};
    case CleanupStrength::Strong:
      return {0.1f, 10.0f, 0.6f, 0.4f};
  }
  return {0.05f, 20.0f, 0.35f, 0.15f};
}

// Key of the IEEE total order of a float, compared as a signed integer.
int32_t total_order_key(float f) {
  // Negative floats have the sign bit set and grow in bit value as they fall, so their other 31
  // bits are flipped to reverse them. -1.0f (0xBF800000) becomes 0xC07FFFFF and -2.0f (0xC0000000)
  // becomes 0xBFFFFFFF, which is the smaller signed integer, as it should be.
  int32_t k = std::bit_cast<int32_t>(f);
  return k < 0 ? k ^ 0x7fffffff : k;
}

// Gives std::nth_element a valid strict ordering even when the list holds NaN, which a plain `<`
// would not.
bool total_less(float a, float b) {
  return total_order_key(a) < total_order_key(b);
}

// Needs `index` below the size, so median and quantile deal with empty lists first.
float select(std::vector<float>& values, size_t index) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end(), total_less);
  return values[index];
}

// Float to signed 32-bit integer with saturation, NaN becoming 0.
int32_t saturate_i32(float f) {
  if (std::isnan(f)) return 0;
  // The float literal rounds to 2^31, hence `>=`: casting a float of that size to int32_t would be
  // undefined.
  if (f >= 2147483647.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

struct Voxel {
  int32_t x, y, z;
  bool operator==(const Voxel&) const = default;
};
struct VoxelHash {
  size_t operator()(const Voxel& v) const {
    // Going through uint32_t keeps a negative coordinate from sign-extending over the upper half
    // of the hash. The final shift folds high bits into the low ones.
    uint64_t h = static_cast<uint32_t>(v.x);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(v.y);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(v.z);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

template <class F>
void for_neighbours(const Voxel& v, bool include_self, F&& f) {
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dz = -1; dz <= 1; ++dz) {
        if (!include_self && dx == 0 && dy == 0 && dz == 0) continue;
        // Summed in 64 bits because saturated coordinates can sit at the very ends of the int32_t
        // range; neighbours beyond them are skipped.
        const int64_t x = int64_t{v.x} + dx, y = int64_t{v.y} + dy, z = int64_t{v.z} + dz;
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX || z < INT32_MIN ||
            z > INT32_MAX)
          continue;
        f(Voxel{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)});
      }
}

// Clears keep[i] for the points of `kept` that lie away from every retained dense component.
void density_stage(const std::vector<SplatPoint>& pts, const std::vector<size_t>& kept,
                   const Params& p, std::vector<bool>& keep) {
  // The box spans the 1% to 99% quantiles, so a few distant floaters can't stretch the grid and
  // make its cells coarse. For 1000 points these are ranks 10 and 989.
  float lo[3], extent = 0;
  {
    std::vector<float> axis(kept.size());
    for (int a = 0; a < 3; ++a) {
      for (size_t i = 0; i < kept.size(); ++i) {
        const SplatPoint& s = pts[kept[i]];
        axis[i] = a == 0 ? s.x : a == 1 ? s.y : s.z;
      }
      lo[a] = quantile(axis, 0.01f);
      const float hi = quantile(axis, 0.99f);
      extent = std::max(extent, hi - lo[a]);
    }
  }
  // With no spread on any axis there is no cell size to divide by, and every point stays.
  if (!(extent > 0)) return;
  // Number of cells along the longest axis. 64 points give 0.75 * 4 = 3, raised to 16; a million
  // give 75; the cap of 128 takes hold near five million.
  const float cells =
      std::min(128.0f, std::max(16.0f, 0.75f * std::cbrt(static_cast<float>(kept.size()))));
  const float v = extent / cells;

  std::unordered_map<Voxel, size_t, VoxelHash> index;  // voxel -> slot
  std::vector<Voxel> voxels;
  std::vector<float> density;
  std::vector<size_t> point_voxel(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const SplatPoint& s = pts[kept[i]];
    // Points below the 1% quantile get negative cells. floor() keeps -0.5 in cell -1, where
    // truncation would merge it into cell 0.
    const Voxel key{saturate_i32(std::floor((s.x - lo[0]) / v)),
                    saturate_i32(std::floor((s.y - lo[1]) / v)),
                    saturate_i32(std::floor((s.z - lo[2]) / v))};
    // For a known voxel emplace changes nothing and returns its slot. A new one takes the next
    // slot, which keeps `index`, `voxels` and `density` in step.
    auto [it, inserted] = index.emplace(key, voxels.size());
    if (inserted) {
      voxels.push_back(key);
      density.push_back(0.0f);
    }
    density[it->second] += s.opacity;
    point_voxel[i] = it->second;
  }
  // median() reorders its argument, while `density` must stay indexed by slot.
  std::vector<float> sorted = density;
  // Taken over occupied voxels only. A median of 2.0 at Normal strength gives 2.0 * 0.35 = 0.7.
  const float threshold = median(sorted) * p.density_ratio;
  std::vector<bool> dense(voxels.size());
  for (size_t i = 0; i < voxels.size(); ++i) dense[i] = density[i] >= threshold;

  // Connected components of dense voxels over the 26-neighbourhood.
  constexpr size_t kNone = SIZE_MAX;
  // kNone marks a dense voxel as not yet visited, and stays for good on voxels that are not dense.
  std::vector<size_t> component(voxels.size(), kNone);
  std::vector<float> weight;
  std::vector<size_t> stack;
  for (size_t seed = 0; seed < voxels.size(); ++seed) {
    if (!dense[seed] || component[seed] != kNone) continue;
    const size_t c = weight.size();
    weight.push_back(0.0f);
    component[seed] = c;
    stack.push_back(seed);
    while (!stack.empty()) {
      const size_t cur = stack.back();
      stack.pop_back();
      weight[c] += density[cur];
      for_neighbours(voxels[cur], false, [&](const Voxel& n) {
        auto it = index.find(n);
        if (it != index.end() && dense[it->second] && component[it->second] == kNone) {
          // Marked when pushed, not when popped, so a voxel reached from several neighbours enters
          // the stack and the weight once.
          component[it->second] = c;
          stack.push_back(it->second);
        }
      });
    }
  }
  float heaviest = 0;
  for (float w : weight) heaviest = std::max(heaviest, w);
  if (!(heaviest > 0)) return;
  // With a heaviest component of 200, Normal strength retains components from 30 upwards. The
  // ratios are below 1, so the heaviest one itself is always retained.
  const float needed = heaviest * p.component_ratio;
  std::vector<bool> retained(voxels.size(), false);
  for (size_t i = 0; i < voxels.size(); ++i)
    retained[i] = component[i] != kNone && weight[component[i]] >= needed;
  // Whether a voxel has a retained dense voxel within its 3x3x3 block, computed once per voxel.
  std::vector<signed char> near(voxels.size(), -1);
  for (size_t i = 0; i < kept.size(); ++i) {
    const size_t slot = point_voxel[i];
    if (near[slot] < 0) {
      bool found = false;
      for_neighbours(voxels[slot], true, [&](const Voxel& n) {
        if (found) return;
        auto it = index.find(n);
        found = it != index.end() && retained[it->second];
      });
      near[slot] = found ? 1 : 0;
    }
    if (near[slot] == 0) keep[kept[i]] = false;
  }
}

CleanupResult build_result(const std::vector<bool>& keep) {
  CleanupResult r;
  const size_t n = keep.size();
  r.gaussian_count = n;
  // Deletion sets the bit, the reverse of `keep`: Gaussian 10 is bit 2 of byte 1. Unused bits of
  // the last byte stay 0.
  r.mask.assign(n / 8 + (n % 8 != 0 ? 1 : 0), '\0');
  for (size_t i = 0; i < n; ++i)
    if (!keep[i]) {
      r.mask[i / 8] =
          static_cast<char>(static_cast<unsigned char>(r.mask[i / 8]) | (1u << (i % 8)));
      ++r.deleted_count;
    }
  return r;
}

}  // namespace

float median(std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  // Takes the upper middle element without averaging: index 2 of four values.
  return select(values, values.size() / 2);
}

float quantile(std::vector<float>& values, float q) {
  if (values.empty()) return 0.0f;
  const float rank = std::round(static_cast<float>(values.size() - 1) * q);
  size_t index = rank > 0 ? static_cast<size_t>(rank) : 0;
  // Guards against the float product rounding past the last element in very long lists.
  index = std::min(index, values.size() - 1);
  return select(values, index);
}

Result<std::vector<SplatPoint>> read_points(const std::filesystem::path& path,
                                            const CancellationToken* cancel) {
  TZ_TRY(fd, fs::open(path, O_RDONLY));
  TZ_TRY(length, file_length(fd.get()));
  PlyReader reader(fd.get(), 8192);
  TZ_TRY(layout, parse_layout_with_empty(reader, false));
  size_t off[7];
  const char* names[7] = {"x", "y", "z", "opacity", "scale_0", "scale_1", "scale_2"};
  for (int i = 0; i < 7; ++i) {
    auto it = layout.offsets.find(names[i]);
    if (it == layout.offsets.end())
      return fail_message(fmt::format("Gaussian PLY has no {} property", names[i]));
    off[i] = it->second;
  }
  // The header's count must fit the file before the list is sized from it.
  TZ_CHECK(check_rows_fit(layout, length));
  std::vector<SplatPoint> points;
  // An allocation failure for a huge vertex count becomes an ordinary error instead of an
  // exception.
  try {
    points.reserve(layout.vertex_count);
  } catch (const std::exception&) {
    return fail(unsupported("Gaussian PLY 太大，无法载入内存"));
  }
  constexpr uint64_t kChunk = 4096;
  std::string buf(std::min<uint64_t>(kChunk, layout.vertex_count) * layout.stride, '\0');
  for (uint64_t i = 0; i < layout.vertex_count;) {
    // Cancellation is polled once per chunk of up to 4096 rows.
    if (cancel && cancel->cancelled()) return fail(Error::cancelled());
    const uint64_t rows = std::min<uint64_t>(kChunk, layout.vertex_count - i);
    TZ_CHECK(reader.read_exact(buf.data(), rows * layout.stride));
    for (uint64_t r = 0; r < rows; ++r) {
      const char* row = buf.data() + r * layout.stride;
      SplatPoint s;
      s.x = load_f32(row + off[0]);
      s.y = load_f32(row + off[1]);
      s.z = load_f32(row + off[2]);
      // A stored 0 becomes 0.5. NaN stays NaN here and is dropped later by cleanup_mask.
      s.opacity = 1.0f / (1.0f + std::exp(-load_f32(row + off[3])));
      const float m = std::fmax(std::fmax(load_f32(row + off[4]), load_f32(row + off[5])),
                                load_f32(row + off[6]));
      s.scale = static_cast<float>(std::exp(static_cast<double>(m)));
      points.push_back(s);
    }
    i += rows;
  }
  return points;
}

CleanupResult cleanup_mask(const std::vector<SplatPoint>& pts, CleanupStrength strength) {
  const Params p = params_of(strength);
  std::vector<bool> keep(pts.size(), true);
  for (size_t i = 0; i < pts.size(); ++i) {
    const SplatPoint& s = pts[i];
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z) ||
        !std::isfinite(s.opacity) || !std::isfinite(s.scale) || s.opacity < p.min_opacity)
      keep[i] = false;
  }
  std::vector<float> scales;
  for (size_t i = 0; i < pts.size(); ++i)
    if (keep[i]) scales.push_back(pts[i].scale);
  // Computed after the first test so that faint and non-finite points don't shift it. It is 0 when
  // nothing survived, which skips the scale test; a median of 0.01 at Normal strength limits
  // scales to 0.2.
  const float m = median(scales);
  if (m > 0) {
    const float limit = m * p.scale_ratio;
    for (size_t i = 0; i < pts.size(); ++i)
      if (keep[i] && pts[i].scale > limit) keep[i] = false;
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < pts.size(); ++i)
    if (keep[i]) kept.push_back(i);
  // With fewer than 64 survivors the grid is skipped and the first two tests decide alone.
  if (kept.size() >= 64) density_stage(pts, kept, p, keep);
  return build_result(keep);
}

CleanupResult cleanup_mask_cumulative(const std::vector<SplatPoint>& points,
                                      CleanupStrength strength) {
  CleanupResult out;
  out.gaussian_count = points.size();
  out.mask.assign(points.size() / 8 + (points.size() % 8 != 0 ? 1 : 0), '\0');
  for (CleanupStrength s :
       {CleanupStrength::Light, CleanupStrength::Normal, CleanupStrength::Strong}) {
    // The limits depend on medians of each run's own survivors, so a stronger run need not delete
    // everything a lighter one does. The union makes sure that raising the strength never brings a
    // Gaussian back.
    const CleanupResult r = cleanup_mask(points, s);
    for (size_t i = 0; i < out.mask.size(); ++i) out.mask[i] |= r.mask[i];
    if (s == strength) break;
  }
  // Counted from the merged bits, since adding the counts of the runs would count shared deletions
  // repeatedly.
  for (char c : out.mask)
    out.deleted_count += static_cast<uint64_t>(std::popcount(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tz::splat
