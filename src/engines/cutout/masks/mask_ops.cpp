/*
 * Prepares photos for the cut-out and turns masks into transparency. Resizing runs in two passes,
 * first down the columns and then along the rows, both using weights precomputed by taps. Dilation
 * splits its square window into a row pass and a column pass in the same way. The operations hold
 * no shared state and return new images, leaving their inputs unchanged.
 */
#include "engines/cutout/masks/mask_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tz::engines::cutout {

using image::Image;
using image::PixelLayout;

Result<Image> open_oriented(const std::filesystem::path& path, uint64_t limit) {
  auto decoded = image::decode_file(path, limit);
  if (!decoded) return std::unexpected(image::to_error(decoded.error()));
  // A photo without an EXIF orientation counts as 1, already upright, and is handed on without a
  // transform.
  uint8_t orientation = decoded->exif_orientation.value_or(1);
  if (orientation == 1) return std::move(decoded->image);
  return image::apply_orientation(decoded->image, orientation);
}

namespace {

// The taps of one pass from n samples to m samples.
struct Taps {
  // For output sample o, weights[o][k] belongs to source sample first[o] + k.
  std::vector<uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Shrinking widens the triangle by the ratio so that every source sample contributes; enlarging
// keeps a half-width of 1. For n = 4, m = 2, output 0 has centre 1.0 and covers samples 0 to 2
// with raw weights 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after division by
// 1.75.
Taps taps(uint32_t n, uint32_t m) {
  Taps t;
  t.first.resize(m);
  t.weights.resize(m);
  const double ratio = static_cast<double>(n) / m;
  const double widening = std::max(ratio, 1.0);
  for (uint32_t o = 0; o < m; ++o) {
    const double centre = (o + 0.5) * ratio;
    int64_t first = static_cast<int64_t>(std::floor(centre - widening));
    first = std::clamp<int64_t>(first, 0, int64_t{n} - 1);
    int64_t end = static_cast<int64_t>(std::ceil(centre + widening));
    // The lower bound of first + 1 guarantees at least one tap, and the upper bound keeps reads
    // inside the source.
    end = std::clamp<int64_t>(end, first + 1, n);
    std::vector<float> w;
    float sum = 0;
    for (int64_t i = first; i < end; ++i) {
      float v = static_cast<float>(
          std::max(0.0, 1.0 - std::abs((static_cast<double>(i) - (centre - 0.5)) / widening)));
      w.push_back(v);
      sum += v;
    }
    // Scaling the weights to a sum of 1 keeps brightness even at the borders, where part of the
    // triangle is cut off.
    if (sum > 0)
      for (float& v : w) v /= sum;
    t.first[o] = static_cast<uint32_t>(first);
    t.weights[o] = std::move(w);
  }
  return t;
}

}  // namespace

Image resize_triangle(const Image& img, uint32_t width, uint32_t height) {
  if (width == img.width && height == img.height) return img;
  // An empty source has no sample for taps to clamp to, so this must come before the passes.
  if (img.width == 0 || img.height == 0 || width == 0 || height == 0)
    return Image::blank(width, height, img.layout);
  const unsigned ch = image::channels(img.layout);
  const bool wide = image::is_16bit(img.layout);
  const float top = wide ? 65535.0f : 255.0f;
  const size_t src_stride = size_t{img.width} * ch;
  auto at = [&](uint32_t x, uint32_t y, unsigned c) -> float {
    size_t i = (size_t{y} * img.width + x) * ch + c;
    if (wide) {
      uint16_t v;
      // The pixel data is a byte buffer, so 16-bit samples are copied out rather than read through
      // a cast pointer, which could be misaligned.
      std::memcpy(&v, img.data.data() + i * 2, 2);
      return v;
    }
    return img.data[i];
  };
  // Vertical pass: every column from H to h values, kept as floats.
  Taps vt = taps(img.height, height);
  // Holds source width by target height: going from 4000 × 3000 to 1024 × 1024, it is 4000 wide
  // and 1024 high.
  std::vector<float> mid(src_stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    const auto& w = vt.weights[y];
    for (uint32_t x = 0; x < img.width; ++x)
      for (unsigned c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < w.size(); ++k) acc += w[k] * at(x, vt.first[y] + k, c);
        mid[size_t{y} * src_stride + size_t{x} * ch + c] = acc;
      }
  }
  // Horizontal pass: every row from W to w values, rounded and clamped.
  Taps ht = taps(img.width, width);
  Image out = Image::blank(width, height, img.layout);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const auto& w = ht.weights[x];
      for (unsigned c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < w.size(); ++k)
          acc += w[k] * mid[size_t{y} * src_stride + size_t{ht.first[x] + k} * ch + c];
        // Float rounding in the weights can push a white sample slightly above top, and converting
        // an out-of-range float to an integer is undefined, so the clamp comes before the cast.
        float v = std::round(std::clamp(acc, 0.0f, top));
        size_t i = (size_t{y} * width + x) * ch + c;
        if (wide) {
          uint16_t s = static_cast<uint16_t>(v);
          std::memcpy(out.data.data() + i * 2, &s, 2);
        } else {
          out.data[i] = static_cast<uint8_t>(v);
        }
      }
    }
  return out;
}

// The maximum over a square equals the column maximum of row maxima, so each pixel costs two runs
// of 2r + 1 reads instead of (2r + 1)². With radius 1, a lone 255 becomes three pixels in a row,
// then a 3 × 3 block. The indexing assumes one byte per pixel.
Image grow(const Image& mask, uint32_t radius) {
  if (radius == 0) return mask;
  const uint32_t w = mask.width, h = mask.height;
  std::vector<uint8_t> tmp(mask.data.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The comparison avoids unsigned wrap-around near the left edge: x = 1 with radius 3 starts
      // at 0.
      uint32_t lo = x > radius ? x - radius : 0, hi = std::min(w - 1, x + radius);
      uint8_t m = 0;
      for (uint32_t i = lo; i <= hi; ++i) m = std::max(m, mask.data[size_t{y} * w + i]);
      tmp[size_t{y} * w + x] = m;
    }
  Image out = mask;
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t lo = y > radius ? y - radius : 0, hi = std::min(h - 1, y + radius);
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t m = 0;
      for (uint32_t j = lo; j <= hi; ++j) m = std::max(m, tmp[size_t{j} * w + x]);
      out.data[size_t{y} * w + x] = m;
    }
  }
  return out;
}

Image cut_out(const Image& photo, const Image& mask) {
  Image out = image::convert(photo, PixelLayout::Rgba8);
  // Taking the smaller count keeps both buffers in bounds; pixels beyond a shorter mask keep the
  // alpha they got from the conversion.
  const size_t n = std::min(size_t{out.width} * out.height, mask.data.size());
  for (size_t i = 0; i < n; ++i) out.data[i * 4 + 3] = mask.data[i];
  return out;
}

}  // namespace tz::engines::cutout
