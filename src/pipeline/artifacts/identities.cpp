/*
 * Turns saved pipeline state into SHA-256 identities, so that two states can be compared by one
 * string. Values are placed in JSON arrays, dumped and hashed, and each policy version in use
 * wraps the result in another tagged hash. source_identity first runs
 * validate_collection_camera_policy, so contradictory state gives an error and no identity.
 * candidate_recipe_identity includes that source identity and adds the training settings. Array
 * positions, tags and the order of wrapping are all part of the result, and changing one makes
 * saved identities stop matching.
 */
#include "pipeline/artifacts/identities.h"

#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/records/record.h"

namespace tz::pipeline {

namespace {

Error plain(std::string_view text) {
  return Error::message(std::string(text));
}

std::string digest_of(const json::Value& form) {
  // The hash covers the dumped text, so a different element order or a null in place of a value
  // gives another identity.
  return crypto::sha256_hex(form.dump());
}

Result<std::string> bind_policy(std::string_view tag, std::string_view identity, uint32_t version) {
  return digest_of(json::Value::array({json::Value(tag), json::Value(identity), version}));
}

// The result points into state and must not outlive it. Null covers both a missing reshoot and a
// reshoot without a recipe.
const project::ReshootRecipe* reshoot_recipe(const project::PipelineStateFile& state) {
  if (!state.reshoot || !state.reshoot->recipe) return nullptr;
  return &*state.reshoot->recipe;
}

}  // namespace

Status validate_collection_camera_policy(const project::PipelineStateFile& state,
                                         const InputCheckpointView& inputs) {
  const auto checkpoint_version = inputs.ordinary_image_preparation_version;
  // Both values are optional: two absent versions agree, but a version on one side only is a
  // mismatch.
  if (state.ordinary_image_preparation_version != checkpoint_version)
    return fail(
        plain("Saved ordinary image preparation policy does not match the input checkpoint"));
  for (const SourceView& s : inputs.sources) {
    // A source without a version passes whatever its kind. One with a version must be a
    // perspective source without video, must not be "__source", and must carry the checkpoint's
    // version: a video source with version 1 is refused even when the checkpoint also says 1.
    if (!s.ordinary_image_preparation_version) continue;
    if (!checkpoint_version || s.id == "__source" || s.has_video || s.projection != "perspective" ||
        s.ordinary_image_preparation_version != checkpoint_version)
      return fail(plain("Saved source image preparation policy is inconsistent"));
  }
  if (checkpoint_version && *checkpoint_version != 1)
    return fail(plain("Unsupported saved ordinary image preparation version"));
  for (const SourceView& s : inputs.sources)
    if (s.ordinary_image_preparation_version && *s.ordinary_image_preparation_version != 1)
      return fail(plain("Unsupported saved ordinary image preparation version"));
  if (state.camera_grouping_policy_version != inputs.camera_grouping_policy_version)
    return fail(plain("Saved camera grouping policy does not match the input checkpoint"));
  if (const auto v = inputs.camera_grouping_policy_version; v && *v != 1 && *v != 2)
    return fail(plain("Unsupported saved camera grouping policy version"));
  return {};
}

Result<std::string> bind_camera_policy_identity(std::string_view identity,
                                                std::optional<uint32_t> version) {
  // Without a version the identity is returned unhashed, so state with no policy keeps the
  // identity it had before any binding.
  if (!version) return std::string(identity);
  if (*version == 1) return bind_policy("camera-grouping-policy-v1", identity, 1);
  if (*version == 2) return bind_policy("camera-grouping-policy-v2", identity, 2);
  return fail(plain("Unsupported saved camera grouping policy version"));
}

Result<std::string> bind_ordinary_preparation_identity(std::string_view identity,
                                                       std::optional<uint32_t> version) {
  if (!version) return std::string(identity);
  if (*version == 1) return bind_policy("ordinary-image-preparation-v1", identity, 1);
  return fail(plain("Unsupported saved ordinary image preparation version"));
}

Result<std::string> source_identity(const project::PipelineStateFile& state,
                                    const InputCheckpointView& inputs) {
  if (auto ok = validate_collection_camera_policy(state, inputs); !ok) return fail(ok.error());
  json::Value sources = json::Value::array();
  for (const SourceView& s : inputs.sources)
    sources.push_back(json::Value::array({json::Value(s.id), json::Value(s.identity)}));
  // Without a reshoot this keeps its default value but still fills the second place, so the array
  // has two elements either way.
  json::Value reshoot;
  if (state.reshoot)
    reshoot = json::Value::array({json::Value(state.reshoot->source_snapshot_complete),
                                  json::Value(state.reshoot->snapshot_v3_ready),
                                  json::Value(state.reshoot->snapshot_v3_identity)});
  std::string identity = digest_of(json::Value::array({std::move(sources), std::move(reshoot)}));
  // The camera policy is bound first and the image preparation second. Each hash takes in the one
  // before, so swapping them would change the result.
  auto camera = bind_camera_policy_identity(identity, inputs.camera_grouping_policy_version);
  if (!camera) return camera;
  auto bound =
      bind_ordinary_preparation_identity(*camera, inputs.ordinary_image_preparation_version);
  if (!bound) return bound;
  json::Value versions = json::Value::array();
  for (const SourceView& s : inputs.sources)
    if (s.ordinary_image_preparation_version)
      versions.push_back(
          json::Value::array({json::Value(s.id), *s.ordinary_image_preparation_version}));
  // The extra layer is added only when some source has its own version. With "a" at version 1 and
  // "b" without one, the list is [["a",1]]; with neither, the identity so far is returned.
  if (versions.items().empty()) return bound;
  return digest_of(json::Value::array(
      {json::Value("ordinary-source-preparation-v1"), json::Value(*bound), std::move(versions)}));
}

Result<std::string> candidate_recipe_identity(const project::PipelineStateFile& state) {
  std::optional<InputCheckpointView> inputs;
  std::optional<std::string> source;
  if (state.inputs) {
    // An unreadable checkpoint is an error, whereas a missing one is allowed and leaves its places
    // in the form empty.
    auto view = read_input_checkpoint(*state.inputs);
    if (!view) return fail(view.error());
    inputs = std::move(*view);
    auto id = source_identity(state, *inputs);
    if (!id) return id;
    source = std::move(*id);
  }
  const project::BrushTrainingCheckpoint& training = state.brush_training;
  json::Value reshoot;
  if (const project::ReshootRecipe* recipe = reshoot_recipe(state))
    reshoot = json::Value::array({recipe->actual.to_json(), json::encode(recipe->warm_parameters),
                                  json::encode(recipe->init_sha256),
                                  json::encode(recipe->init_georeference)});
  // Each value is known only by its position, so absent ones are still written as placeholders.
  // Leaving them out would shift later values and could make different recipes look alike.
  json::Value form = json::Value::array({
      json::Value("brush-candidate-recipe-v1"),
      json::Value(presets::to_json_string(state.preset)),
      json::encode(state.configuration),
      json::encode(state.generation_policy),
      json::encode(state.resolution_plan),
      inputs ? json::Value::array({inputs->request, inputs->execution_plan}) : json::Value(),
      json::Value(source),
      json::encode(training.resolved),
      json::encode(training.fine_splat_budget),
      json::Value(training.dataset_identity),
      inputs && inputs->init_sh_degree ? json::Value(*inputs->init_sh_degree) : json::Value(),
      std::move(reshoot),
  });
  std::string identity = digest_of(form);
  // The second layer is added only if one of these two is set; otherwise the first digest goes on
  // unchanged. legacy_initialization_sha256 alone does not add it.
  if (training.execution_options || training.legacy_dataset_identity) {
    // The alpha mode is read only to reject options it cannot be derived from; the options
    // themselves are what gets hashed.
    if (training.execution_options)
      if (auto mode = training.execution_options->alpha_mode(); !mode) return fail(mode.error());
    identity = digest_of(json::Value::array({
        json::Value("brush-candidate-recipe-v2"),
        json::Value(identity),
        json::encode(training.execution_options),
        json::Value(training.legacy_dataset_identity),
        json::Value(training.legacy_initialization_sha256),
    }));
  }
  // These versions come from the state, so they are bound even without an input checkpoint. With
  // one, source_identity has already made sure that both sides agree.
  auto camera = bind_camera_policy_identity(identity, state.camera_grouping_policy_version);
  if (!camera) return camera;
  return bind_ordinary_preparation_identity(*camera, state.ordinary_image_preparation_version);
}

uint8_t training_fallbacks(const project::PipelineStateFile& state) {
  const project::ReshootRecipe* recipe = reshoot_recipe(state);
  // Zero stands both for no recipe and for a recipe that recorded no fallbacks, so callers cannot
  // tell the two apart.
  return recipe ? recipe->training_fallbacks : 0;
}

}  // namespace tz::pipeline
