// Which untouched version-2 re-shoots may move onto the material-inputs road.
#include <gtest/gtest.h>

#include "pipeline/reshoot/v2_migration.h"

namespace tz::pipeline {
namespace {

// Bundles the two records the migration check takes, so that one spoil function can alter either
// of them.
struct Order {
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
};

// Builds a pair that the check accepts. Fields not set here keep their defaults, and the cases
// below each take one condition away.
Order candidate() {
  Order o;
  o.metadata.reshoot = project::ReshootProvenance{};
  o.state.reshoot = project::ReshootState{};
  project::ReshootRecipe recipe;
  recipe.normal_parameters_version = 1;
  o.state.reshoot->recipe = recipe;
  o.state.generation_policy = media::GenerationPolicy{};  // version 7
  return o;
}

TEST(ReshootMigration, OnlyUntouchedRecipesWithACurrentPolicyMove) {
  // The unspoiled pair must pass first; otherwise the refusals below would prove nothing about the
  // spoiled fields.
  EXPECT_TRUE(reshoot_v2_migration_candidate(candidate().metadata, candidate().state));
  struct Case {
    const char* what;
    void (*spoil)(Order&);
  } cases[] = {
      {"policy of version 3", [](Order& o) { o.state.generation_policy->version = 3; }},
      {"no policy", [](Order& o) { o.state.generation_policy.reset(); }},
      {"invalid policy", [](Order& o) { o.state.generation_policy->frame_sampling_ratio = -1; }},
      {"features done", [](Order& o) { o.state.features_complete = true; }},
      {"re-shoot stage done",
       [](Order& o) { o.state.reshoot->supplemental_frames_complete = true; }},
      {"already material", [](Order& o) { o.state.inputs = json::Value::object(); }},
      {"recipe version 1", [](Order& o) { o.state.reshoot->recipe->version = 1; }},
      {"no normal-parameters version",
       [](Order& o) { o.state.reshoot->recipe->normal_parameters_version.reset(); }},
      {"no re-shoot in project.json", [](Order& o) { o.metadata.reshoot.reset(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new pair, so a refusal comes from its own change and not from one
    // left by an earlier case.
    Order o = candidate();
    c.spoil(o);
    EXPECT_FALSE(reshoot_v2_migration_candidate(o.metadata, o.state)) << c.what;
  }
}

}  // namespace
}  // namespace tz::pipeline
