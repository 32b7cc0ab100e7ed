// The pairs a joint bridge attempt matches: each new frame with its neighbours in time within its
// own source.
#include "pipeline/roads/collection/bridge/attempt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tz::pipeline::joint_bridge {
namespace {

std::vector<std::string> frames(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("f{:02}", i));
  return out;
}

std::vector<std::string> partners_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [first, second] : pairs)
    if (first == name) out.push_back(second);
  return out;
}

TEST(JointBridgePairs, EachNewFrameMeetsUpToTenNeighboursOnEitherSide) {
  const std::vector<std::string> ordered = frames(30);
  struct Case {
    std::string fresh;
    std::string first, last;  // the first and last partner
    size_t count;
  };
  for (const Case& c : std::vector<Case>{
           {"f02", "f00", "f12", 12},  // third: the two before it and ten after
           {"f15", "f05", "f25", 20},
           {"f29", "f19", "f28", 10},
           {"f00", "f01", "f10", 10},
       }) {
    const auto partners = partners_of(neighbour_pairs(ordered, {c.fresh}), c.fresh);
    ASSERT_EQ(partners.size(), c.count) << c.fresh;
    EXPECT_EQ(partners.front(), c.first) << c.fresh;
    EXPECT_EQ(partners.back(), c.last) << c.fresh;
    EXPECT_EQ(std::count(partners.begin(), partners.end(), c.fresh), 0) << c.fresh;
  }
  EXPECT_TRUE(neighbour_pairs(frames(1), {"f00"}).empty());
}

TEST(JointBridgePairs, TwoNearNewFramesArePairedInBothOrientations) {
  const auto pairs = neighbour_pairs(frames(12), {"f03", "f08"});
  const auto count = [&](const std::string& a, const std::string& b) {
    return std::count(pairs.begin(), pairs.end(), std::pair<std::string, std::string>{a, b});
  };
  EXPECT_EQ(count("f03", "f08"), 1);
  EXPECT_EQ(count("f08", "f03"), 1);
  // The first name is always a new frame, grouped by new frame in the given order.
  EXPECT_EQ(pairs.front().first, "f03");
  EXPECT_EQ(pairs.back().first, "f08");
}

}  // namespace
}  // namespace tz::pipeline::joint_bridge
