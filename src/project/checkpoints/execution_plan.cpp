/*
 * Builds the execution plan for an ordinary, imported or re-shoot run, and converts plans to and
 * from JSON. The constexpr records map members to keys, while the two tagged unions get
 * hand-written readers that check and tidy the result by kind. A re-shoot plan is derived wholly
 * from a recipe and a source model, so a fallback changes the recipe first and then builds the
 * plan again instead of patching it.
 */
#include "project/checkpoints/execution_plan.h"

#include "project/reshoot/reshoot.h"

#include <fmt/format.h>

#include "core/records/record.h"

namespace tz::project {

namespace {

using json::defaulted;
using json::field;
using json::omitted;

// The enumerator's value is the index, so this table, the enum and the list in reconstruction_kind
// must keep one order.
std::string_view reconstruction_text(ReconstructionPlan::Kind k) {
  static constexpr std::string_view kNames[] = {"full", "incremental", "imported"};
  return kNames[static_cast<size_t>(k)];
}
// The position of the matched text becomes the enumerator: "incremental" is at 1, which is
// Kind::Incremental.
Result<ReconstructionPlan::Kind> reconstruction_kind(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"full", "incremental", "imported"}));
  return static_cast<ReconstructionPlan::Kind>(i);
}
// Two-way choice: a kind added later would be written as "gaussianSnapshot" until this is
// extended.
std::string_view seed_text(TrainingSeed::Kind k) {
  return k == TrainingSeed::Kind::SparsePoints ? "sparsePoints" : "gaussianSnapshot";
}
Result<TrainingSeed::Kind> seed_kind(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"sparsePoints", "gaussianSnapshot"}));
  return static_cast<TrainingSeed::Kind>(i);
}
std::string_view match_text(MatchPlan m) {
  static constexpr std::string_view kNames[] = {"normal", "reshootCrossSource", "imported"};
  return kNames[static_cast<size_t>(m)];
}
// Shares its order with match_text and the enum; "reshootCrossSource" is at 1 in each of them.
Result<MatchPlan> match_plan(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"normal", "reshootCrossSource", "imported"}));
  return static_cast<MatchPlan>(i);
}

constexpr auto kSnapshotModel = json::record<SnapshotModel>(
    "SnapshotModel", json::skip_unknown, field("relativePath", &SnapshotModel::relativePath),
    field("sha256", &SnapshotModel::sha256),
    field("coordinateFrameId", &SnapshotModel::coordinateFrameId),
    field("hasErp", &SnapshotModel::hasErp, defaulted),
    field("fixedImages", &SnapshotModel::fixedImages, defaulted),
    field("fixedCameras", &SnapshotModel::fixedCameras, defaulted));

// The unions are read as one record of the tag and every variant's keys; the tag then decides
// which keys must be present.
constexpr auto kReconstruction = json::record<ReconstructionPlan>(
    "ReconstructionPlan", json::skip_unknown,
    field("kind", &ReconstructionPlan::kind, json::required,
          json::text_codec<ReconstructionPlan::Kind>(&reconstruction_text, &reconstruction_kind)),
    field("seed_model", &ReconstructionPlan::seed_model, omitted),
    field("model", &ReconstructionPlan::model, omitted));

// These keys are in snake_case, unlike the camelCase of the plan around them; renaming one would
// break the reading of saved plans.
constexpr auto kSeed = json::record<TrainingSeed>(
    "TrainingSeed", json::skip_unknown,
    field("kind", &TrainingSeed::kind, json::required,
          json::text_codec<TrainingSeed::Kind>(&seed_text, &seed_kind)),
    field("relative_path", &TrainingSeed::relative_path, omitted),
    field("sha256", &TrainingSeed::sha256, omitted),
    field("coordinate_frame_id", &TrainingSeed::coordinate_frame_id, omitted));

constexpr auto kBridge = json::record<BridgePolicy>(
    "BridgePolicy", json::skip_unknown, field("enabled", &BridgePolicy::enabled),
    field("newVideoSourcesOnly", &BridgePolicy::newVideoSourcesOnly),
    field("maxJointRounds", &BridgePolicy::maxJointRounds));

