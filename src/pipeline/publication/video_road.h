#pragma once
// Publishing a trainer output as the project's final.ply: the validated output recorded in
// state.json first, then the transaction record, then the model, then the project records; and
// on resume, the completion of a publication that a crash interrupted (or setting its record
// aside so that training is redone), and the restoring of a lost trainer candidate from an
// installed final.ply.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "pipeline/publication/result.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "sfm/model/validator.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

// The output a publication is validated against: the candidate's PLY facts and the registration
// figures of the model it was trained from.
project::ProjectOutput validated_output(const stdfs::path& candidate, const splat::PlyInfo& ply,
                                        const sfm::ReconstructionReport& report);

// final.ply directly in the project folder, as the project's layout and the publication step
// have it; the transaction record's own description of its destination names an `output`
// folder and gives way (the catalogue still reads a model it finds there).
stdfs::path publication_destination(const project::ProjectPaths& paths);

Result<PipelineResult> publish_work_order(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    const stdfs::path& candidate, const project::ProjectOutput& validated,
    const std::string& attempt_id, const std::optional<std::string>& warning);

// A result ends the run (the interrupted publication is complete); none lets the road go on.
Result<std::optional<PipelineResult>> reconcile_publish_transaction(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, project::PipelineStateFile& state);

// With brushComplete set and the stage not completed, no candidate in work/brush and a valid
// final.ply in the project folder: copies it back as work/brush/final.ply.tmp.
Status recover_interrupted_publish(const project::ProjectPaths& paths,
                                   const project::PipelineStateFile& state);

}  // namespace tz::pipeline::video_road
