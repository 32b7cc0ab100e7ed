#pragma once
// The check of a trained or initial Gaussian model, as every road runs it: the whole file is
// validated on the blocking pool as the job kGaussianValidationJob; a defect of the model is the
// unsupported-PLY error, an I/O error carries the validation's diagnostic block, and a job that
// fails is "Gaussian validation worker: " followed by its failure.
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline {

inline constexpr std::string_view kGaussianValidationJob = "gaussian_validation";

Result<splat::TrainingPly> validate_gaussian_ply(const std::filesystem::path& path,
                                                 const CancellationToken& cancel);
// The same check with a defect of the model returned to the caller as such.
std::expected<splat::TrainingPly, splat::TrainingPlyValidationError> check_gaussian_ply(
    const std::filesystem::path& path, const CancellationToken& cancel);

}  // namespace tz::pipeline
