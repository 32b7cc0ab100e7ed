#pragma once
// The trainer's part of a project's saved state (BrushTrainingCheckpoint) and the saved
// execution options that fix how the trainer treats alpha.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/records/neighbour_types.h"

namespace tz::project {

enum class AlphaInterpretation { RuntimeDefault, Masked, Transparent };
std::string_view to_json_string(AlphaInterpretation a);
Result<AlphaInterpretation> alpha_interpretation_from_json(const json::Value& v);

// The alpha mode handed to the trainer: "masked" or "transparent"; none leaves the trainer's own.
using AlphaMode = std::optional<std::string>;

struct BrushExecutionOptions {
  uint32_t version = 1;
  AlphaInterpretation alpha = AlphaInterpretation::RuntimeDefault;

  // Version 1 only; others fail with "Unsupported saved Brush execution options".
  Result<AlphaMode> alpha_mode() const;

  json::Value to_json() const;
  static Result<BrushExecutionOptions> from_json(const json::Value& v);
  bool operator==(const BrushExecutionOptions&) const = default;
};

struct BrushTrainingCheckpoint {
  std::optional<BrushExecutionOptions> execution_options;
  std::optional<std::string> legacy_dataset_identity;
  std::optional<std::string> legacy_initialization_sha256;
  std::optional<std::string> dataset_identity;
  std::optional<FineSplatBudget> fine_splat_budget;
  std::optional<ResolvedBrushTrainingPreset> initial_resolved;
  std::optional<ResolvedBrushTrainingPreset> resolved;
  bool oom_retry_used = false;
  bool oom_retry_started = false;
  std::optional<uint64_t> oom_retry_source_count;

  // The saved options' mode; without options "transparent" when `legacy_transparent`, else none.
  Result<AlphaMode> alpha_mode(bool legacy_transparent) const;

  json::Value to_json() const;
  static Result<BrushTrainingCheckpoint> from_json(const json::Value& v);
  bool operator==(const BrushTrainingCheckpoint&) const = default;
};

}  // namespace tz::project
