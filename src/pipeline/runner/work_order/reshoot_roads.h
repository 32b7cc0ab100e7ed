#pragma once
// The re-shoot roads bound to this program's parts: the source checks (assets, inspection,
// authorisation against the run's invocation access), the input probe, the frozen source
// snapshot, and the version-2 executor's steps (frame preparation, COLMAP feature extraction,
// matching and the mapper, training and publication). The dispatcher's table takes the road and
// the migration from here; the re-shoot entry takes the source and probe services.
#include <filesystem>
#include <functional>

#include "core/cancel.h"
#include "core/error.h"
#include "pipeline/reshoot_incremental/road.h"
#include "pipeline/reshoot_runner/probe.h"
#include "pipeline/reshoot_source/assets.h"
#include "pipeline/reshoot_source/inspection.h"
#include "pipeline/reshoot_source/snapshot.h"
#include "pipeline/runner/runner.h"

namespace tz::pipeline {

// The identity of a re-shoot capture, a video file or an image folder.
Result<std::string> reshoot_input_identity(const std::filesystem::path& input);

// How a source project made by this program is located and checked.
reshoot_source::AssetServices reshoot_asset_services(const CancellationToken& cancel);
// The same, with the run's invocation access deciding what the run may read.
reshoot_source::InspectionServices reshoot_inspection_services(const PipelineRunner& runner);
// The input probe with FFprobe, the image-folder analysis and the run's planning settings.
reshoot_runner::ProbeServices reshoot_probe_services(const PipelineRunner& runner);
// The snapshot's events, activities and blocking jobs through the run.
reshoot_source::SnapshotServices reshoot_snapshot_services(const PipelineRunner& runner);

// The re-shoot road with its version-2 executor.
reshoot_incremental::IncrementalReshootServices reshoot_road_services();

// The dispatcher's migration of an untouched version-2 re-shoot onto the material-inputs road.
// `shared_road_ready`: that road can run a re-shoot (its snapshot and frozen-source stages are
// there). Without it nothing is moved, since a move would only trade a road that runs the
// re-shoot for one that refuses it.
std::function<Result<bool>(PipelineRunner&, const project::ProjectManager&,
                           const project::ProjectPaths&, project::ProjectMetadata&,
                           project::PipelineStateFile&)>
reshoot_migration_step(bool shared_road_ready);

}  // namespace tz::pipeline
