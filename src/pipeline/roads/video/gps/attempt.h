#pragma once
// The native GPS alignment with COLMAP: the images matched again with GPS-guided spatial
// matching, the model mapped again with GPS position priors, aligned to the fixes in a local
// east-north-up frame, turned into the system's axis convention, and proven to be the same
// reconstruction as before, only moved, turned and scaled. Everything lives in
// work/colmap/gps-v1, which every attempt empties first and leaves on disk afterwards.
//
// A refusal (COLMAP lacking a command, rejecting the alignment, too few posed images, fixes that
// do not fit) is the answer none; faults (crashes, file errors, cancellation) are errors.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "engines/colmap/mapper/mapper.h"
#include "pipeline/road_run/context.h"
#include "pipeline/roads/video/gps/stage.h"
#include "project/store/paths.h"
#include "sfm/gps/gps.h"

namespace tz::pipeline::video_road {

inline constexpr std::string_view kGpsFolder = "gps-v1";
inline constexpr std::chrono::seconds kGpsProbeLimit{15};
inline constexpr std::chrono::seconds kGpsBackupLockLimit{30};

struct NativeGpsSettings {
  bool two_view_tracks = false;
  // The bundle-adjustment backend choice of the mapper run.
  engines::BaPolicyInputs ba;
};

// The attempt as the GPS stage calls it, for the project at `paths` (copied).
GpsAttempt native_gps_attempt(const project::ProjectPaths& paths, NativeGpsSettings settings = {});

Result<std::optional<GpsAttemptResult>> gps_attempt(const RoadRun& run,
                                                    const project::ProjectPaths& paths,
                                                    const GpsAttemptInput& input,
                                                    const NativeGpsSettings& settings = {});

// One COLMAP command of the attempt, run in work/colmap with logs/gps.log as its step log.
Status gps_command(const RoadRun& run, const project::ProjectPaths& paths,
                   std::vector<std::string> args);

// SQLite's online backup of `from` (opened read-only) into `to` (created), 128 pages a step; a
// busy or locked state that lasts `lock_limit` without a successful step gives up with "GPS
// database backup remained locked".
Status backup_gps_database(const std::filesystem::path& from, const std::filesystem::path& to,
                           const CancellationToken& cancel,
                           std::chrono::milliseconds lock_limit = kGpsBackupLockLimit);

// 3 times the larger of 1 and the largest horizontal or vertical standard deviation among the
// records (metres), in its shortest decimal form; "3" without records.
std::string alignment_error_limit(const std::vector<sfm::gps::Record>& records);

// The axis change into the system's convention: rows (-1, 0, 0), (0, 0, -1), (0, -1, 0).
sfm::gps::Similarity axis_change();
// Its text for model_transformer: "1 0 0 0.7071067811865476 -0.7071067811865476 0 0 0\n".
std::string axis_change_text();

}  // namespace tz::pipeline::video_road
