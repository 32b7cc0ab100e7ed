#pragma once
// The GPS stage of a collection: whether GPS assistance takes part, the GPS fixes of the
// collection's images (the saved manifest, the frozen re-shoot snapshot, or the image files),
// the alignment of the model to them, and which sources took part ("gpsAssistance"). Also the
// export of a Gaussian PLY moved by the GPS checkpoint's similarity transform.
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/stages/run.h"
#include "project/records/metadata.h"
#include "sfm/gps/gps.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kGpsFallbackLine =
    "GPS 辅助未启用，已切换为不使用 GPS 的生成方式。";

struct GpsAlignmentRequest {
  std::optional<sfm::gps::GpsFix> origin;  // the reference origin, when one is kept
  std::vector<sfm::gps::Record> records;
  stdfs::path model;
  std::optional<stdfs::path> base_model;     // an incremental re-shoot's seed model
  std::optional<stdfs::path> fixed_cameras;  // its camera ids, "colmap/gps-fixed-cameras.txt"
};

// The georeferencing alignment of the run: the aligned model folder, or none to keep the model.
using ApplyGps = std::function<Result<std::optional<stdfs::path>>(
    const StageRun&, const GpsAlignmentRequest&, project::PipelineStateFile&)>;

// The run's alignment: the video road's GPS stage (its checkpoint, manifest and decision) over
// the collection's fixes, the re-shoot's seed model and fixed cameras kept constant.
Result<std::optional<stdfs::path>> road_gps_alignment(const StageRun& run,
                                                      const GpsAlignmentRequest& request,
                                                      project::PipelineStateFile& state);

// The stage: the model folder the run continues with.
Result<stdfs::path> run_collection_gps(const StageRun& run,
                                       const project::ProjectMetadata& metadata,
                                       project::PipelineStateFile& state,
                                       InputCheckpoint& checkpoint, const stdfs::path& model,
                                       const ApplyGps& apply_gps);

// Writes `source` moved by `transform` to `target` (no crop, no deletions). Blocking.
Result<splat::PlyInfo> export_gps_transformed_ply(const stdfs::path& source,
                                                  const stdfs::path& target,
                                                  const sfm::gps::Similarity& transform,
                                                  const CancellationToken& cancel);

}  // namespace tz::pipeline::collection
