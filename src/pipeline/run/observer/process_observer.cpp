/*
 * Builds the update callbacks for a run's engine processes. Both entry points prepare a
 * feature-group view, left empty when there is nothing to count by group, and hand it to
 * process_observer_with_feature.
 */
#include <fmt/format.h>

#include "pipeline/run/runner.h"

namespace tz::pipeline {

process::UpdateCallback PipelineRunner::process_observer(PipelineStage stage, PipelineEngine engine,
                                                         std::optional<uint64_t> expected_total,
                                                         ObserverParser parser) const {
  std::optional<FeatureGroupProgress> feature;
  // A missing or zero total leaves feature empty. With source "a" and total 120, the scope holds
  // one label, single-feature:a, expecting 120.
  if (parser == ObserverParser::FeatureExtraction && expected_total && *expected_total != 0) {
    std::string label = "single-feature:" + events_.current_source().value_or("");
    feature.emplace(label, FeatureProgressScope({{label, *expected_total}}));
  }
  return process_observer_with_feature(stage, engine, expected_total, parser, std::move(feature));
}

process::UpdateCallback PipelineRunner::feature_process_observer(PipelineStage stage,
                                                                 const FeatureProgressScope& scope,
                                                                 const std::string& group) const {
  FeatureGroupProgress view(group, scope);
  // Read before the call because view is moved there, and function arguments have no fixed
  // left-to-right evaluation order.
  auto expected = view.expected();
  return process_observer_with_feature(stage, PipelineEngine::Colmap, expected,
                                       ObserverParser::FeatureExtraction, std::move(view));
}

}  // namespace tz::pipeline
