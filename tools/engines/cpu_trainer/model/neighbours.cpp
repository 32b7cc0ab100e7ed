/*
 * Turns the spacing of sparse points into a starting log-scale per point. A k-d tree is built once
 * over the points, then queried for the three nearest others of each; the mean of those distances
 * is clamped around the median of the means, and its logarithm is returned in input order. The
 * tree has no node objects: it is a permutation of point indices whose sub-ranges are the
 * subtrees, so building and searching must compute the same midpoint for a range.
 */
#include "cpu_trainer/model/neighbours.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tz::trainer {

namespace {

// A k-d tree over the points, split at the median of the widest axis, answering "the k nearest
// other points" queries with a bounded list of the best distances so far.
class KdTree {
 public:
  explicit KdTree(const std::vector<std::array<double, 3>>& p) : p_(p), order_(p.size()) {
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    axis_.assign(p.size(), 0);
    build(0, order_.size());
  }

  // Squared distances to the (up to) k nearest points other than point `self`, ascending.
  std::vector<double> nearest(size_t self, size_t k) const {
    std::vector<double> best;
    best.reserve(k + 1);
    search(0, order_.size(), self, k, best);
    return best;
  }

 private:
  void build(size_t lo, size_t hi) {
    if (hi - lo <= 1) return;
    std::array<double, 3> mn{INFINITY, INFINITY, INFINITY}, mx{-INFINITY, -INFINITY, -INFINITY};
    for (size_t i = lo; i < hi; ++i)
      for (int a = 0; a < 3; ++a) {
        mn[a] = std::min(mn[a], p_[order_[i]][a]);
        mx[a] = std::max(mx[a], p_[order_[i]][a]);
      }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (mx[a] - mn[a] > mx[axis] - mn[axis]) axis = a;
    // The node of [lo, hi) sits at its midpoint, the left subtree before it and the right one
    // after: for [0, 5) the node is at 2 and the children are [0, 2) and [3, 5).
    const size_t mid = lo + (hi - lo) / 2;
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(lo),
                     order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(hi), [&](size_t a, size_t b) {
                       // Ties on the coordinate fall back to the index, so the order is total and
                       // the median is unique even among duplicate points.
                       return p_[a][axis] < p_[b][axis] || (p_[a][axis] == p_[b][axis] && a < b);
                     });
    axis_[mid] = axis;
    build(lo, mid);
    build(mid + 1, hi);
  }

  static void offer(std::vector<double>& best, size_t k, double d2) {
    if (best.size() == k && d2 >= best.back()) return;
    best.insert(std::upper_bound(best.begin(), best.end(), d2), d2);
    if (best.size() > k) best.pop_back();
  }

  void search(size_t lo, size_t hi, size_t self, size_t k, std::vector<double>& best) const {
    if (lo >= hi) return;
    const size_t mid = lo + (hi - lo) / 2;
    const auto& q = p_[self];
    const auto& c = p_[order_[mid]];
    if (order_[mid] != self) {
      const double dx = q[0] - c[0], dy = q[1] - c[1], dz = q[2] - c[2];
      offer(best, k, dx * dx + dy * dy + dz * dz);
    }
    if (hi - lo == 1) return;
    const int axis = axis_[mid];
    const double diff = q[axis] - c[axis];
    const bool left_first = diff <= 0;
    if (left_first)
      search(lo, mid, self, k, best);
    else
      search(mid + 1, hi, self, k, best);
    // diff * diff is the least squared distance to anything beyond the splitting plane, so the far
    // side is visited only while the list is short or could still improve. Equality needs no
    // visit, since offer() rejects an equal distance once the list is full.
    if (best.size() < k || diff * diff < best.back()) {
      if (left_first)
        search(mid + 1, hi, self, k, best);
      else
        search(lo, mid, self, k, best);
    }
  }

  const std::vector<std::array<double, 3>>& p_;
  std::vector<size_t> order_;
  std::vector<int> axis_;  // split axis of the node whose point sits at this position of order_
};

}  // namespace

std::vector<float> neighbour_scales(const std::vector<std::array<double, 3>>& p) {
  constexpr double kLone = 0.01;
  std::vector<float> out(p.size(), static_cast<float>(std::log(kLone)));
  if (p.size() < 2) return out;
  const KdTree tree(p);
  std::vector<double> mean(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const std::vector<double> d2 = tree.nearest(i, 3);
    double sum = 0;
    for (double d : d2) sum += std::sqrt(d);
    mean[i] = sum / static_cast<double>(d2.size());
  }
  // nth_element reorders its input, while mean must stay aligned with the points, hence the copy.
  std::vector<double> sorted = mean;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double median = sorted[sorted.size() / 2];
  // A median of 2 allows 0.2 to 6. A median of 0, as with many coincident points, sets both bounds
  // to 0.01, so the logarithm of zero is not taken.
  const double lo = median > 0 ? median * 0.1 : kLone, hi = median > 0 ? median * 3 : kLone;
  for (size_t i = 0; i < p.size(); ++i)
    out[i] = static_cast<float>(std::log(std::clamp(mean[i], lo, hi)));
  return out;
}

}  // namespace tz::trainer
