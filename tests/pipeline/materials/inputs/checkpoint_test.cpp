/*
 * Fixes the JSON form of input checkpoints and the answers derived from them. The JSON tests read
 * a text into a typed value, write it back and compare bytes, so key order, defaults and left-out
 * keys are all part of the contract. The later tests fill checkpoints by hand and ask for the
 * requested source, image names, adoption warnings and GPS participation. A source whose id is
 * "__source" plays a special part in these: it stands for the scene that already exists, and new
 * material is counted apart from it. The last test carries a checkpoint through the pipeline's
 * state file.
 */
#include "pipeline/materials/inputs/checkpoint.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "record_round_trip.h"

namespace tz::pipeline {
namespace {

// Already in the exact form the writer produces, nulls and defaults included, so the same text can
// be spliced into both inputs and expected outputs.
const std::string kRequest =
    R"({"mode":"materials","items":[{"id":"m","source":{"kind":"video","path":"/v.mp4"},)"
    R"("identity":"y","projection":"auto","imageMatchingStrategy":"exhaustive",)"
    R"("cameraRelation":null,"confirmedSmallImages":false,"confirmedImageOrder":false,)"
    R"("frameRemovalFps":null}]})";

// Also in written form: the round trip below must return it unchanged.
const std::string kSource =
    R"({"id":"m","identity":"y","cameraIds":[1],"cameraAssignment":null,"projection":"auto",)"
    R"("names":["a.jpg"],"originals":["/v.mp4"],"video":null,"imageSequence":null,)"
    R"("dimensions":[[1920,1080]],"frames":null,"panoramaRecords":[],"adopted":1,"bridgeFrames":[]})";

// Takes the version as text and places it as it stands. The two optional fields at the end are
// written as null, while other optional fields do not appear at all when unset.
std::string fresh_checkpoint(const std::string& version) {
  return R"({"version":)" + version + R"(,"request":)" + kRequest +
         R"(,"sources":[],"prepared":false,"bridgeUsed":false,"expandedMatching":false,)"
         R"("importedReconstruction":false,"reshootEligible":false,"unused":[],)"
         R"("referenceImage":null,"initShDegree":null})";
}

TEST(InputCheckpointJson, WritesDefaultsAndOmissionsAsDeclared) {
  const auto made = InputCheckpoint::make(value_of(GenerationInputs::from_text(kRequest)));
  EXPECT_EQ(*made.to_compact(), fresh_checkpoint("1"));
  EXPECT_EQ(*made.to_pretty(), made.to_json().pretty());

  // Adds the two optional keys at their places in the output: the grouping version right after
  // version, the focal records at the end. Being present but empty differs from being unset, so
  // the empty list is written.
  const std::string focal =
      R"({"version":1,"cameraGroupingPolicyVersion":9,"request":)" + kRequest +
      R"(,"sources":[],"prepared":false,"bridgeUsed":false,"expandedMatching":false,)"
      R"("importedReconstruction":false,"reshootEligible":false,"unused":[],)"
      R"("referenceImage":null,"initShDegree":null,"temporaryPngFocalRecords":[]})";
  // The rows cover a bare request filled up with defaults, keys in another order with unknown ones
  // dropped, optional parts that are null or empty and vanish on writing, the array form with the
  // request in fourth place, and optional keys that the writer moves into its own order.
  struct Case {
    std::string in, out;
  } checkpoints[] = {
      {R"({"version":7,"request":)" + kRequest + "}", fresh_checkpoint("7")},
      {R"({"request":)" + kRequest + R"(,"version":7,"unknown":{"a":[1]},"other":null})",
       fresh_checkpoint("7")},
      {R"({"version":1,"request":)" + kRequest +
           R"(,"executionPlan":null,"telemetry":null,"recoverySources":[],"sourceAdoption":[]})",
       fresh_checkpoint("1")},
      {"[1,null,null," + kRequest + "]", fresh_checkpoint("1")},
      {R"({"temporaryPngFocalRecords":[],"cameraGroupingPolicyVersion":9,"version":1,"request":)" +
           kRequest + "}",
       focal},
  };
  for (const auto& c : checkpoints)
    EXPECT_EQ(tz::testing::round_trip<InputCheckpoint>(c.in), c.out) << c.in;

  // The nine-element array stops early, and what follows takes its default: no dimensions, adopted
  // 0. In the last row workingDimensions is written because it was given; the other rows lack the
  // key instead of showing null.
  Case sources[] = {
      {kSource, kSource},
      {R"(["m","y",null,[1],null,"auto",["a.jpg"],["/v.mp4"],null])",
       R"({"id":"m","identity":"y","cameraIds":[1],"cameraAssignment":null,"projection":"auto",)"
       R"("names":["a.jpg"],"originals":["/v.mp4"],"video":null,"imageSequence":null,)"
       R"("dimensions":[],"frames":null,"panoramaRecords":[],"adopted":0,"bridgeFrames":[]})"},
      {R"({"id":"m","identity":"y","projection":"perspective","names":[],"originals":[],)"
       R"("workingDimensions":[640,360]})",
       R"({"id":"m","identity":"y","cameraIds":[],"cameraAssignment":null,)"
       R"("projection":"perspective","names":[],"originals":[],"video":null,)"
       R"("imageSequence":null,"dimensions":[],"workingDimensions":[640,360],"frames":null,)"
       R"("panoramaRecords":[],"adopted":0,"bridgeFrames":[]})"},
  };
  for (const auto& c : sources)
    EXPECT_EQ(tz::testing::round_trip<SourceCheckpoint>(c.in), c.out) << c.in;
}

TEST(InputCheckpointJson, Refusals) {
  const std::string request = R"("request":)" + kRequest;
  // A missing version or request is refused, and so is null for a list or a flag, even though
  // leaving either out gives its default. 4294967296 is 2^32, one more than 32 bits hold. An
  // unknown key inside the request is an error, unlike one beside it. The arrays either end before
  // the request or carry an extra last element.
  const std::string checkpoints[] = {
      R"({"version":1})",
      "{" + request + "}",
      R"({"version":1,)" + request + R"(,"sources":null})",
      R"({"version":1,)" + request + R"(,"prepared":null})",
      R"({"version":-1,)" + request + "}",
      R"({"version":4294967296,)" + request + "}",
      R"({"version":1,"version":1,)" + request + "}",
      R"({"version":1,"request":{"mode":"materials","items":[],"extra":1}})",
      "[1,null,null]",
      "[1,null,null," + kRequest +
          ",null,[],[],false,false,null,false,false,false,[],[],null,null,null,null,null,1]",
  };
  for (const auto& c : checkpoints) {
    auto r = InputCheckpoint::from_text(c);
    EXPECT_FALSE(r.has_value()) << c;
    // EXPECT does not end the loop body, so error() is read only when there is one.
    if (!r) {
      EXPECT_TRUE(r.error().is(Error::Kind::Json)) << c;
    }
  }
  // Dimensions must be pairs, neither one number nor three. The eight-element array fails although
  // the nine-element one above reads: its ninth place, null there, cannot be left out in array
  // form.
  const std::string sources[] = {
      R"({"id":"m","identity":"y","projection":"auto","names":[]})",
      R"({"id":"m","identity":"y","projection":"auto","names":[],"originals":[],"dimensions":[[1920,1080,1]]})",
      R"({"id":"m","identity":"y","projection":"auto","names":[],"originals":[],"dimensions":[[1920]]})",
      R"({"id":"m","identity":"y","projection":"auto","names":[],"originals":[],"adopted":-1})",
      R"({"id":"m","identity":"y","projection":"sphere","names":[],"originals":[]})",
      R"({"id":"m","identity":"y","projection":"auto","names":[],"originals":[],"cameraIds":null})",
      R"(["m","y",null,[1],null,"auto",["a.jpg"],["/v.mp4"]])",
  };
  for (const auto& c : sources) EXPECT_FALSE(json::from_text<SourceCheckpoint>(c).has_value()) << c;

  // A default json::Value reads as having no checkpoint, which is a success and not an error.
  EXPECT_FALSE(checkpoint_from_json(json::Value())->has_value());
}

TEST(InputCheckpointJson, ValueFormOfACopyReadBackEqualsTheOriginal) {
  auto c = InputCheckpoint::make(value_of(GenerationInputs::from_text(kRequest)));
  c.sources.push_back(value_of(json::from_text<SourceCheckpoint>(kSource)));
  c.sourceAdoption.push_back({"m", 10, 8, 7, true, std::nullopt});
  c.gpsAssistance = GpsAssistance{{"m"}, "enabled"};
  c.referenceImage = "a.jpg";
  // One empty object is enough to show that this list is written, in contrast to
  // appliedFocalRecords, which is set as well but stays out of the text.
  c.temporaryPngFocalPendingRecords = std::vector<FocalRecordValue>{json::Value::object()};
  c.appliedFocalRecords = std::vector<FocalRecordValue>{};
  auto reread = InputCheckpoint::from_text(*c.to_pretty());
  ASSERT_TRUE(reread) << reread.error().display();
  // Compared in value form because the two objects do differ: appliedFocalRecords is set on the
  // original and absent from the copy.
  EXPECT_EQ(reread->to_value(), c.to_value());
  EXPECT_FALSE(reread->appliedFocalRecords);  // never written

  // The byte 0xFF cannot occur in UTF-8. A single such path deep inside a source makes the whole
  // checkpoint unwritable as text.
  c.sources[0].originals = {std::string("/\xff.mp4")};
  EXPECT_TRUE(error_of(c.to_compact()).is(Error::Kind::Json));
}

SourceCheckpoint source(std::string id, std::string identity, std::vector<std::string> names = {}) {
  SourceCheckpoint s;
  s.id = std::move(id);
  s.identity = std::move(identity);
  s.names = std::move(names);
  return s;
}

// Requests one video; its file name, clip.mp4, is the label that the warning test expects for this
// material.
InputCheckpoint with_material(std::string id, std::optional<std::string> identity) {
  MaterialInput m;
  m.id = std::move(id);
  m.identity = std::move(identity);
  m.source = InputSource::video("/data/clip.mp4");
  return InputCheckpoint::make(GenerationInputs::materials({m}));
}

TEST(InputCheckpoint, SingleRequestedSourceAndDerivedLists) {
  auto c = with_material("m", "y");
  // All three share the id. The first has another identity and is passed over, and the second wins
  // over the third because it is the first to match both.
  c.sources = {source("m", "x", {"1"}), source("m", "y", {"2", "3"}), source("m", "y", {"4"})};
  ASSERT_NE(c.single_requested_source(), nullptr);
  // The result points into c.sources, so it must not be kept across the insert further down.
  EXPECT_EQ(c.single_requested_source(), &c.sources[1]);

  auto no_identity = with_material("m", std::nullopt);
  no_identity.sources = c.sources;
  EXPECT_EQ(no_identity.single_requested_source(), nullptr);
  // The reserved id is not accepted as a requested source, even when id and identity both match.
  auto reserved = with_material("__source", "y");
  reserved.sources = {source("__source", "y")};
  EXPECT_EQ(reserved.single_requested_source(), nullptr);
  auto two = c;
  two.request.items.push_back(two.request.items[0]);
  EXPECT_EQ(two.single_requested_source(), nullptr);
  auto colmap = InputCheckpoint::make(GenerationInputs::colmap({"/m", "/i", {}, {}}));
  colmap.sources = c.sources;
  EXPECT_EQ(colmap.single_requested_source(), nullptr);

  // The earlier scene's names are left out of the new captures but kept in the prepared paths: 1 +
  // 1 + 2 + 1 = 5 images, in source order.
  c.sources.insert(c.sources.begin(), source("__source", "z", {"old"}));
  EXPECT_EQ(c.new_capture_names(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(c.prepared_image_paths("/f").front(), stdfs::path("/f/old"));
  EXPECT_EQ(c.prepared_image_paths("/f").size(), 5u);
  const auto pairs = c.source_names();
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(*pairs[0].first, "__source");
  // The pairs point at the checkpoint's own strings and lists, so they are valid only while its
  // sources stay in place.
  EXPECT_EQ(pairs[2].second, &c.sources[2].names);
}

TEST(SourceAdoptionWarning, LinesLabelsAndThresholds) {
  auto c = with_material("m", std::nullopt);
  EXPECT_FALSE(source_adoption_warning(c));

  const std::string not_joined =
      "部分素材未能参与生成：clip.mp4、x。本次仅使用已连接到同一场景的素材。";
  // The material m is shown by its video's file name. The request has no x, so that one falls back
  // to its id.
  c.sourceAdoption = {{"m", 5, 5, 0, false, std::string(kNotConnectedReason)},
                      {"x", 5, 5, 0, false, std::string(kNotConnectedReason)}};
  EXPECT_EQ(value_of(source_adoption_warning(c)), not_joined);

  // A re-shoot: overall ratio below the threshold gives one sentence with the sums.
  auto r = with_material("a", std::nullopt);
  // A "__source" entry among the sources is what makes this a re-shoot.
  r.sources = {source("__source", "s")};
  // Only a counts, which gives 100/200. Including the earlier scene's 50 of 50 would have made it
  // 150/250.
  r.sourceAdoption = {{"__source", 0, 50, 50, true, {}}, {"a", 0, 200, 100, true, {}}};
  EXPECT_EQ(value_of(source_adoption_warning(r)),
            "补拍画面已加入 100/200 张，部分新增画面未能找到与原场景的联系，效果可能受影响。");

  // Overall ratio met: one line per new source below it, zero-registration sources left out.
  r.request.items.push_back(r.request.items[0]);
  r.request.items[1].id = "b";
  r.request.items[1].source = InputSource::images({"/p/first.jpg", "/p/second.jpg"});
  // Together a and b reach 190 of 200, so the overall check passes, while b alone has 10 of 20 and
  // gets a line. c has nothing to register. d is listed as not joined because of its false flag,
  // although it carries no reason.
  r.sourceAdoption = {{"a", 0, 180, 180, true, {}},
                      {"b", 0, 20, 10, true, {}},
                      {"c", 0, 0, 0, true, {}},
                      {"d", 0, 1, 0, false, {}}};
  EXPECT_EQ(
      value_of(source_adoption_warning(r)),
      "部分素材未能参与生成：d。本次仅使用已连接到同一场景的素材。\n"
      "first.jpg：补拍画面已加入 10/20 张，部分新增画面未能找到与原场景的联系，效果可能受影响。");
  // A list of images is labelled by its first file, and an id that the request does not hold is
  // returned as it is.
  EXPECT_EQ(source_label(r, "b"), "first.jpg");
  EXPECT_EQ(source_label(r, "nobody"), "nobody");

  // Outside a re-shoot, a plan that requires a new source turns the check on.
  auto plain = with_material("a", std::nullopt);
  // The same 100 of 200 that gave a warning above is silent here, since there is no earlier scene
  // and no plan yet.
  plain.sourceAdoption = {{"a", 0, 200, 100, true, {}}};
  EXPECT_FALSE(source_adoption_warning(plain));
  plain.executionPlan = project::ExecutionPlan::ordinary();
  plain.executionPlan->success.requireAnyNewSource = true;
  EXPECT_EQ(new_registration_warnings(plain).size(), 1u);
}

TEST(GpsAssistance, ParticipatingSources) {
  auto c = with_material("a", std::nullopt);
  c.sources = {source("__source", "s", {"g"}), source("a", "x", {"n1", "g1"}),
               source("b", "x", {"g2"}), source("c", "x", {"g3"})};
  // A source takes part when at least one of its images both has GPS and is registered. a
  // qualifies through g1 and c through g3; b has GPS only in g2, which is not registered.
  // "__source" is left out although g meets both conditions.
  const std::set<std::string> gps{"g", "g1", "g2", "g3"}, registered{"g", "g1", "g3"};
  // The status changes only the wording, not the list of sources. Anything but "complete" and
  // "fallback", including no status, becomes "unavailable".
  struct Case {
    std::optional<std::string_view> status;
    const char* expected;
  } cases[] = {{"complete", "enabled"},
               {"fallback", "fallback"},
               {"pending", "unavailable"},
               {std::nullopt, "unavailable"}};
  for (const auto& k : cases) {
    auto g = GpsAssistance::participating(c, gps, registered, k.status);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->detectedSourceIds, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(g->status, k.expected);
  }
  // n1 is registered but has no GPS, and g2x belongs to no source, so no source qualifies and
  // there is no record at all.
  EXPECT_FALSE(GpsAssistance::participating(c, gps, {"n1", "g2x"}, "complete"));
  EXPECT_FALSE(GpsAssistance::participating(c, {}, {}, "complete"));
  // Reading keeps an unfamiliar status as it is, drops the unknown key, and writes the ids first
  // whatever the order read.
  EXPECT_EQ(GpsAssistance::from_json(
                value_of(json::parse(R"({"status":"x","detectedSourceIds":[],"z":1})")))
                ->to_json()
                .dump(),
            R"({"detectedSourceIds":[],"status":"x"})");
  // The fields after plannedFrames have no defaults here, so a partial record is refused.
  EXPECT_FALSE(json::from_text<SourceAdoption>(R"({"sourceId":"a","plannedFrames":1})"));
}

}  // namespace
}  // namespace tz::pipeline

namespace tz::pipeline {
namespace {

TEST(InputCheckpointState, TravelsInsideStateJsonAndRefusesTheStateWhenItDoesNotRead) {
  project::PipelineStateFile state;
  // A state without a checkpoint leaves the key out and does not write null.
  EXPECT_EQ(state.pretty().find("\"inputs\""), std::string::npos);
  auto c = InputCheckpoint::make(value_of(GenerationInputs::from_text(kRequest)));
  c.prepared = true;
  set_input_checkpoint(state, c);
  // Goes through text and back, so the comparison below also covers what the state file's own
  // reader and writer do with the checkpoint.
  auto reread = project::PipelineStateFile::from_json(value_of(json::parse(state.pretty())));
  ASSERT_TRUE(reread) << reread.error().display();
  auto typed = input_checkpoint_of(*reread);
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(*typed, c);

  // Sets the raw value directly, without a request. The state holds it untyped, and the error
  // appears when input_checkpoint_of() reads it.
  reread->inputs = value_of(json::parse(R"({"version":1})"));
  EXPECT_TRUE(error_of(input_checkpoint_of(*reread)).is(Error::Kind::Json));
  // Setting no checkpoint replaces even an unreadable one; reading then succeeds and finds none.
  set_input_checkpoint(*reread, std::nullopt);
  EXPECT_FALSE(value_of(input_checkpoint_of(*reread)));
}

}  // namespace
}  // namespace tz::pipeline
