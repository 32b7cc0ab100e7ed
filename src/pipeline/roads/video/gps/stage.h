#pragma once
// The GPS stage of a reconstruction: whether the project asked for GPS assistance (a version-1
// "gps" checkpoint in state.json), the manifest of the photos' GPS fixes in work/gps, one
// checkpoint of the decision, and the answer: the folder of a validated georeferenced model to use
// instead of the ordinary one, or none, in which case the caller keeps its model. An unchanged
// input reuses the earlier decision; a changed one invalidates any trained or validated output.
//
// The native alignment with COLMAP is reached only on a platform that passed native GPS
// acceptance. This build has not: every usable GPS set falls back with its logged reason, and a
// georeferenced model is returned only when a validated earlier result is reused.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "sfm/gps/gps.h"

namespace tz::pipeline::video_road {

inline constexpr bool kNativeGpsAcceptance = false;

inline constexpr std::string_view kGpsDisabledNotice =
    "GPS 辅助未启用，已切换为不使用 GPS 的生成方式。";

// A source model that must stay fixed and the list of cameras that must stay constant (the
// multi-source and re-shoot runners pass it).
struct FrozenGpsSource {
  stdfs::path model;
  stdfs::path constant_cameras;
};

struct GpsStageInput {
  std::optional<sfm::gps::GpsFix> origin;  // the video road passes none
  std::vector<sfm::gps::Record> records;
  stdfs::path model;  // the ordinary sparse model
  std::optional<FrozenGpsSource> frozen;
};

// The native attempt's answer: the model folder and, for a georeference, its transform.
struct GpsAttemptResult {
  stdfs::path model;
  std::optional<sfm::gps::Similarity> transform;
};
struct GpsAttemptInput {
  const std::vector<sfm::gps::Record>* records = nullptr;
  sfm::gps::GpsFix origin;
  stdfs::path model;
  std::optional<FrozenGpsSource> frozen;
  bool pose_prior = false;
};
using GpsAttempt =
    std::function<Result<std::optional<GpsAttemptResult>>(const RoadRun&, const GpsAttemptInput&)>;

struct GpsStageOptions {
  bool native_acceptance = kNativeGpsAcceptance;
  // Used only with native acceptance; empty: the native COLMAP attempt (gps_attempt.h).
  GpsAttempt attempt;
};

// Whether a failed COLMAP run of the native attempt is COLMAP refusing the alignment (exit code 1
// of a normal end, not a mapper storage fault, a detail that says the alignment failed or the data
// was not enough) rather than a fault.
bool native_alignment_rejected(const Error& error);

// One log event of stage reconstructing.
void gps_log(const RoadRun& run, std::string_view message, bool warning);

// Sets the checkpoint (which must exist) to "fallback", writes state.json, then warns.
Status gps_fallback(const RoadRun& run, const project::ProjectManager& manager,
                    const project::ProjectPaths& paths, project::PipelineStateFile& state,
                    std::string_view reason);

Result<std::optional<stdfs::path>> apply_gps(const RoadRun& run,
                                             const project::ProjectManager& manager,
                                             const project::ProjectPaths& paths,
                                             project::PipelineStateFile& state, GpsStageInput input,
                                             const GpsStageOptions& options = {});

}  // namespace tz::pipeline::video_road
