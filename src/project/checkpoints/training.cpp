/*
 * Gives the saved Brush training checkpoint its JSON form and works out the alpha mode for a
 * training run. The checkpoint's saved execution options decide the mode when present; otherwise a
 * flag from the caller does.
 */
#include "project/checkpoints/training.h"

#include "core/records/record.h"

namespace tz::project {

std::string_view to_json_string(AlphaInterpretation a) {
  switch (a) {
    case AlphaInterpretation::RuntimeDefault:
      return "runtimeDefault";
    case AlphaInterpretation::Masked:
      return "masked";
    case AlphaInterpretation::Transparent:
      return "transparent";
  }
  // Reached only by a value outside the enumerators, which is then written as the runtime default.
  return "runtimeDefault";
}

// The list follows the order of the enum, as the index is cast: "masked" is at 1,
// AlphaInterpretation::Masked.
Result<AlphaInterpretation> alpha_interpretation_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"runtimeDefault", "masked", "transparent"}));
  return static_cast<AlphaInterpretation>(i);
}

// The version is checked here and not on reading, so a checkpoint with another version still loads
// and fails only when its alpha mode is asked for.
Result<AlphaMode> BrushExecutionOptions::alpha_mode() const {
  if (version != 1) return fail_message("Unsupported saved Brush execution options");
  switch (alpha) {
    case AlphaInterpretation::RuntimeDefault:
      return AlphaMode{};
    case AlphaInterpretation::Masked:
      return AlphaMode{"masked"};
    case AlphaInterpretation::Transparent:
      return AlphaMode{"transparent"};
  }
  return AlphaMode{};
}

namespace {
constexpr auto kBrushExecutionOptions = json::record<BrushExecutionOptions>(
    "BrushExecutionOptions", json::array_form,
    json::field("version", &BrushExecutionOptions::version),
    json::field("alpha", &BrushExecutionOptions::alpha, json::required,
                json::text_codec(&to_json_string, &alpha_interpretation_from_json)));

using C = BrushTrainingCheckpoint;
// All the identities, settings and budgets are optional, so a project that has not reached
// training can be saved with this record empty.
constexpr auto kBrushTrainingCheckpoint = json::record<C>(
    "BrushTrainingCheckpoint", json::array_form,
    json::field("executionOptions", &C::execution_options, json::omitted),
    json::field("legacyDatasetIdentity", &C::legacy_dataset_identity, json::omitted),
    json::field("legacyInitializationSha256", &C::legacy_initialization_sha256, json::omitted),
    json::field("datasetIdentity", &C::dataset_identity, json::omitted),
    json::field("fineSplatBudget", &C::fine_splat_budget, json::omitted),
    json::field("initialResolved", &C::initial_resolved, json::omitted),
    json::field("resolved", &C::resolved, json::omitted),
    json::field("oomRetryUsed", &C::oom_retry_used, json::defaulted_or_null),
    json::field("oomRetryStarted", &C::oom_retry_started, json::defaulted_or_null),
    json::field("oomRetrySourceCount", &C::oom_retry_source_count, json::omitted));
}  // namespace

TZ_JSON_RECORD(BrushExecutionOptions, kBrushExecutionOptions)

Result<AlphaMode> BrushTrainingCheckpoint::alpha_mode(bool legacy_transparent) const {
  // Saved options win over the flag: with Masked saved and legacy_transparent true, the result is
  // "masked". Their version error is passed on too, with no retreat to the flag.
  if (execution_options) return execution_options->alpha_mode();
  if (legacy_transparent) return AlphaMode{"transparent"};
  return AlphaMode{};
}

TZ_JSON_RECORD(BrushTrainingCheckpoint, kBrushTrainingCheckpoint)

}  // namespace tz::project
