/*
 * Edits a project state in memory so that work which can no longer be relied on is done again. The
 * edits build on each other: the database rebuild first applies the reset after preparation and
 * then queues cache folders, the training reset queues one folder, and the loss of the preparation
 * clears both the input checkpoint and the completion flags.
 */
#include "pipeline/artifacts/checks/invalidation.h"

#include <algorithm>
#include <string_view>

namespace tz::pipeline {

void add_retry_cache_pending(project::PipelineStateFile& state, std::string_view name) {
  auto& list = state.retry_cache_pending;
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

void invalidate_after_preparation(project::PipelineStateFile& state) {
  state.features_complete = false;
  state.matching_complete = false;
  state.reconstruction_complete = false;
  state.brush_complete = false;
  state.validated_output.reset();
  state.stage = project::PipelineStage::ExtractingFeatures;
  if (state.inputs && state.inputs->is_object()) state.inputs->erase("referenceImage");
  std::erase_if(state.artifact_manifests.entries,
                [](const auto& entry) { return entry.first != "prepared"; });
}

void invalidate_database_for_rebuild(project::PipelineStateFile& state) {
  invalidate_after_preparation(state);
  if (state.gps && state.gps->status == "fallback") state.gps->database_recovery_visual_only = true;
  if (state.inputs && state.inputs->is_object()) {
    // The input checkpoint is still carried whole; only the keys it already holds are touched.
    for (const char* key : {"unused", "sourceAdoption"}) {
      if (json::Value* v = state.inputs->find(key)) *v = json::Value::array();
    }
  }
  if (state.reshoot) {
    state.reshoot->supplemental_features_complete = false;
    state.reshoot->incremental_matching_complete = false;
    state.reshoot->incremental_reconstruction_complete = false;
  }
  // A reason recorded earlier is kept; this one only fills an empty field.
  if (!state.database_recovery_pending) {
    state.database_recovery_pending = "database_cache_untrusted";
  }
  for (std::string_view name :
       {"brush", "colmap", "joint-bridge", "panorama-training", "undistorted-training",
        "ordinary-training-model", "sphere-training-model", "sphere-training-images"}) {
    add_retry_cache_pending(state, name);
  }
}

void mark_training_cache_invalid(project::PipelineStateFile& state) {
  state.brush_complete = false;
  add_retry_cache_pending(state, "brush");
}

void invalidate_prepared(project::PipelineStateFile& state, json::Value& inputs) {
  if (inputs.is_object()) {
    inputs.set("prepared", false);
    // The sources are copied before they are emptied below. With sources [A, B] and no recovery
    // list, the first call saves [A, B] and leaves sources as []. A second call finds the saved
    // list non-empty and keeps it, where copying again would replace it with [].
    const json::Value* recovery = inputs.find("recoverySources");
    if (recovery == nullptr || !recovery->is_array() || recovery->items().empty()) {
      const json::Value* sources = inputs.find("sources");
      inputs.set("recoverySources", sources ? *sources : json::Value::array());
    }
    inputs.set("sources", json::Value::array());
    inputs.set("unused", json::Value::array());
    // Written only when not empty.
    inputs.erase("sourceAdoption");
    inputs.erase("referenceImage");
  }
  // The stage and the manifests are not touched here; the normalization sets both itself after
  // this call.
  state.frames.reset();
  state.actual_transparency.reset();
  state.features_complete = false;
  state.matching_complete = false;
  state.reconstruction_complete = false;
  state.brush_complete = false;
}

}  // namespace tz::pipeline
