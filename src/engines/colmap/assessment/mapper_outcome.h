#pragma once
// Which model of a mapper output folder a reconstruction continues with (the recorded
// initialisation choice, else the folder or numbered sub-folder with the most registered images),
// and the history of failed mapper attempts carried on the final error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/failure.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

enum class CandidateStatus { Good, BelowRatio, Empty };

struct CandidateInspection {
  uint64_t input_images = 0;
  uint64_t registered_images = 0;
  double registration_ratio = 0;
  uint64_t points = 0;
  CandidateStatus status = CandidateStatus::Empty;
};

struct SelectedModel {
  stdfs::path path;
  CandidateInspection inspection;
};

// Blocking.
Result<std::optional<SelectedModel>> select_reconstruction_model(const stdfs::path& output,
                                                                 uint64_t input_images);
Result<CandidateInspection> inspect_candidate(const stdfs::path& folder, uint64_t input_images);

bool is_recoverable_mapper_geometry_failure(const Error& error);
Error with_previous_geometry_attempts(Error error, std::vector<EngineProcessFailure> earlier);
Error with_previous_mapper_attempt(Error error, Error previous);
// Moves the failure and its own earlier attempts into `list` (oldest first, at most 8 kept).
void flatten_attempt(EngineProcessFailure failure, std::vector<EngineProcessFailure>& list);

inline constexpr size_t kMaxMapperAttempts = 8;

}  // namespace tz::engines
