#pragma once
// The SfM stages of this folder as slots of the collection's stage table: each slot builds the
// stage run from the driver's context (the runner's process manager, engines, events, path
// check and COLMAP device), hands the working input checkpoint to the stage through the state,
// and takes the stage's checkpoint back into the context when the stage returns.
#include "pipeline/roads/collection/stages/gps.h"
#include "pipeline/roads/collection/stages/run.h"
#include "pipeline/roads/collection/stages_table.h"

namespace tz::pipeline::collection {

// Fills features, matching, mapping, reconcile_after_bridge and gps; each slot keeps a copy of
// the table's record_artifacts as it is now, so that slot is set first. `apply_gps` is the run's
// georeferencing alignment (empty: the authoritative model is kept).
void install_sfm_stages(CollectionStages& stages, ApplyGps apply_gps = road_gps_alignment);

// Fills train_and_publish, completed_candidate and publish_candidate: the final model is
// validated (or taken as the video road validated it), the dataset is the project's COLMAP
// copies with that model, one trainer run per attempt goes into the attempt's training folder,
// and the candidate is published as final.ply.
void install_training_stages(CollectionStages& stages);

// The model the stages after GPS go on with: the folder this run's GPS stage returned, else (a
// run that reuses an earlier validation or candidate) the folder the saved GPS checkpoint names.
stdfs::path model_after_gps(const CollectionContext& context);

// The services every stage run of `runner` shares: the event sink's source and the observer of
// a COLMAP run's output (matching counts, or the mapper's registered images).
StageServices runner_stage_services(const PipelineRunner& runner);

}  // namespace tz::pipeline::collection
