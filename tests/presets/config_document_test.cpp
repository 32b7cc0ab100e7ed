/*
 * Checks the compiled-in pipeline configuration document and the code that reads, validates and
 * writes it. The usual path is to parse the embedded text to a JSON tree, change a part, turn the
 * tree back into text and pass it to parse_and_validate, so a change meets the reader first and
 * the validator after it. Reader errors carry a position and validator errors do not, which is why
 * the two tables of error texts compare them differently. The tests share no changed state, as
 * each edits its own tree.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets/config.h"
#include "presets/config_scope.h"

namespace tz::presets {
namespace {

json::Value embedded_value() {
  auto v = json::parse(embedded_pipeline_config_text());
  EXPECT_TRUE(v) << v.error().display();
  return *v;
}

// The member at a path of object keys.
json::Value& at(json::Value& root, std::initializer_list<std::string_view> path) {
  json::Value* v = &root;
  for (auto key : path) {
    v = v->find(key);
    // A missing key ends the test with its name instead of a null pointer. The reference returned
    // below points into the tree, so assigning to it edits the document.
    if (!v) throw std::runtime_error("no member " + std::string(key));
  }
  return *v;
}

// An empty string stands for a document that passes, which lets one table column hold both
// outcomes. The tree goes through text again, so the reader is tested along with the rules.
std::string validate_text(const json::Value& doc) {
  auto r = parse_and_validate(doc.pretty());
  return r ? std::string() : r.error();
}

void strip_comments(json::Value& v, bool to_null) {
  for (auto& item : v.items()) strip_comments(item, to_null);
  if (v.is_object()) {
    // The object's own comment goes before its members are walked, since erasing it inside the
    // loop below would change the list being walked.
    if (v.find("_comment")) {
      if (to_null)
        v.set("_comment", json::Value());
      else
        v.erase("_comment");
    }
    for (auto& m : v.members()) strip_comments(m.value, to_null);
  }
}

TEST(CompiledInDocument, PassesWithItsValues) {
  auto c = parse_and_validate(embedded_pipeline_config_text());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(embedded_pipeline_config_text().back(), '\n');
  EXPECT_EQ(c->shared.minimum_selected_frames, 30u);
  EXPECT_EQ(c->shared.bridge_trigger_ratio, 0.8);
  EXPECT_EQ(c->caspar.minimum_verified_matches, 2000000u);
  EXPECT_EQ(c->high_vram.large_minimum_mib, 12288u);
  EXPECT_EQ(c->qualities.high.automatic_optimization_on.initial_brush_profile,
            BrushTrainingProfile::HighLow);
  EXPECT_EQ(c->brush_profiles.high_large.working_max_long_edge, ResolutionValue::source_edge());
  ASSERT_TRUE(c->brush_profiles.high_emergency.densification);
  // The threshold is kept in single precision, so the f suffix matters: 0.0023f widened to double
  // differs from 0.0023.
  EXPECT_EQ(c->brush_profiles.high_emergency.densification->growth_grad_threshold, 0.0023f);
  ASSERT_TRUE(c->comment);
  EXPECT_EQ(c->comment->zh_cn,
            "Quintavor 自动优化运行参数。保持 schemaVersion 为 1；修改后需重启应用。");
  EXPECT_EQ(c->qualities.fast.automatic_optimization_off.comment->en.substr(0, 17),
            "Optimization off:");
  // The panorama block equals the built-in recipes used when a document leaves it out.
  EXPECT_EQ(c->panorama_training, PanoramaTrainingConfig::built_in());

  // Fallback chains: highLarge -> highStandard -> highLow -> highEmergency, then none.
  std::vector<BrushTrainingProfile> chain{BrushTrainingProfile::HighLarge};
  while (auto next = c->brush_profiles.get(chain.back())->oom_fallback) chain.push_back(*next);
  // The walk above ends at the first profile without a fallback. It cannot run forever, because
  // parse_and_validate refuses a chain with a cycle.
  EXPECT_EQ(chain, (std::vector<BrushTrainingProfile>{
                       BrushTrainingProfile::HighLarge, BrushTrainingProfile::HighStandard,
                       BrushTrainingProfile::HighLow, BrushTrainingProfile::HighEmergency}));
  EXPECT_FALSE(c->brush_profiles.fast.oom_fallback);
  EXPECT_FALSE(c->brush_profiles.balanced.oom_fallback);
  // Legacy has no entry, so the pointer from get must be tested before use wherever the profile
  // may be Legacy.
  EXPECT_EQ(c->brush_profiles.get(BrushTrainingProfile::Legacy), nullptr);
}

TEST(CompiledInDocument, PassesWithoutCommentsAndWithoutPanorama) {
  // A comment left out and a comment set to null must both read as an empty optional.
  for (bool to_null : {false, true}) {
    json::Value doc = embedded_value();
    strip_comments(doc, to_null);
    auto c = parse_and_validate(doc.dump());
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->comment);
    EXPECT_FALSE(c->brush_profiles.high_low.comment);
  }
  json::Value doc = embedded_value();
  doc.erase("panoramaTraining");
  auto c = parse_and_validate(doc.dump());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->panorama_training, PanoramaTrainingConfig::built_in());
}

// One row per check of the validator, in its order, plus the edge values that pass.
TEST(ParseAndValidate, EachRuleHasItsText) {
  // The last key of path names the member to replace; the keys before it lead to the object that
  // holds it.
  struct Case {
    std::vector<std::string_view> path;
    json::Value value;
    const char* error;  // "" when the document passes
  };
  // Pairs of rows mark the limits. For balanced, an initialFps of 12.0 passes and 12.5 does not,
  // so its rescueMaxFps is at least 12 and below 12.5; for the fast profile a growthStopIter of
  // 8000 passes and 8001 does not. -0.0 passes as a ratio because it compares equal to 0. In the
  // first cycle row highEmergency points back to highLow: from high-low the chain goes to
  // high-emergency and then to high-low again, which is the name in the message.
  const std::vector<Case> cases = {
      {{"panoramaTraining", "recipeVersion"}, 2u, "unsupported panoramaTraining.recipeVersion"},
      {{"schemaVersion"}, 2u, "unsupported schemaVersion 2; expected 1"},
      {{"shared", "minimumSelectedFrames"},
       0u,
       "shared.minimumSelectedFrames must be greater than zero"},
      {{"shared", "bridgeTriggerRatio"},
       1.5,
       "shared.bridgeTriggerRatio must be finite and between 0 and 1"},
      {{"shared", "bridgeTriggerRatio"}, 0.0, ""},
      {{"shared", "bridgeTriggerRatio"}, -0.0, ""},
      {{"shared", "goodRegistrationRatio"},
       -0.1,
       "shared.goodRegistrationRatio must be finite and between 0 and 1"},
      {{"shared", "brushRefineEvery"}, 0u, "shared.brushRefineEvery must be greater than zero"},
      {{"caspar", "minimumVerifiedMatches"}, 0u, "Caspar thresholds must be greater than zero"},
      {{"highVram", "largeMinimumMiB"},
       8192u,
       "highVram.largeMinimumMiB must be greater than standardMinimumMiB > 0"},
      {{"highVram", "standardMinimumMiB"},
       0u,
       "highVram.largeMinimumMiB must be greater than standardMinimumMiB > 0"},
      {{"qualities", "fast", "automaticOptimizationOff", "frameRetentionRatio"},
       1.0000001,
       "qualities.fast.automaticOptimizationOff.frameRetentionRatio must be finite and between 0 "
       "and 1"},
      {{"qualities", "fast", "automaticOptimizationOff", "frameRetentionRatio"}, 0.0, ""},
      {{"qualities", "balanced", "automaticOptimizationOff", "sfmMaxFeatures"},
       0u,
       "qualities.balanced.automaticOptimizationOff numeric limits must be greater than zero"},
      {{"qualities", "high", "automaticOptimizationOff", "brush", "maxResolution"},
       0u,
       "qualities.high.automaticOptimizationOff numeric limits must be greater than zero"},
      {{"qualities", "high", "automaticOptimizationOff", "brush", "densification",
        "growthSelectFraction"},
       1.5,
       "qualities.high.automaticOptimizationOff.brush.densification contains an invalid "
       "threshold, fraction, or stop iteration"},
      {{"qualities", "fast", "automaticOptimizationOn", "initialFps"},
       0.0,
       "qualities.fast.automaticOptimizationOn requires 0 < initialFps <= rescueMaxFps and "
       "sfmMaxFeatures > 0"},
      {{"qualities", "balanced", "automaticOptimizationOn", "initialFps"},
       12.5,
       "qualities.balanced.automaticOptimizationOn requires 0 < initialFps <= rescueMaxFps and "
       "sfmMaxFeatures > 0"},
      {{"qualities", "balanced", "automaticOptimizationOn", "initialFps"}, 12.0, ""},
      {{"qualities", "fast", "automaticOptimizationOn", "initialBrushProfile"},
       "legacy",
       "qualities.fast.automaticOptimizationOn.initialBrushProfile cannot be legacy"},
      {{"brushProfiles", "fast", "maxSplats"},
       0u,
       "brushProfiles.fast image, iteration, and optional maxSplats limits must be greater than "
       "zero"},
      {{"brushProfiles", "fast", "workingMaxLongEdge"},
       0u,
       "brushProfiles.fast.workingMaxLongEdge must be greater than zero"},
      {{"brushProfiles", "highStandard", "maxResolution"},
       0u,
       "brushProfiles.high-standard.maxResolution must be greater than zero"},
      {{"brushProfiles", "balanced", "densification", "growthGradThreshold"},
       0.0,
       "brushProfiles.balanced.densification contains an invalid threshold, fraction, or stop "
       "iteration"},
      {{"brushProfiles", "fast", "densification", "growthStopIter"},
       8001u,
       "brushProfiles.fast.densification.growthStopIter must not exceed totalSteps"},
      {{"brushProfiles", "fast", "densification", "growthStopIter"}, 8000u, ""},
      {{"brushProfiles", "fast", "oomFallback"},
       "highLow",
       "brushProfiles.fast.oomFallback must be null because OOM retry is High-only"},
      {{"brushProfiles", "highLow", "oomFallback"},
       "balanced",
       "brushProfiles.high-low.oomFallback must target a High profile"},
      {{"brushProfiles", "highStandard", "oomFallback"},
       "legacy",
       "brushProfiles.high-standard.oomFallback must target a High profile"},
      {{"brushProfiles", "highEmergency", "oomFallback"},
       "highLow",
       "brushProfiles OOM fallback chain contains a cycle at high-low"},
      {{"brushProfiles", "highLarge", "oomFallback"},
       "highLarge",
       "brushProfiles OOM fallback chain contains a cycle at high-large"},
      {{"brushProfiles", "highLow", "maxSplats"},
       json::Value(),
       "brushProfiles.high-low must define maxSplats and densification"},
      {{"brushProfiles", "highEmergency", "densification"},
       json::Value(),
       "brushProfiles.high-emergency must define maxSplats and densification"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each row keeps the changes apart; an invalid value left from an earlier row
    // could hide the error of a later one.
    json::Value doc = embedded_value();
    json::Value* parent = &doc;
    // Stops one key short, so parent ends at the object that holds the member: {"shared",
    // "bridgeTriggerRatio"} takes one step to shared, {"schemaVersion"} takes none and stays at
    // the document.
    for (size_t i = 0; i + 1 < c.path.size(); ++i) parent = parent->find(c.path[i]);
    ASSERT_NE(parent, nullptr);
    parent->set(c.path.back(), c.value);
    EXPECT_EQ(validate_text(doc), c.error) << c.path.back() << " = " << c.value.dump();
  }
}

TEST(ParseAndValidate, FirstFailureWinsAndFixedStopMayPassTheEnd) {
  json::Value doc = embedded_value();
  at(doc, {"schemaVersion"}) = json::Value(3u);
  at(doc, {"shared", "brushRefineEvery"}) = json::Value(0u);
  EXPECT_EQ(validate_text(doc), "unsupported schemaVersion 3; expected 1");
  // The two earlier errors are still in place, so the next text shows that the panorama block is
  // checked even before schemaVersion, which in turn came before shared.
  at(doc, {"panoramaTraining", "high", "refineEvery"}) = json::Value(0u);
  EXPECT_EQ(validate_text(doc), "invalid panoramaTraining.high budget or schedule");

  // The fixed fast block trains 8000 steps with a growth stop of 15000: accepted.
  json::Value ok = embedded_value();
  // Makes sure the document still holds the value this case depends on. The limit that refuses
  // 8001 in brushProfiles.fast does not apply to this fixed block.
  EXPECT_EQ(at(ok, {"qualities", "fast", "automaticOptimizationOff", "brush", "densification",
                    "growthStopIter"})
                .as_uint(),
            15000u);
  EXPECT_EQ(validate_text(ok), "");
  // The fast profile without maxSplats and densification passes.
  at(ok, {"brushProfiles", "fast", "maxSplats"}) = json::Value();
  // One member is null and the other erased, so both ways of leaving a value out are covered. High
  // profiles are stricter: the table above has high-low and high-emergency refused when one of the
  // two is null.
  at(ok, {"brushProfiles", "fast"}).erase("densification");
  EXPECT_EQ(validate_text(ok), "");
}

// Reading errors: the reader's texts, with the position of the failure appended.
TEST(ConfigReader, ErrorTexts) {
  // Here path stops at the parent and key is separate, so a row can also add an unknown key or
  // remove a required one. raw is JSON text because the form of a number matters: 1.0 is refused
  // for a u32 although its value is whole.
  struct Case {
    std::vector<std::string_view> path;  // parent of the member to change
    std::string_view key;
    const char* raw;  // JSON text of the new value; nullptr: erase the key
    const char* prefix;
  };
  // incrementalSfmMaxImageSize is another name for sfmMaxImageSize, so adding it beside the
  // original counts as a duplicate, not as an unknown field. 18446744073709551616 is one more than
  // the largest u64 and is read as a floating point number. A record may also be an array of its
  // members in order: three elements give "invalid length 3", the place of the first missing
  // member, while an empty array gives 1, since the comment at place 0 may be left out. A sixth
  // element is reported as trailing characters.
  const Case cases[] = {
      {{"shared"},
       "minimumSelectedFrame",
       "30",
       "unknown field `minimumSelectedFrame`, expected one of `_comment`, "
       "`minimumSelectedFrames`, `bridgeTriggerRatio`, `goodRegistrationRatio`, "
       "`brushRefineEvery` at line "},
      {{"qualities", "fast", "automaticOptimizationOff"},
       "sfmMaxImagesize",
       "1",
       "unknown field `sfmMaxImagesize`, expected one of `_comment`, `frameRetentionRatio`, "
       "`incrementalSfmMaxImageSize`, `sfmMaxImageSize`, `incrementalSfmMaxFeatures`, "
       "`sfmMaxFeatures`, `brush` at line "},
      {{"qualities", "fast", "automaticOptimizationOff"},
       "incrementalSfmMaxImageSize",
       "1",
       "duplicate field `sfmMaxImageSize` at line "},
      {{"shared", "_comment"}, "zh-CN", nullptr, "missing field `zh-CN` at line "},
      {{"qualities", "fast", "automaticOptimizationOn"},
       "allowTwoViewTracks",
       nullptr,
       "missing field `allowTwoViewTracks` at line "},
      {{}, "schemaVersion", "1.0", "invalid type: floating point `1.0`, expected u32 at line "},
      {{"shared"}, "minimumSelectedFrames", "-1", "invalid value: integer `-1`, expected u64"},
      {{"caspar"}, "minimumKeypoints", "18446744073709551616", "invalid type: floating point"},
      {{"qualities", "fast", "automaticOptimizationOn"},
       "loopDetection",
       "null",
       "invalid type: null, expected a boolean"},
      {{"qualities", "fast", "automaticOptimizationOn"},
       "initialBrushProfile",
       "null",
       "invalid type: null"},
      {{"qualities", "fast", "automaticOptimizationOn"},
       "initialBrushProfile",
       "\"high-low\"",
       "unknown variant `high-low`, expected one of `legacy`, `fast`, `balanced`, `highLow`, "
       "`highStandard`, `highLarge`, `highEmergency`"},
      {{"brushProfiles", "fast"},
       "workingMaxLongEdge",
       "\"Source\"",
       "data did not match any variant of untagged enum ResolutionValue at line "},
      {{"brushProfiles", "fast"},
       "workingMaxLongEdge",
       "1600.5",
       "data did not match any variant of untagged enum ResolutionValue"},
      {{"brushProfiles", "fast"},
       "maxResolution",
       "-1",
       "data did not match any variant of untagged enum ResolutionValue"},
      {{"brushProfiles", "fast"},
       "maxResolution",
       "null",
       "data did not match any variant of untagged enum ResolutionValue"},
      {{"panoramaTraining", "fast"}, "refineEvry", "200", "unknown field `refineEvry`"},
      {{},
       "shared",
       "[null, 30, 0.8]",
       "invalid length 3, expected struct SharedConfig with 5 elements at line "},
      {{}, "shared", "[]", "invalid length 1, expected struct SharedConfig with 5 elements"},
      {{}, "shared", "[null, 30, 0.8, 0.8, 200, 1]", "trailing characters at line "},
      {{}, "caspar", "\"x\"", "invalid type: string \"x\", expected struct CasparConfig"},
  };
  for (const auto& c : cases) {
    json::Value doc = embedded_value();
    json::Value* parent = &doc;
    for (auto k : c.path) parent = parent->find(k);
    ASSERT_NE(parent, nullptr) << c.key;
    if (c.raw) {
      auto v = json::parse(c.raw);
      ASSERT_TRUE(v) << c.raw;
      parent->set(c.key, *v);
    } else {
      parent->erase(c.key);
    }
    std::string err = validate_text(doc);
    // Only the start is compared. Prefixes that end in "at line " require a position to follow
    // without tying the test to numbers that move when the embedded document is edited.
    EXPECT_EQ(err.substr(0, std::string_view(c.prefix).size()), c.prefix) << err;
  }
}

TEST(ConfigReader, AlternativeFormsAndDefaults) {
  // Alternative key names, a missing loopDetection, "source" in object form, an unknown key in a
  // densification object, positional records and white space around the document.
  json::Value doc = embedded_value();
  // off refers into doc, so the edits below change the document itself. Each original name is
  // erased before its alternative is set; with both present the reader reports a duplicate field.
  json::Value& off = at(doc, {"qualities", "fast", "automaticOptimizationOff"});
  off.erase("sfmMaxImageSize");
  off.set("incrementalSfmMaxImageSize", 1111u);
  off.erase("sfmMaxFeatures");
  off.set("incrementalSfmMaxFeatures", 2222u);
  // A missing loopDetection reads as true, while an explicit null is an error in ErrorTexts.
  at(doc, {"qualities", "high", "automaticOptimizationOn"}).erase("loopDetection");
  auto source_obj = json::parse(R"({"source": null})");
  at(doc, {"brushProfiles", "highLarge"}).set("maxResolution", *source_obj);
  // Densification accepts unknown keys, unlike shared or the panorama presets, where a misspelled
  // key is an error.
  at(doc, {"brushProfiles", "fast", "densification"}).set("futureKnob", 3u);
  // The places are the comment, minimumSelectedFrames, bridgeTriggerRatio, goodRegistrationRatio
  // and brushRefineEvery. The two ratios differ, so reading them in the wrong order would fail the
  // check for 0.75.
  auto shared = json::parse("[null, 31, 0.8, 0.75, 200]");
  doc.set("shared", *shared);
  auto text = " \t\r\n" + doc.pretty() + " \n\r\t ";
  auto c = parse_and_validate(text);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->qualities.fast.automatic_optimization_off.sfm_max_image_size, 1111u);
  EXPECT_EQ(c->qualities.fast.automatic_optimization_off.sfm_max_features, 2222u);
  EXPECT_TRUE(c->qualities.high.automatic_optimization_on.loop_detection);
  EXPECT_TRUE(c->brush_profiles.high_large.max_resolution.source);
  EXPECT_EQ(c->shared.minimum_selected_frames, 31u);
  EXPECT_EQ(c->shared.good_registration_ratio, 0.75);

  // A top-level array of seven values reads with the built-in panorama presets.
  json::Value full = embedded_value();
  // An array carries no names, so the keys below must be listed in the order the reader expects.
  // panoramaTraining comes last in that order, which is why the array can stop before it.
  json::Value arr = json::Value::array();
  for (auto key :
       {"_comment", "schemaVersion", "shared", "caspar", "highVram", "qualities", "brushProfiles"})
    arr.push_back(*full.find(key));
  auto from_array = parse_and_validate(arr.dump());
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->panorama_training, PanoramaTrainingConfig::built_in());
  EXPECT_EQ(from_array->brush_profiles, parse_and_validate(full.dump())->brush_profiles);
}

TEST(ConfigReader, TextAroundTheDocument) {
  const std::string text(embedded_pipeline_config_text());
  auto trailing = parse_and_validate(text + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().substr(0, 19), "trailing characters");
  auto bom = parse_and_validate("\xEF\xBB\xBF" + text);
  EXPECT_FALSE(bom);
  // The byte 0xFF never occurs in UTF-8. It is joined in from an ordinary literal, since a raw
  // string literal would keep the escape as four characters.
  auto bad_utf8 = PipelineOptimizationConfig::from_bytes(R"({"_comment": {"zh-CN": ")" +
                                                         std::string("\xFF") + R"(", "en": ""}})");
  EXPECT_FALSE(bad_utf8);
}

TEST(ConfigWriter, RoundTripAndThreeForms) {
  auto c = parse_and_validate(embedded_pipeline_config_text());
  ASSERT_TRUE(c);
  // Pretty text reads back to the same value, comments included; Chinese is not escaped.
  const std::string pretty = c->to_pretty();
  auto back = PipelineOptimizationConfig::from_bytes(pretty);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *c);
  EXPECT_NE(pretty.find("\"zh-CN\": \"Quintavor 自动优化运行参数"), std::string::npos);
  EXPECT_EQ(pretty.substr(0, 16), "{\n  \"_comment\": ");
  EXPECT_NE(pretty.find("\"initialFps\": 6.0"), std::string::npos);
  EXPECT_NE(pretty.find("\"growthGradThreshold\": 0.0025"), std::string::npos);
  EXPECT_NE(pretty.find("\"workingMaxLongEdge\": \"source\""), std::string::npos);
  EXPECT_NE(pretty.find("\"oomFallback\": null"), std::string::npos);
  // The alternative names are for reading only; the writer uses sfmMaxImageSize and
  // sfmMaxFeatures.
  EXPECT_EQ(pretty.find("incremental"), std::string::npos);

  // Compact form: declared order, no blanks.
  const std::string compact = c->to_compact();
  EXPECT_EQ(compact.find("\n"), std::string::npos);
  EXPECT_NE(compact.find("\"minimumSelectedFrames\":30,\"bridgeTriggerRatio\":0.8,"),
            std::string::npos);
  EXPECT_LT(compact.find("\"schemaVersion\""), compact.find("\"shared\""));
  EXPECT_LT(compact.find("\"brushProfiles\""), compact.find("\"panoramaTraining\""));

  // Value tree: sorted keys and widened floats.
  const std::string tree = c->to_value_tree().dump_sorted();
  // Collects where each top-level key starts. A key followed by an object is looked for first;
  // schemaVersion holds a number, so its search falls back to the name and colon alone. Rising
  // positions prove the order, in which the underscore of _comment sorts before lower-case
  // letters.
  std::vector<size_t> order;
  for (auto key : {"\"_comment\"", "\"brushProfiles\"", "\"caspar\"", "\"highVram\"",
                   "\"panoramaTraining\"", "\"qualities\"", "\"schemaVersion\"", "\"shared\""})
    order.push_back(tree.find(std::string(key) + ":{") == std::string::npos
                        ? tree.find(std::string(key) + ":")
                        : tree.find(std::string(key) + ":{"));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_LT(tree.find("\"en\""), tree.find("\"zh-CN\""));
  // This is the float nearest to 0.0025 written with the digits of a double; the pretty text above
  // writes the same value as 0.0025.
  EXPECT_NE(tree.find("0.0024999999441206455"), std::string::npos);

  // Without comments every comment member is written as null.
  PipelineOptimizationConfig bare = *c;
  bare.comment.reset();
  bare.shared.comment.reset();
  const std::string bare_text = bare.to_json().dump();
  EXPECT_EQ(bare_text.substr(0, 15), "{\"_comment\":nul");
  EXPECT_NE(bare_text.find("\"shared\":{\"_comment\":null,"), std::string::npos);
}

TEST(ConfigReader, OptionalSnapshotMember) {
  auto c = parse_and_validate(embedded_pipeline_config_text());
  ASSERT_TRUE(c);
  // The outer result tells whether reading worked, the inner optional whether a snapshot was
  // there. A missing member, passed as a null pointer, and a null value both succeed without a
  // snapshot.
  auto absent = read_optional_snapshot(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  json::Value null_member;
  auto nulled = read_optional_snapshot(&null_member);
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(*nulled);
  json::Value record = json::Value::object();
  record.set("configuration", c->to_json());
  // Sends the snapshot through text, so the comparison at the end covers writing and reading.
  // parsed must stay alive while the pointer that find returns into it is in use.
  auto parsed = json::parse(record.pretty());
  ASSERT_TRUE(parsed);
  auto present = read_optional_snapshot(parsed->find("configuration"));
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, *c);
}

}  // namespace
}  // namespace tz::presets
