#pragma once
// A scene standing on its ground, as it would lie in a frame whose up is `up` (+y or -y, a
// reconstruction's frame, or +z), optionally tilted by `tilt` degrees about x (a reconstruction
// whose first photograph looked down at the scene): a grey-green ground of flat splats, a red box
// standing on it, and a blue slab under it, smaller than the box. Seen from above, the box stands
// over the ground and the slab is hidden; from below, the slab shows and the box is hidden. The
// ground and the box are square about the up axis: a quarter turn about it shows the same picture.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "app/registered_project.h"
#include "image/codecs/image.h"

namespace tz::fixtures {

enum class Up { PlusY, MinusY, PlusZ };

inline std::string grounded_scene(Up up, double tilt = 0) {
  constexpr int kGround = 36, kBox = 10, kSlab = 14;
  constexpr uint32_t kRows = kGround * kGround + kBox * kBox * kBox + kSlab * kSlab;
  // The frame is the scene turned about x: not at all (+y up), half a turn (-y up) or a quarter
  // turn (+z up), then by the tilt; a point and a splat's rotation (w, x, y, z) turn with it.
  const double quarter_turns = up == Up::PlusY ? 0 : up == Up::MinusY ? 2 : 1;
  const double angle = quarter_turns * M_PI / 2 + tilt * M_PI / 180;
  const double c = std::cos(angle), s = std::sin(angle);
  auto place = [c, s](float x, float y, float z) -> std::array<float, 3> {
    return {x, static_cast<float>(c * y - s * z), static_cast<float>(s * y + c * z)};
  };
  const std::array<float, 4> turn{static_cast<float>(std::cos(angle / 2)),
                                  static_cast<float>(std::sin(angle / 2)), 0, 0};
  // The colour's first harmonic for a wanted value in 0..1.
  auto dc = [](float v) { return (v - 0.5f) / 0.2820948f; };
  return tz::testing::gaussian_ply(kRows, [&](uint32_t i) {
    std::array<float, 3> at{}, colour{}, scale{};
    if (i < kGround * kGround) {
      at = {-1.75f + 0.1f * static_cast<float>(i % kGround), 0.0f,
            -1.75f + 0.1f * static_cast<float>(i / kGround)};
      colour = {0.25f, 0.6f, 0.25f};
      scale = {std::log(0.07f), std::log(0.004f), std::log(0.07f)};  // flat along up
    } else if (uint32_t k = i - kGround * kGround; k < kBox * kBox * kBox) {
      at = {-0.3f + 0.06f * static_cast<float>(k % kBox),
            0.05f + 0.06f * static_cast<float>(k / (kBox * kBox)),
            -0.3f + 0.06f * static_cast<float>(k / kBox % kBox)};
      colour = {0.9f, 0.1f, 0.1f};
      scale = {std::log(0.035f), std::log(0.035f), std::log(0.035f)};
    } else {
      k -= kBox * kBox * kBox;
      at = {-0.4f + 0.06f * static_cast<float>(k % kSlab), -0.15f,
            -0.4f + 0.06f * static_cast<float>(k / kSlab)};
      colour = {0.1f, 0.1f, 0.9f};
      scale = {std::log(0.04f), std::log(0.02f), std::log(0.04f)};
    }
    const auto p = place(at[0], at[1], at[2]);
    return tz::testing::GaussianRow{p[0],          p[1],    p[2],     dc(colour[0]), dc(colour[1]),
                                    dc(colour[2]), 6.0f,    scale[0], scale[1],      scale[2],
                                    turn[0],       turn[1], turn[2],  turn[3]};
  });
}

// The model's up in the frame of `grounded_scene(up, tilt)`.
inline std::array<double, 3> grounded_scene_up(Up up, double tilt = 0) {
  const double quarter_turns = up == Up::PlusY ? 0 : up == Up::MinusY ? 2 : 1;
  const double angle = quarter_turns * M_PI / 2 + tilt * M_PI / 180;
  return {0, std::cos(angle), std::sin(angle)};
}

// What a picture of the scene shows: the shares of its red (box), green (ground) and blue (slab)
// pixels, and the mean row of the red and of the green ones over the picture's height.
struct GroundedPicture {
  double red = 0, green = 0, blue = 0, red_row = 0, green_row = 0;
};

inline GroundedPicture grounded_picture(const image::Image& picture) {
  const image::Image shown = image::convert(picture, image::PixelLayout::Rgb8);
  GroundedPicture s;
  double red_rows = 0, green_rows = 0;
  for (uint32_t v = 0; v < shown.height; ++v)
    for (uint32_t u = 0; u < shown.width; ++u) {
      const int r = shown.sample(u, v, 0), g = shown.sample(u, v, 1), b = shown.sample(u, v, 2);
      if (r > 140 && g < 90 && b < 90) s.red += 1, red_rows += v;
      if (g > 110 && r < 110 && b < 110) s.green += 1, green_rows += v;
      if (b > 140 && r < 60 && g < 60) s.blue += 1;
    }
  s.red_row = s.red > 0 ? red_rows / s.red / shown.height : 0;
  s.green_row = s.green > 0 ? green_rows / s.green / shown.height : 0;
  const double all = double(shown.width) * shown.height;
  s.red /= all, s.green /= all, s.blue /= all;
  return s;
}

}  // namespace tz::fixtures
