/*
 * Converts the saved state of a Brush training run to and from JSON and derives from it the alpha
 * mode for a run. The alpha choice is stored by name inside a versioned options record, which the
 * checkpoint nests beside its dataset identities, resolved presets and retry state. Reading fails
 * on the first bad field, so a caller gets a whole checkpoint or an error.
 */
#include "project/training.h"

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
  // Reached only when the value is none of the three enumerators; it is then written as the
  // default.
  return "runtimeDefault";
}

Result<AlphaInterpretation> alpha_interpretation_from_json(const json::Value& v) {
  // The position in this list is cast straight to the enum, so the order must follow the
  // enumerators' values, and the spellings must match to_json_string.
  TZ_TRY(i, json::decode_variant(v, {"runtimeDefault", "masked", "transparent"}));
  return static_cast<AlphaInterpretation>(i);
}

Result<AlphaMode> BrushExecutionOptions::alpha_mode() const {
  // The version is judged here and not in from_json: a record with another version still loads and
  // is written back unchanged, and fails only when its mode is needed.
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

json::Value BrushExecutionOptions::to_json() const {
  json::Value v = json::Value::object();
  v.set("version", version);
  v.set("alpha", to_json_string(alpha));
  return v;
}

Result<BrushExecutionOptions> BrushExecutionOptions::from_json(const json::Value& v) {
  json::RecordReader r(v, "BrushExecutionOptions", {"version", "alpha"}, true);
  TZ_TRY(version, r.req<uint32_t>("version"));
  const json::Value* a = r.get("alpha");
  // A missing alpha is an error; it is not read as runtimeDefault.
  if (!a) return std::unexpected(r.missing("alpha"));
  TZ_TRY(alpha, alpha_interpretation_from_json(*a));
  return BrushExecutionOptions{version, alpha};
}

Result<AlphaMode> BrushTrainingCheckpoint::alpha_mode(bool legacy_transparent) const {
  // Saved options win over the legacy flag, even when they fail: a stored RuntimeDefault with
  // legacy_transparent set gives the plain AlphaMode{}, not "transparent".
  if (execution_options) return execution_options->alpha_mode();
  if (legacy_transparent) return AlphaMode{"transparent"};
  return AlphaMode{};
}

json::Value BrushTrainingCheckpoint::to_json() const {
  json::Value v = json::Value::object();
  if (execution_options) v.set("executionOptions", execution_options->to_json());
  v.set_opt("legacyDatasetIdentity", legacy_dataset_identity);
  v.set_opt("legacyInitializationSha256", legacy_initialization_sha256);
  v.set_opt("datasetIdentity", dataset_identity);
  v.set_opt("fineSplatBudget", fine_splat_budget);
  if (initial_resolved) v.set("initialResolved", initial_resolved->to_json());
  if (resolved) v.set("resolved", resolved->to_json());
  v.set("oomRetryUsed", oom_retry_used);
  v.set("oomRetryStarted", oom_retry_started);
  v.set_opt("oomRetrySourceCount", oom_retry_source_count);
  return v;
}

Result<BrushTrainingCheckpoint> BrushTrainingCheckpoint::from_json(const json::Value& v) {
  json::RecordReader r(v, "BrushTrainingCheckpoint",
                       {"executionOptions", "legacyDatasetIdentity", "legacyInitializationSha256",
                        "datasetIdentity", "fineSplatBudget", "initialResolved", "resolved",
                        "oomRetryUsed", "oomRetryStarted", "oomRetrySourceCount"},
                       true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  BrushTrainingCheckpoint c;
  TZ_TRY(opts, r.opt<BrushExecutionOptions>("executionOptions"));
  TZ_TRY(legacy_ds, r.opt<std::string>("legacyDatasetIdentity"));
  TZ_TRY(legacy_init, r.opt<std::string>("legacyInitializationSha256"));
  TZ_TRY(ds, r.opt<std::string>("datasetIdentity"));
  // The budget stays a raw JSON value, so its type is not checked here.
  TZ_TRY(budget, r.opt<json::Value>("fineSplatBudget"));
  TZ_TRY(initial, r.opt<ResolvedBrushTrainingPreset>("initialResolved"));
  TZ_TRY(resolved, r.opt<ResolvedBrushTrainingPreset>("resolved"));
  // Both retry flags may be absent and then read as false, though to_json writes them each time.
  TZ_TRY(used, r.or_default<bool>("oomRetryUsed", false));
  TZ_TRY(started, r.or_default<bool>("oomRetryStarted", false));
  TZ_TRY(count, r.opt<uint64_t>("oomRetrySourceCount"));
  c.execution_options = opts;
  c.legacy_dataset_identity = std::move(legacy_ds);
  c.legacy_initialization_sha256 = std::move(legacy_init);
  c.dataset_identity = std::move(ds);
  c.fine_splat_budget = std::move(budget);
  c.initial_resolved = std::move(initial);
  c.resolved = std::move(resolved);
  c.oom_retry_used = used;
  c.oom_retry_started = started;
  c.oom_retry_source_count = count;
  return c;
}

}  // namespace tz::project