constexpr auto kSuccess = json::record<SuccessPolicy>(
    "SuccessPolicy", json::skip_unknown,
    field("requireAnyNewSource", &SuccessPolicy::requireAnyNewSource),
    field("allowPartialNewSources", &SuccessPolicy::allowPartialNewSources));

constexpr auto kFallback = json::record<FallbackPolicy>(
    "FallbackPolicy", json::skip_unknown,
    field("allowAlgorithmFallback", &FallbackPolicy::allowAlgorithmFallback),
    field("reconstructionFallbacksUsed", &FallbackPolicy::reconstructionFallbacksUsed),
    field("trainingFallbacksUsed", &FallbackPolicy::trainingFallbacksUsed));

constexpr auto kPlan = json::record<ExecutionPlan>(
    "ExecutionPlan", json::skip_unknown, field("version", &ExecutionPlan::version),
    field("sourceHasErp", &ExecutionPlan::sourceHasErp, defaulted),
    field("sourceModel", &ExecutionPlan::sourceModel, omitted),
    field("reconstruction", &ExecutionPlan::reconstruction),
    field("trainingSeed", &ExecutionPlan::trainingSeed),
    field("matching", &ExecutionPlan::matching, json::required,
          json::text_codec<MatchPlan>(&match_text, &match_plan)),
    field("bridge", &ExecutionPlan::bridge), field("success", &ExecutionPlan::success),
    field("fallback", &ExecutionPlan::fallback));

// A missing key has no position of its own, so the error points at the object that should hold it.
Error missing_variant_key(std::string_view key, const json::Value& v) {
  return json::error_at(fmt::format("missing field `{}`", key), v.pos);
}

}  // namespace

// ReconstructionPlan and TrainingSeed are not in this list because their readers, below, must
// check keys against the tag.
TZ_JSON_RECORD(SnapshotModel, kSnapshotModel)
TZ_JSON_RECORD(BridgePolicy, kBridge)
TZ_JSON_RECORD(SuccessPolicy, kSuccess)
TZ_JSON_RECORD(FallbackPolicy, kFallback)
TZ_JSON_RECORD(ExecutionPlan, kPlan)

json::Value ReconstructionPlan::to_json() const {
  return kReconstruction.write(*this);
}
// The record accepts an object without either model, so presence is checked here once the kind is
// known.
Result<ReconstructionPlan> ReconstructionPlan::from_json(const json::Value& v) {
  TZ_TRY(p, kReconstruction.read(v));
  // Only the chosen variant's keys belong to the value.
  if (p.kind == Kind::Incremental && !p.seed_model)
    return std::unexpected(missing_variant_key("seed_model", v));
  if (p.kind == Kind::Imported && !p.model) return std::unexpected(missing_variant_key("model", v));
  // A stray key of another variant is dropped, so that equality and rewriting see the chosen
  // variant alone: a "full" plan read with a "seed_model" equals ReconstructionPlan::full().
  if (p.kind != Kind::Incremental) p.seed_model.reset();
  if (p.kind != Kind::Imported) p.model.reset();
  return p;
}

json::Value TrainingSeed::to_json() const {
  return kSeed.write(*this);
}
Result<TrainingSeed> TrainingSeed::from_json(const json::Value& v) {
  TZ_TRY(s, kSeed.read(v));
  // A cold start carries no data, so a fresh value is returned and any snapshot keys that were
  // read are discarded.
  if (s.kind == Kind::SparsePoints) return TrainingSeed{};
  // The pairs point into s, so nothing is copied; the first absent key in this order is the one
  // reported.
  for (auto [key, member] :
       {std::pair{"relative_path", &s.relative_path}, std::pair{"sha256", &s.sha256},
        std::pair{"coordinate_frame_id", &s.coordinate_frame_id}})
    if (!*member) return std::unexpected(missing_variant_key(key, v));
  return s;
}

