#pragma once
// The starting extent of splats made from sparse points: per point, the log of the mean distance
// to its (up to) three nearest neighbours, found with a k-d tree.
#include <array>
#include <vector>

namespace tz::trainer {

// Held between a tenth of and three times the median of those distances, so that an isolated
// point does not cover the scene and a point on top of another does not vanish.
std::vector<float> neighbour_scales(const std::vector<std::array<double, 3>>& points);

}  // namespace tz::trainer
