/*
 * Copies one material's planner metrics into the checkpoint and the tracker, but only after the
 * request, the material id and the identity all match, so a mismatch leaves both untouched.
 */
#include "pipeline/run/feature_progress/collection_frame.h"

namespace tz::pipeline {

void observe_collection_frame(const PipelineRunner& runner, InputCheckpoint& checkpoint,
                              const MaterialInput& material, const std::string& identity,
                              const PlannerFramePlanMetrics& metrics) {
  const GenerationInputs& request = checkpoint.request;
  if (request.mode != GenerationInputs::Mode::Materials || request.items.size() != 1) return;
  if (request.items.front().id != material.id) return;
  if (!material.identity || *material.identity != identity) return;

  // The saved telemetry keeps its other members; one that no longer reads starts afresh.
  CollectionTelemetry telemetry;
  if (checkpoint.telemetry)
    if (auto saved = CollectionTelemetry::from_json(*checkpoint.telemetry))
      telemetry = std::move(*saved);
  // The id and identity are stored beside the metrics because restore_collection_metrics compares
  // both before it trusts the saved frame plan.
  telemetry.sourceId = material.id;
  telemetry.sourceIdentity = identity;
  telemetry.framePlan = metrics;
  checkpoint.telemetry = telemetry.to_json();

  // The tracker may be absent; the checkpoint has been updated by then either way.
  if (const auto& tracker = runner.planner_tracker()) tracker->record_frame_plan(metrics);
}

}  // namespace tz::pipeline
