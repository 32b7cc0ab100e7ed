/*
 * Sums the extraction counts of several image groups into one (done, total) pair. Copies of a
 * scope, and the group views made from it, share one state through a pointer, and each method that
 * reads or changes that state holds its mutex. A group must be started with begin before report or
 * validated will accept anything for it, and both must name the operation that began it last.
 */
#include "pipeline/run/feature_progress/feature_progress.h"

#include <algorithm>

namespace tz::pipeline {

FeatureProgressScope::FeatureProgressScope(
    const std::vector<std::pair<std::string, uint64_t>>& groups)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  for (const auto& [name, count] : groups) {
    if (count == 0) s.usable = false;
    if (s.groups.count(name)) s.usable = false;
    uint64_t sum = s.total_expected + count;
    // Unsigned addition wraps, so a sum smaller than its operand means overflow; the total then
    // keeps its last good value.
    if (sum < s.total_expected) {
      s.usable = false;
    } else {
      s.total_expected = sum;
    }
    s.groups[name] = Group{std::nullopt, count, 0};
  }
  if (s.total_expected == 0) s.usable = false;
}

bool FeatureProgressScope::usable() const {
  std::lock_guard lock(state_->mutex);
  return state_->usable;
}

std::optional<FeatureCounts> FeatureProgressScope::validated_complete() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->usable) return std::nullopt;
  for (auto& [name, g] : state_->groups) g.done = g.expected;
  return FeatureCounts{state_->total_expected, state_->total_expected};
}

namespace {

template <class State>
FeatureCounts answer(const State& s) {
  uint64_t done = 0;
  for (const auto& [name, g] : s.groups) done += g.done;
  return {done, s.total_expected};
}

}  // namespace

std::optional<FeatureCounts> FeatureGroupProgress::begin(uint64_t op) const {
  auto& s = *scope_.state_;
  std::lock_guard lock(s.mutex);
  auto it = s.groups.find(name_);
  if (!s.usable || it == s.groups.end()) return std::nullopt;
  // A restart under a new operation takes the group over, so late reports from the old one are
  // refused. The done count is kept: with groups of 10 and 20 and 4 done, a restart still answers
  // (4, 30).
  it->second.started_by = op;
  return answer(s);
}

std::optional<FeatureCounts> FeatureGroupProgress::report(uint64_t op, uint64_t done,
                                                          uint64_t expected) const {
  auto& s = *scope_.state_;
  std::lock_guard lock(s.mutex);
  auto it = s.groups.find(name_);
  if (!s.usable || it == s.groups.end()) return std::nullopt;
  auto& g = it->second;
  // An empty started_by compares unequal to every number, so a report before begin is refused too.
  if (g.started_by != op || done > expected || expected != g.expected) return std::nullopt;
  // A report of 5 after one of 7 leaves 7.
  g.done = std::max(g.done, done);
  return answer(s);
}

std::optional<uint64_t> FeatureGroupProgress::expected() const {
  auto& s = *scope_.state_;
  std::lock_guard lock(s.mutex);
  auto it = s.groups.find(name_);
  if (it == s.groups.end()) return std::nullopt;
  return it->second.expected;
}

std::optional<FeatureCounts> FeatureGroupProgress::validated(uint64_t op) const {
  auto& s = *scope_.state_;
  std::lock_guard lock(s.mutex);
  auto it = s.groups.find(name_);
  if (!s.usable || it == s.groups.end()) return std::nullopt;
  auto& g = it->second;
  // Nothing is answered either when the reports had already reached the full count.
  if (g.started_by != op || g.done == g.expected) return std::nullopt;
  g.done = g.expected;
  return answer(s);
}

}  // namespace tz::pipeline
