#pragma once
// The full check of a Gaussian PLY written by the trainer (or about to seed a training run): the
// header passes the layout parser, the file is exactly as long as its header says, every float is
// finite and every orientation usable. The same single read gives the SHA-256 digest and the SH
// degree that identify an initialisation model.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "splat/ply/ply.h"

namespace tz::splat {

struct TrainingPly {
  PlyInfo info;
  uint32_t sh_degree = 0;
  std::string sha256;  // lower-case hexadecimal
};

// A defect of the trainer's output, told apart from a failed read.
enum class InvalidGaussianOutput { ZeroPoints, NonFinite, InvalidRotation };
std::string_view invalid_output_text(InvalidGaussianOutput kind);

class TrainingPlyValidationError {
 public:
  TrainingPlyValidationError(InvalidGaussianOutput k) : v_(k) {}
  TrainingPlyValidationError(Error e) : v_(std::move(e)) {}
  const InvalidGaussianOutput* invalid_output() const {
    return std::get_if<InvalidGaussianOutput>(&v_);
  }
  const Error* error() const { return std::get_if<Error>(&v_); }
  // An invalid output becomes the unsupported-PLY message with its text; an error stays.
  Error into_error() const;

 private:
  std::variant<InvalidGaussianOutput, Error> v_;
};

std::expected<TrainingPly, TrainingPlyValidationError> validate_training_ply_classified(
    const std::filesystem::path& path, const CancellationToken& cancel);
Result<TrainingPly> validate_training_ply(const std::filesystem::path& path,
                                          const CancellationToken& cancel);

}  // namespace tz::splat
