#pragma once
// A bright ball of Gaussians around the origin (radius 1, small opaque splats): a model that any
// renderer draws as a clearly lit disc.
#include <cmath>
#include <cstdint>
#include <string>

#include "app/registered_project.h"

namespace tz::fixtures {

inline std::string ball_ply(uint32_t rows) {
  return tz::testing::gaussian_ply(rows, [rows](uint32_t i) {
    const double golden = 2.399963229728653;
    const double y = 1.0 - 2.0 * (i + 0.5) / rows, r = std::sqrt(1 - y * y), a = golden * i;
    return tz::testing::GaussianRow{static_cast<float>(r * std::cos(a)),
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
  });
}

}  // namespace tz::fixtures
