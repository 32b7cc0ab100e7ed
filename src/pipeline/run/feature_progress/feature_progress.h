#pragma once
// Feature-extraction progress over several image groups: COLMAP's extraction of one stage may
// run as one process per group, and the user sees one count for the whole stage. The scope holds
// every group's expected and done counts; a group view is handed to the process observer of that
// group's process, which reports parsed counts under the operation its process started in. Every
// answer is the sum over all groups and the grand total, so the count never runs backwards.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tz::pipeline {

// (done, total) over all groups of a scope.
using FeatureCounts = std::pair<uint64_t, uint64_t>;

class FeatureProgressScope {
 public:
  // Bad input (a zero count, a repeated name, an overflowing sum, no groups) makes the scope
  // unusable: it then answers nothing.
  explicit FeatureProgressScope(const std::vector<std::pair<std::string, uint64_t>>& groups);

  // Marks every group complete; (total, total), none when unusable.
  std::optional<FeatureCounts> validated_complete() const;
  bool usable() const;

 private:
  friend class FeatureGroupProgress;
  struct Group {
    std::optional<uint64_t> started_by;
    uint64_t expected = 0;
    uint64_t done = 0;
  };
  struct State {
    std::mutex mutex;
    std::map<std::string, Group> groups;
    uint64_t total_expected = 0;
    bool usable = true;
  };
  std::shared_ptr<State> state_;
};

// One group's view of a scope.
class FeatureGroupProgress {
 public:
  FeatureGroupProgress(std::string name, FeatureProgressScope scope)
      : name_(std::move(name)), scope_(std::move(scope)) {}

  const std::string& name() const { return name_; }
  const FeatureProgressScope& scope() const { return scope_; }

  // The group's process started under operation `op`.
  std::optional<FeatureCounts> begin(uint64_t op) const;
  // The process under `op` reports `done` of `expected` images.
  std::optional<FeatureCounts> report(uint64_t op, uint64_t done, uint64_t expected) const;
  // The group's expected count, whether or not the scope is usable.
  std::optional<uint64_t> expected() const;
  // The group's output was accepted; answers once.
  std::optional<FeatureCounts> validated(uint64_t op) const;

 private:
  std::string name_;
  FeatureProgressScope scope_;
};

}  // namespace tz::pipeline
