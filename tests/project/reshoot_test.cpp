/*
 * Parses JSON texts into the reshoot records and compares what is written back, or the refusal,
 * with literal expectations. Accepted texts go through a round-trip function, most of them in
 * tables handed to one shared loop. Refused texts call the JSON reader directly, so that the error
 * can be searched for the words it must hold. The options text without a matching strategy is
 * shared by the options and recipe tests, so a change to it shifts the expectations of both. The
 * last test also filters records built in memory, with no JSON involved.
 */
#include "project/reshoot/reshoot.h"

#include <gtest/gtest.h>

#include "record_round_trip.h"

namespace tz::project {
namespace {

using testing::round_trip;

// Each case: a text, and what reading and writing it again gives (the written text, or the
// reader's error).
struct Case {
  const char* text;
  std::string expected;
};

// Runs a table through one round-trip function. EXPECT rather than ASSERT lets the remaining cases
// run after a mismatch, and the streamed input text tells which case failed.
void check(const std::vector<Case>& cases, testing::RoundTrip f) {
  for (const Case& c : cases) EXPECT_EQ(f(c.text), c.expected) << c.text;
}

// Leaves out both cameraRelation and imageMatchingStrategy, so reading it shows what the reader
// fills in for each.
constexpr const char* kOptions =
    R"({"condition":"good","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})";

TEST(ReshootOptions, KeyedAndPositionalForms) {
  // What kOptions becomes once written: the absent strategy appears as "exhaustive", while an
  // absent or null cameraRelation is left out instead of being written as null.
  const std::string full =
      R"({"condition":"good","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","imageMatchingStrategy":"exhaustive"})";
  // Keyed and positional inputs must end in the same keyed output. In the array form, position 1
  // is cameraRelation, so null has to hold its place there. The array here stops after
  // "perspective", which shows that the strategy may be missing from the end. A condition may also
  // be a map with one key and a null value: {"appearance":null} is written back as plain
  // "appearance".
  check(
      {
          {kOptions, full},
          {R"({"condition":"good","cameraRelation":null,"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
           full},
          {R"({"condition":"good","cameraRelation":"same","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","imageMatchingStrategy":"sequential"})",
           R"({"condition":"good","cameraRelation":"same","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","imageMatchingStrategy":"sequential"})"},
          {R"(["geometry",null,true,"s","i","perspective"])",
           R"({"condition":"geometry","allowFallback":true,"sourceIdentity":"s","inputIdentity":"i","projection":"perspective","imageMatchingStrategy":"exhaustive"})"},
          {R"({"condition":{"appearance":null},"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
           R"({"condition":"appearance","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","imageMatchingStrategy":"exhaustive"})"},
      },
      round_trip<ReshootOptions>);

  // Refusals: an extra key, a wrong-case name, a quoted boolean, a short array, a missing key.
  for (
      const char* bad : {
          R"({"condition":"good","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","quality":"high"})",
          R"({"condition":"Good","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
          R"({"condition":"good","allowFallback":"true","sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
          R"({"condition":{"appearance":1},"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
          R"({"condition":{},"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
          R"(["geometry",null,true,"s","i"])",
          R"(["geometry",null,true,"s","i","auto","exhaustive","x"])",
          R"({"condition":"good","allowFallback":false,"inputIdentity":"i","projection":"auto"})",
      })
    EXPECT_FALSE(json::from_text<ReshootOptions>(bad)) << bad;
  // Reads the last refused text again, this time to see that the error names the key that is
  // missing.
  auto missing = json::from_text<ReshootOptions>(
      R"({"condition":"good","allowFallback":false,"inputIdentity":"i","projection":"auto"})");
  // The ASSERT has to come first, since error() is only meaningful on a failed read.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("sourceIdentity"), std::string::npos)
      << missing.error().display();
  // The texts of the refusals that name the expected shape.
  const std::pair<const char*, const char*> texts[] = {
      {R"({"condition":{},"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
       "invalid value: map, expected map with a single key"},
      {R"({"condition":{"good":null,"geometry":null},"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
       "invalid value: map, expected map with a single key"},
      {R"({"condition":5,"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"condition":"good","cameraRelation":[],"allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto"})",
       "expected string or map"},
      {R"(["geometry",null,true,"s","i","auto","exhaustive","x"])",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& [text, expected] : texts) {
    auto refused = json::from_text<ReshootOptions>(text);
    ASSERT_FALSE(refused) << text;
    // Looks for a fragment only, so the error may carry further text around the expected words.
    EXPECT_NE(refused.error().display().find(expected), std::string::npos)
        << refused.error().display();
  }
  // One element is given, yet the expected number is 2. That is the position of allowFallback, the
  // first element that must be present, because cameraRelation at position 1 may be absent.
  auto short_array = json::from_text<ReshootOptions>(R"(["geometry"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().display().find("invalid length 2"), std::string::npos)
      << short_array.error().display();
}

