#pragma once
// The small shared pieces of the GPS stage: the photographs whose GPS metadata is read for a
// project (each authorised again before it is read, since a recorded original path is outside
// input), the argument list of the GPS mapper run, and which progress parser a GPS COLMAP run
// uses.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

// An image as the COLMAP model names it, and the file whose photo metadata holds its GPS fix.
struct GpsImage {
  std::string name;
  stdfs::path path;
  bool operator==(const GpsImage&) const = default;
};

// The panorama checkpoint's image sources when it has them (the original path, else the source
// folder joined with the source name), else the photographs of the source folder under their
// prepared names. Every path passes the run's authorisation before it is returned.
Result<std::vector<GpsImage>> generation_inputs(const RoadRun& run,
                                                const project::ProjectMetadata& metadata,
                                                const project::PipelineStateFile& state);

struct GpsMapperInput {
  std::optional<std::string> fixed_model;           // with the constant-camera list
  std::optional<std::string> constant_camera_list;  // from a frozen source
  std::string model;                                // the ordinary model folder
  const project::ProjectPaths* paths = nullptr;
  bool pose_prior = false;
  bool two_view_tracks = false;
};

// The GPS mapper command, paths relative to work/colmap (the run's working folder).
std::vector<std::string> gps_mapper_args(const GpsMapperInput& in);

// The progress reading of a GPS COLMAP command, chosen by its first argument: the mapper's
// registered images for "mapper" and "pose_prior_mapper", matching progress for
// "spatial_matcher", none for anything else.
std::optional<ObserverCode> gps_command_observer(const std::vector<std::string>& args);

}  // namespace tz::pipeline::video_road
