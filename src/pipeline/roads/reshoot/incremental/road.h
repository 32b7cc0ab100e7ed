#pragma once
// The road of a re-shoot work order. A project whose re-shoot section carries a recipe goes to the
// version-2 executor after its source was authorised and verified again (or, with only training
// left, straight to training); an older re-shoot project without a recipe takes the legacy
// incremental road: the source's frames, database and model copied into the new project, the new
// capture's frames added under the "reshoot_" prefix, their features extracted with the source
// camera, matched, registered into the source model with the existing frames held fixed, checked,
// and handed to training. Each legacy step sets its flag in state.json before the next one runs,
// so a resumed run continues after the last finished step. The source project is only read.
//
// The executor, the source checks and the training road belong to other parts of the pipeline;
// they reach this road through `IncrementalReshootServices`.
#include <filesystem>
#include <functional>

#include "core/errors/error.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/publication/result.h"
#include "pipeline/reshoot/source/identity.h"
#include "pipeline/road_run/context.h"
#include "pipeline/roads/video/training.h"
#include "pipeline/run/road_run.h"
#include "pipeline/run/runner.h"
#include "pipeline/run/work_order/work_order.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::reshoot_incremental {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kLegacyTrainingLabel = "legacy-reshoot-training";

// What the legacy road needs beyond the run.
struct LegacyReshootServices {
  // Whether the run may read the source project (its locations outside the project folder).
  std::function<Status(const project::Uuid& source)> authorize_reshoot_source;
  // The source's sparse model that may be reused. Empty: the best model of the source's
  // work/colmap/sparse, judged against its COLMAP frames.
  std::function<Result<stdfs::path>(const stdfs::path& project, const project::PipelineStateFile&)>
      reusable_reconstruction;
  // The check of a source imported from an outside COLMAP reconstruction. Empty: such a source
  // is refused.
  std::function<Status(const stdfs::path& project, const project::ProjectMetadata&)>
      revalidate_imported_colmap;
  // Writes the refined camera of `model` into the copied `database`. Empty: nothing to write,
  // because the source camera check has already proven both equal.
  std::function<Status(const stdfs::path& model, const stdfs::path& database)> sync_refined_cameras;
  // Trains and publishes the registered reconstruction; none: the saved training parameters are
  // incomplete. Empty: the run is refused once the model is registered.
  video_road::TrainingHandoff hand_off_working_set;
};

struct IncrementalReshootServices {
  // The legacy road's collaborators; its source authorisation is the run's one below.
  LegacyReshootServices legacy;
  // Whether this run may read the source (reshoot_source::authorize_reshoot_source with the
  // runner's invocation access).
  std::function<Status(PipelineRunner&, const project::Uuid& source)> authorize_reshoot_source;
  // The reusable assets of the source, collected and verified again.
  std::function<Result<reshoot_source::SourceAssets>(PipelineRunner&, const project::Uuid& source)>
      source_assets;
  // The version-2 executor, given the verified source.
  std::function<Result<PipelineResult>(
      PipelineRunner&, const project::ProjectManager&, const project::ProjectPaths&,
      project::ProjectMetadata&, project::PipelineStateFile, const project::ReshootProvenance&,
      const reshoot_source::SourceAssets&, const EngineVerification&)>
      execute_reshoot_v2;
  // The hand-off of a registered working set to the shared executor, bound to the run and the
  // project. Empty: the legacy services' own `hand_off_working_set`.
  std::function<video_road::TrainingHandoff(PipelineRunner&, const project::ProjectPaths&)>
      training_handoff;
};

// Hands a registered re-shoot model to training and publication through `handoff`. No hand-off,
// or one that declines, is the incomplete-history refusal.
Result<PipelineResult> hand_to_training(
    const RoadRun& run, const video_road::TrainingHandoff& handoff,
    const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, video_road::SparseModel model,
    const engines::ColmapAccelerationStatus& acceleration, project::PipelineStateFile state,
    uint32_t source_long_edge = 0, std::string attempt_id = "normal-training");

// The legacy incremental road on the run's record.
Result<PipelineResult> run_legacy_reshoot(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, project::PipelineStateFile state,
    const engines::ColmapAccelerationStatus& acceleration, const LegacyReshootServices& services);

// The road choice and both roads, as the dispatcher calls them.
Result<PipelineResult> run_incremental_reshoot_project(PipelineRunner& runner,
                                                       const project::ProjectManager& manager,
                                                       const project::ProjectPaths& paths,
                                                       project::ProjectMetadata& metadata,
                                                       project::PipelineStateFile state,
                                                       const EngineVerification& verification,
                                                       const IncrementalReshootServices& services);

// The dispatcher's slot (WorkOrderRoads::run_incremental_reshoot_project) bound to `services`.
RoadFn incremental_reshoot_road(IncrementalReshootServices services);

}  // namespace tz::pipeline::reshoot_incremental
