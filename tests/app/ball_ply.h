#pragma once
// A bright ball of Gaussians around the origin (radius 1, small opaque splats): a model that any
// renderer draws as a clearly lit disc.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace tz::fixtures {

inline std::string ball_ply(uint32_t rows) {
  const char* names[] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
  std::string text = fmt::format("ply\nformat binary_little_endian 1.0\nelement vertex {}\n", rows);
  for (const char* name : names) text += fmt::format("property float {}\n", name);
  text += "end_header\n";
  for (uint32_t i = 0; i < rows; ++i) {
    const double golden = 2.399963229728653;
    const double y = 1.0 - 2.0 * (i + 0.5) / rows, r = std::sqrt(1 - y * y), a = golden * i;
    float row[14] = {static_cast<float>(r * std::cos(a)),
                     static_cast<float>(y),
                     static_cast<float>(r * std::sin(a)),
                     2.5f,
                     1.5f,
                     -1.0f,
                     6.0f,
                     -2.5f,
                     -2.5f,
                     -2.5f,
                     1.0f,
                     0,
                     0,
                     0};
    text.append(reinterpret_cast<const char*>(row), sizeof row);
  }
  return text;
}

}  // namespace tz::fixtures
