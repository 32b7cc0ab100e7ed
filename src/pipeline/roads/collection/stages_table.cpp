#include "pipeline/roads/collection/stages_table.h"

#include <fmt/format.h>

#include "pipeline/roads/collection/artifacts.h"
#include "pipeline/roads/collection/bridge/bridge.h"
#include "pipeline/roads/collection/focal_preflight/focal.h"
#include "pipeline/roads/collection/reshoot_slots.h"
#include "pipeline/roads/collection/sources/imported.h"
#include "pipeline/roads/collection/sources/sources.h"
#include "pipeline/roads/collection/stages/collection_stages.h"

namespace tz::pipeline::collection {

Error missing_stage(std::string_view name) {
  return Error::message(fmt::format("Collection stage is not available: {}", name));
}

CollectionStages default_collection_stages() {
  CollectionStages stages;
  stages.ensure_reshoot_snapshot = ensure_collection_reshoot_snapshot;
  stages.build_reshoot_plan = build_collection_reshoot_plan;
  stages.prepare_frozen_source = prepare_frozen_source;
  stages.prepare_imported_model = prepare_imported_model;
  stages.prepare_materials = prepare_materials;
  stages.record_artifacts = record_collection_artifacts;
  // Features, matching, mapping, the reconciliation after the bridge and GPS; they keep the
  // table's record_artifacts as it is here, so a recorder is set before them.
  install_sfm_stages(stages);
  install_training_stages(stages);
  // The joint bridge after mapping: bridge frames for weakly registered videos, published when
  // they register at least as many images, else the mapped model is kept.
  stages.bridge = joint_bridge::collection_bridge_stage(stages.record_artifacts);
  stages.focal_preflight = [services = default_focal_services()](CollectionContext& ctx) {
    return apply_collection_focal_preflight(ctx, services);
  };
  return stages;
}

}  // namespace tz::pipeline::collection
