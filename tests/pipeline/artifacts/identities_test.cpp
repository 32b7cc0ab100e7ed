/*
 * Pins the identity strings of pipeline stages to exact SHA-256 digests, so a change to the hashed
 * JSON text shows up as a failing test. A small checkpoint is built as JSON, parsed into a view
 * and hashed together with the pipeline state; policy versions then wrap the digest in a further
 * hash. The tests also cover the refusals, where state and checkpoint disagree or name an
 * unsupported version.
 */
#include "pipeline/artifacts/identities.h"
#include "core/result_checks.h"

#include <gtest/gtest.h>

namespace tz::pipeline {
namespace {

// Digests below are sha256sum over the compact JSON text written beside them.
constexpr const char* kTwoSources =
    "1cfaec0d92eb7a0ecec0c3602c006741eccee92e796b1af515733644fcd8d7bc";

// Builds the checkpoint for two sources. An argument left out leaves its key absent instead of
// writing null, and source_version goes on "s1" alone, so a test can tell a version on one source
// from the version of the whole checkpoint.
json::Value checkpoint(std::optional<uint32_t> camera = {}, std::optional<uint32_t> ordinary = {},
                       std::optional<uint32_t> source_version = {}) {
  json::Value inputs = json::Value::object();
  json::Value sources = json::Value::array();
  for (auto [id, identity] : {std::pair{"s1", "id1"}, std::pair{"s2", "id2"}}) {
    json::Value s = json::Value::object();
    s.set("id", id);
    s.set("identity", identity);
    // The loop's id is a plain char pointer, so it is wrapped in a string_view to compare the text
    // and not the address.
    if (source_version && std::string_view(id) == "s1")
      s.set("ordinaryImagePreparationVersion", *source_version);
    sources.push_back(s);
  }
  inputs.set("sources", sources);
  if (camera) inputs.set("cameraGroupingPolicyVersion", *camera);
  if (ordinary) inputs.set("ordinaryImagePreparationVersion", *ordinary);
  return inputs;
}

// Joins the two steps under test: parse the checkpoint, then hash it with the state. A failure of
// the parse is returned as it is, so an expected error may come from either step.
Result<std::string> source_of(project::PipelineStateFile state, const json::Value& inputs) {
  TZ_TRY(view, read_input_checkpoint(inputs));
  return source_identity(state, view);
}

TEST(StageIdentities, PolicyBindingsAreByteExact) {
  // ["camera-grouping-policy-v1","abc",1], ["camera-grouping-policy-v2","abc",2],
  // ["ordinary-image-preparation-v1","abc",1]
  EXPECT_EQ(value_of(bind_camera_policy_identity("abc", 1)),
            "9d04a393d97280280e79bc7e03ab11ba3d0efb11e5a135af0652398c0c2059cf");
  EXPECT_EQ(value_of(bind_camera_policy_identity("abc", 2)),
            "7f346184a42e6f1f5ce2915e6a728f2eabb076acd50ca7d18307c0da8f98b87f");
  EXPECT_EQ(value_of(bind_ordinary_preparation_identity("abc", 1)),
            "83322132381f38e9a4d90a511277753e55adcf50f14bbbfe809860adf09b8f97");
  // Without a version the identity passes through unhashed: "abc" stays "abc". That keeps digests
  // without a policy free of a wrapper.
  EXPECT_EQ(value_of(bind_camera_policy_identity("abc", std::nullopt)), "abc");
  EXPECT_EQ(message_of(bind_camera_policy_identity("abc", 3)),
            "Unsupported saved camera grouping policy version");
  EXPECT_EQ(message_of(bind_ordinary_preparation_identity("abc", 2)),
            "Unsupported saved ordinary image preparation version");
}

TEST(StageIdentities, SourceIdentity) {
  project::PipelineStateFile state;
  // [[["s1","id1"],["s2","id2"]],null]
  EXPECT_EQ(value_of(source_of(state, checkpoint())), kTwoSources);

  // The sources are not sorted.
  json::Value swapped = checkpoint();
  // find gives access to the array inside the checkpoint, so the swap changes the value that is
  // hashed next.
  std::swap(swapped.find("sources")->items()[0], swapped.find("sources")->items()[1]);
  EXPECT_NE(value_of(source_of(state, swapped)), kTwoSources);

  // [[["s1","id1"],["s2","id2"]],[true,false,null]]
  project::PipelineStateFile reshoot = state;
  // Creating the reshoot record turns the trailing null of the first text into a three-element
  // list; the one flag set here is its leading true.
  reshoot.reshoot.emplace();
  reshoot.reshoot->source_snapshot_complete = true;
  EXPECT_EQ(value_of(source_of(reshoot, checkpoint())),
            "8157b935beea5ed149a64b8eb201fe17c2cdcc1236524564c5b466ffe48c3ba1");

  // ["camera-grouping-policy-v2",<two sources>,2]
  state.camera_grouping_policy_version = 2;
  // The version has to be given on both sides, in the state and in the checkpoint, because a
  // mismatch is refused.
  EXPECT_EQ(value_of(source_of(state, checkpoint(2))),
            "7b2df9b2dfe895e6c26bbc7f627bdf6bc913c8c8f5bcbd781f1f7993cdd6d289");

  // Preparation version 1 wraps once; a source carrying its own version wraps once more:
  // ["ordinary-source-preparation-v1",<bound>,[["s1",1]]]
  state.camera_grouping_policy_version.reset();
  // The camera version was reset first because the checkpoints that follow carry none. State and
  // checkpoint now agree on preparation version 1.
  state.ordinary_image_preparation_version = 1;
  EXPECT_EQ(value_of(source_of(state, checkpoint({}, 1))),
            "eadfa4f0231f83122782bfb0856e96c5ee47955d67cdaf907920f3fd28e990e6");
  // The third argument puts version 1 on "s1". Since "s2" has none, the list in the outer wrapper
  // holds the single pair ["s1",1].
  EXPECT_EQ(value_of(source_of(state, checkpoint({}, 1, 1))),
            "afb8629db43fa9aa00b16cf5c62c480cdfb6b15cdbc1613994406a0e0d353e26");
}

TEST(StageIdentities, PolicyCheckRefusals) {
  // Fields come in pairs, the state's version before the checkpoint's, followed by the version
  // carried by source "s1". Rows with equal pairs, such as 3 and 3, show that agreement is not
  // enough: the version must be supported too.
  struct Case {
    std::optional<uint32_t> state_camera, camera, state_ordinary, ordinary, source;
    const char* error;
  };
  const Case cases[] = {
      {3, 3, {}, {}, {}, "Unsupported saved camera grouping policy version"},
      {1, 2, {}, {}, {}, "Saved camera grouping policy does not match the input checkpoint"},
      {{},
       {},
       1,
       {},
       {},
       "Saved ordinary image preparation policy does not match the input "
       "checkpoint"},
      {{}, {}, {}, {}, 1, "Saved source image preparation policy is inconsistent"},
      {{}, {}, 2, 2, {}, "Unsupported saved ordinary image preparation version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    project::PipelineStateFile state;
    state.camera_grouping_policy_version = c.state_camera;
    state.ordinary_image_preparation_version = c.state_ordinary;
    auto r = source_of(state, checkpoint(c.camera, c.ordinary, c.source));
    // These two are ASSERTs because the following line dereferences the error text, which is
    // optional.
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().text());
    EXPECT_EQ(*r.error().text(), c.error);
  }
  // A video source may not carry a preparation version.
  project::PipelineStateFile state;
  state.ordinary_image_preparation_version = 1;
  json::Value inputs = checkpoint({}, 1, 1);
  // The same state and checkpoint without "video" give an identity in the SourceIdentity test, so
  // the added key is what causes the refusal.
  inputs.find("sources")->items()[0].set("video", json::Value::object());
  EXPECT_FALSE(source_of(state, inputs));
}

TEST(StageIdentities, CandidateRecipeIdentity) {
  project::PipelineStateFile state;
  // ["brush-candidate-recipe-v1","balanced",null,null,null,null,null,null,null,null,null,null]
  const std::string v1 = "3db55b7c1c30e2b5becfcbd254603bd66594fed03614e7b82fc606ec70ccd657";
  // A default state is the base case. The later parts of this test compare against v1, so its
  // digest must be right first.
  EXPECT_EQ(value_of(candidate_recipe_identity(state)), v1);

  // ["brush-candidate-recipe-v2",<v1>,{"version":1,"alpha":"masked"},null,null]
  state.brush_training.execution_options =
      project::BrushExecutionOptions{1, project::AlphaInterpretation::Masked};
  EXPECT_EQ(value_of(candidate_recipe_identity(state)),
            "1dd0b73e8ece939becdbffa88afce99d86d8e06071115c9dda3942ecd58efac4");
  // The options object stays in place and just its version moves from 1 to 2, which shows that an
  // unknown version is refused and not hashed.
  state.brush_training.execution_options->version = 2;
  EXPECT_EQ(message_of(candidate_recipe_identity(state)),
            "Unsupported saved Brush execution options");

  // Every saved input enters the identity.
  project::PipelineStateFile other;
  other.brush_training.dataset_identity = "dataset";
  EXPECT_NE(value_of(candidate_recipe_identity(other)), v1);
  other = {};
  other.inputs = checkpoint();
  const std::string with_inputs = value_of(candidate_recipe_identity(other));
  EXPECT_NE(with_inputs, v1);
  // The inputs are already part of the identity here, so the comparison is with with_inputs.
  // Against v1 the check would pass even if initShDegree were ignored.
  other.inputs->set("initShDegree", 3u);
  EXPECT_NE(value_of(candidate_recipe_identity(other)), with_inputs);
  other = {};
  other.camera_grouping_policy_version = 1;
  // The camera policy wraps the finished recipe digest, so the expected value is built from v1
  // with the binding function instead of a further literal.
  EXPECT_EQ(value_of(candidate_recipe_identity(other)),
            value_of(bind_camera_policy_identity(v1, 1)));
}

}  // namespace
}  // namespace tz::pipeline
