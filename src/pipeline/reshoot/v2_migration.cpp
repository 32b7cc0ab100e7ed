/*
 * Decides from the saved records alone, without touching the disk, whether a version-2 re-shoot
 * qualifies for migration; the tests run in turn and the first that fails answers no.
 */
#include "pipeline/reshoot/v2_migration.h"

namespace tz::pipeline {

bool reshoot_v2_migration_candidate(const project::ProjectMetadata& metadata,
                                    const project::PipelineStateFile& state) {
  if (state.inputs || !metadata.reshoot || !state.reshoot || !state.reshoot->recipe) return false;
  const project::ReshootRecipe& recipe = *state.reshoot->recipe;
  if (recipe.version != 2 || recipe.normal_parameters_version != 1u) return false;
  if (!state.generation_policy || state.generation_policy->version < 4 ||
      !state.generation_policy->validate()) {
    return false;
  }
  // One finished step is enough to refuse, because its results were produced on the old road and
  // would have to be carried over.
  const auto& r = *state.reshoot;
  if (r.source_snapshot_complete || r.supplemental_frames_complete ||
      r.supplemental_features_complete || r.incremental_matching_complete ||
      r.incremental_reconstruction_complete || r.snapshot_v3_ready) {
    return false;
  }
  return !state.features_complete && !state.matching_complete && !state.reconstruction_complete &&
         !state.brush_complete;
}

}  // namespace tz::pipeline
