#pragma once
// Mapper output assessment and promotion: whether a model folder holds a usable sparse model, how
// many images it registered and whether the intrinsics of the cameras those images use are
// plausible; the best model among a mapper output folder and its numbered sub-folders; and the
// adoption of a better attempt model into the next free numbered sub-folder of the output folder.
// Blocking file work; callers run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "sfm/model/colmap_model.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

struct ModelAssessment {
  stdfs::path path;
  std::vector<std::string> camera_problems;  // at most 8 lines
  uint64_t registered_images = 0;
  uint64_t points = 0;
  bool cameras_valid = false;
  bool operator==(const ModelAssessment&) const = default;
};

bool valid_camera(const sfm::ColmapCamera& camera);
std::vector<std::string> invalid_camera_parameters(const sfm::ColmapCamera& camera);
// Plain decimal, shortest round trip, no exponent; "NaN", "inf", "-inf".
std::string plain_number(double value);

// The little-endian record count that heads a COLMAP binary model file.
Result<uint64_t> read_count(const stdfs::path& file);

Result<std::optional<ModelAssessment>> assess_model(const stdfs::path& dir,
                                                    const CancellationToken& cancel);
Result<std::optional<ModelAssessment>> assess_output(const stdfs::path& output,
                                                     const CancellationToken& cancel);
Result<std::optional<ModelAssessment>> assess_recovery_output(const stdfs::path& output,
                                                              const CancellationToken& cancel);

// Adopts `candidate` (a model in a sibling "initialization-attempt-" folder) into the next free
// numbered sub-folder of `output` when it has valid cameras and beats `best`. The model is put
// together in a hidden folder beside `output` and renamed into place, so a numbered folder is
// either absent or complete.
Result<std::optional<ModelAssessment>> promote_if_better(const stdfs::path& output,
                                                         const std::optional<ModelAssessment>& best,
                                                         const ModelAssessment& candidate,
                                                         const CancellationToken& cancel);

}  // namespace tz::engines
