/*
 * Decides from metadata and saved state alone whether a version-2 re-shoot is still untouched
 * enough to change roads; a missing record or a finished step answers no, and nothing is modified.
 */
#include "pipeline/runner/work_order/reshoot_migration.h"

namespace tz::pipeline {

namespace {

bool uint_member_is(const json::Value& v, std::string_view key, uint64_t expected) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (!m) return false;
  if (m->type() == json::Type::UInt) return m->as_uint() == expected;
  // A signed value is cast only once it is known not to be negative; otherwise -1 would turn into
  // a huge unsigned number.
  if (m->type() == json::Type::Int)
    return m->as_int() >= 0 && static_cast<uint64_t>(m->as_int()) == expected;
  return false;
}

}  // namespace

bool reshoot_v2_migration_candidate(const project::ProjectMetadata& metadata,
                                    const project::PipelineStateFile& state) {
  if (state.inputs || !metadata.reshoot || !state.reshoot || !state.reshoot->recipe) return false;
  const json::Value& recipe = *state.reshoot->recipe;
  if (!uint_member_is(recipe, "version", 2) ||
      !uint_member_is(recipe, "normalParametersVersion", 1))
    return false;
  // The policy must be at least version 4 and pass its own validation; version 3 is refused before
  // validate is called.
  if (!state.generation_policy || state.generation_policy->version < 4 ||
      !state.generation_policy->validate()) {
    return false;
  }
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