// Only the bridge differs from the member defaults: enabled, not limited to new video sources, one
// joint round. The rest stays a full reconstruction, sparse points and normal matching.
ExecutionPlan ExecutionPlan::ordinary() {
  ExecutionPlan p;
  p.bridge = {true, false, 1};
  return p;
}

// The model is stored twice, as source and as reconstruction input, so it is copied first and
// moved last. The bridge stays disabled, with 0 rounds.
ExecutionPlan ExecutionPlan::imported(SnapshotModel model) {
  ExecutionPlan p;
  p.sourceHasErp = model.hasErp;
  p.sourceModel = model;
  p.reconstruction = ReconstructionPlan::imported(std::move(model));
  p.matching = MatchPlan::Imported;
  return p;
}

// Reads recipe.actual, the modes now in force, so the same call serves both the first plan and the
// one rebuilt after a fallback.
ExecutionPlan ExecutionPlan::reshoot(const ReshootRecipe& recipe, SnapshotModel source_model) {
  ExecutionPlan p;
  p.sourceHasErp = source_model.hasErp;
  p.reconstruction = recipe.actual.reconstruction == ReconstructionMode::Full
                         ? ReconstructionPlan::full()
                         : ReconstructionPlan::incremental(source_model);
  // Moved only after hasErp and the incremental seed have been taken from it. It is kept for a
  // full reconstruction too, because a later fallback needs it.
  p.sourceModel = std::move(source_model);
  // A cold start leaves the default sparse-points seed. The value_or calls below keep the hash and
  // frame keys present, which TrainingSeed::from_json demands of a Gaussian snapshot.
  if (recipe.actual.training == TrainingMode::Warm) {
    p.trainingSeed.kind = TrainingSeed::Kind::GaussianSnapshot;
    p.trainingSeed.relative_path = "reshoot-snapshot-v3/training/init-source.ply";
    p.trainingSeed.sha256 = recipe.init_sha256.value_or("");
    p.trainingSeed.coordinate_frame_id = recipe.init_georeference.value_or("source-colmap");
  }
  p.matching = MatchPlan::ReshootCrossSource;
  p.bridge = {true, true, 1};
  p.success = {true, true};
  // The counters are copied from the recipe, so plan and recipe agree on which fallbacks have been
  // spent.
  p.fallback = {recipe.options.allow_fallback, recipe.reconstruction_fallbacks,
                recipe.training_fallbacks};
  return p;
}

bool apply_execution_plan_fallback(std::optional<ExecutionPlan>& plan,
                                   std::optional<ReshootRecipe>& recipe, FallbackKind kind) {
  if (!plan || !plan->fallback.allowAlgorithmFallback || !recipe) return false;
  // All changes go to a copy, so a refusal further down leaves the caller's recipe and plan as
  // they were.
  ReshootRecipe changed = *recipe;
  if (!changed.options.allow_fallback) return false;
  if (kind == FallbackKind::Reconstruction) {
    // From incremental and warm with counters 0 and 0, this gives full and cold with 1 and 0,
    // after which a training fallback is refused because the start is already cold. In the other
    // order both can be granted: a training fallback gives incremental and cold with 0 and 1, then
    // this one gives full and cold with 1 and 1.
    if (changed.reconstruction_fallbacks != 0 ||
        changed.actual.reconstruction == ReconstructionMode::Full)
      return false;
    changed.reconstruction_fallbacks = 1;
    changed.actual = {ReconstructionMode::Full, TrainingMode::Cold};
  } else {
    if (changed.training_fallbacks != 0 || changed.actual.training == TrainingMode::Cold)
      return false;
    changed.training_fallbacks = 1;
    changed.actual.training = TrainingMode::Cold;
  }
  if (!plan->sourceModel) return false;
  // Built before changed is moved away, and from a copy of the source model, since the old plan
  // still owns it until the assignment below.
  ExecutionPlan rebuilt = ExecutionPlan::reshoot(changed, *plan->sourceModel);
  recipe = std::move(changed);
  plan = std::move(rebuilt);
  return true;
}

}  // namespace tz::project