TEST(ReshootRecipe, DefaultsUnknownKeysAndRefusals) {
  // kOptions as it is written back, nested here inside the recipe.
  const std::string options =
      R"({"condition":"good","allowFallback":false,"sourceIdentity":"s","inputIdentity":"i","projection":"auto","imageMatchingStrategy":"exhaustive"})";
  // The actual plan gives "full" as a map with a null value, so the round trip must also turn this
  // nested form into the plain string.
  const std::string plans =
      R"("initial":{"reconstruction":"incremental","training":"warm"},"actual":{"reconstruction":{"full":null},"training":"cold"})";
  // Holds few keys beyond the required ones, plus the unknown "future". A recipe drops an unknown
  // key, whereas ReshootOptions refuses one, as the "quality" case above shows.
  const std::string minimal = std::string(R"({"version":2,"options":)") + kOptions + "," + plans +
                              R"(,"batchId":"b","future":[1,{"x":2}]})";
  // Every absent key is written back (null, 0, false or []); the unknown key is gone.
  EXPECT_EQ(
      round_trip<ReshootRecipe>(minimal),
      std::string(
          R"({"version":2,"normalParametersVersion":null,"cameraAssignment":null,"options":)") +
          options +
          R"(,"initial":{"reconstruction":"incremental","training":"warm"},"actual":{"reconstruction":"full","training":"cold"},"batchId":"b","reconstructionFallbacks":0,"trainingFallbacks":0,"expandedMatching":false,"sourceNames":[],"newNames":[],"warmParameters":null,"initSha256":null,"initGeoreference":null,"storedInputIdentity":null,"panoramaFrames":[]})");

  struct Refusal {
    std::string text;
    const char* names;  // a word the reader's error must hold
  };
  // In order: no batchId, options given twice, an initial plan without training, and a plan value
  // in the wrong case. Each text is otherwise complete, so the word looked for can be tied to that
  // one defect.
  const std::vector<Refusal> refusals = {
      {std::string(R"({"version":2,"options":)") + kOptions + "," + plans + "}", "batchId"},
      {std::string(R"({"version":2,"options":)") + kOptions + R"(,"options":)" + kOptions + "," +
           plans + R"(,"batchId":"b"})",
       "options"},
      {std::string(R"({"version":2,"options":)") + kOptions +
           R"(,"initial":{"reconstruction":"full"},"actual":{"reconstruction":"full","training":"cold"},"batchId":"b"})",
       "training"},
      {std::string(R"({"version":2,"options":)") + kOptions +
           R"(,"initial":{"reconstruction":"Full","training":"cold"},"actual":{"reconstruction":"full","training":"cold"},"batchId":"b"})",
       "Full"},
  };
  for (const Refusal& r : refusals) {
    auto read = json::from_text<ReshootRecipe>(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_NE(read.error().display().find(r.names), std::string::npos) << read.error().display();
  }
}

TEST(ReshootRecipe, PartRecords) {
  // An absent reusedCameraId is written as null, unlike cameraRelation in the options, which is
  // left out.
  check({{R"({"version":1})", R"({"version":1,"reusedCameraId":null})"}},
        round_trip<CameraAssignment>);
  EXPECT_FALSE(json::from_text<WarmStartParameters>(
      R"({"growthStart":1,"shDegree":3,"lrMean":0.1,"lrMeanEnd":0.1,"lrCoeffsDc":0.1,"lrOpac":0.1,"lrScale":0.1,"lrRotation":0.1})"));
  // Absent keys do not all come back alike: sourceSha256 becomes an empty string, while
  // orientation, timestampSeconds and pts become null.
  check(
      {{R"({"preparedName":"a","batchId":"b","sourceName":"s","sourceIndex":4})",
        R"({"preparedName":"a","batchId":"b","sourceName":"s","sourceSha256":"","orientation":null,"sourceIndex":4,"timestampSeconds":null,"pts":null})"}},
      round_trip<PanoramaFrameRecord>);
  // The same record without sourceIndex is refused, so the index is required and does not fall
  // back to 0.
  EXPECT_FALSE(json::from_text<PanoramaFrameRecord>(
      R"({"preparedName":"a","batchId":"b","sourceName":"s"})"));

  // Filtering keeps the records' order and copies each kept record whole, duplicates included.
  std::vector<PanoramaFrameRecord> records(4);
  records[0].prepared_name = "c";
  records[1].prepared_name = "a";
  // Sets the first "a" apart from the second, so the comparisons below would notice if the two
  // were swapped or merged.
  records[1].source_index = 7;
  records[2].prepared_name = "x";
  records[3].prepared_name = "a";
  // The names are asked for as a, c but the result is c, a, a: the records decide the order, and
  // one name can match several of them.
  auto kept = records_for_names(records, {"a", "c"});
  // Must stop the test on a wrong count, because the lines below index up to kept[2].
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], records[0]);
  EXPECT_EQ(kept[1], records[1]);
  EXPECT_EQ(kept[2], records[3]);
  EXPECT_TRUE(records_for_names(records, {"z"}).empty());
}

}  // namespace
}  // namespace tz::project
