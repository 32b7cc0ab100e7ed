#pragma once
// The re-shoot road's services bound to a run: how a source project made by this program is
// located and checked (assets, inspection, authorisation against the run's invocation access),
// the input probe, and the frozen source snapshot's events, activities and blocking jobs. The
// re-shoot entry, the multi-source run's re-shoot slots and the version-2 road all take them
// from here.
#include <filesystem>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/reshoot/source/assets.h"
#include "pipeline/reshoot/source/inspection.h"
#include "pipeline/reshoot/source/snapshot.h"
#include "pipeline/roads/reshoot/entry/probe.h"
#include "pipeline/run/runner.h"
#include "project/records/provenance.h"

namespace tz::pipeline {

// The identity of a re-shoot capture, a video file or an image folder.
Result<std::string> reshoot_input_identity(const std::filesystem::path& input);

// The re-check of an imported project's outside COLMAP reconstruction before a re-shoot builds
// on it (its camera and registered images are not needed further).
Status revalidate_imported_source(const project::ImportedColmapProvenance& colmap);

// How a source project is located and checked: one made by this program, or one imported with
// an outside COLMAP reconstruction.
reshoot_source::AssetServices reshoot_asset_services(const CancellationToken& cancel);
// The same, with the run's invocation access deciding what the run may read.
reshoot_source::InspectionServices reshoot_inspection_services(const PipelineRunner& runner);
// The input probe with FFprobe, the image-folder analysis and the run's planning settings.
reshoot_runner::ProbeServices reshoot_probe_services(const PipelineRunner& runner);
// The snapshot's events, activities and blocking jobs through the run.
reshoot_source::SnapshotServices reshoot_snapshot_services(const PipelineRunner& runner);

}  // namespace tz::pipeline
