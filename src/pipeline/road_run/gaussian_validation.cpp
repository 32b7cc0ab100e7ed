/*
 * Validates a Gaussian model on the blocking pool in two layers: the inner check keeps the
 * classified error, the outer one flattens it to a plain Error with a diagnostic block.
 */
#include "pipeline/road_run/gaussian_validation.h"

#include "presets/await_blocking.h"

namespace tz::pipeline {

std::expected<splat::TrainingPly, splat::TrainingPlyValidationError> check_gaussian_ply(
    const std::filesystem::path& path, const CancellationToken& cancel) {
  using Out = std::expected<splat::TrainingPly, splat::TrainingPlyValidationError>;
  return presets::await_blocking(
      kGaussianValidationJob,
      [path, token = cancel.child()] {
        // The job owns copies of the path and a child token, so it borrows nothing from the
        // caller.
        return splat::validate_training_ply_classified(path, token);
      },
      [](const std::string& why) {
        return Out(std::unexpect, Error::message("Gaussian validation worker: " + why));
      });
}

Result<splat::TrainingPly> validate_gaussian_ply(const std::filesystem::path& path,
                                                 const CancellationToken& cancel) {
  auto r = check_gaussian_ply(path, cancel);
  if (r) return std::move(*r);
  return fail(r.error().into_error().with_io_diagnostic(
      "training_preparation_operation=validate_gaussian\npath_role=training_gaussian\n"
      "io_substep=read_and_validate"));
}

}  // namespace tz::pipeline
