/*
 * Tests how frame statistics become a verdict on an extraction, without running FFmpeg. Text is
 * parsed into records, the records are compared with the plan, and the outcome is worded as a
 * summary and stored as a JSON frame map. The last test covers the logging and cleanup helpers,
 * which must get through missing files and folders quietly.
 */
#include "engines/ffmpeg/extraction/frame_map.h"

#include <gtest/gtest.h>

#include "core/records/json.h"
#include "engines/ffmpeg/support.h"

namespace tz::engines {
namespace {

using namespace testing;

// Returns "ok:" with the number of records on success and the error text otherwise, so accepted
// and refused inputs fit in one table.
std::string stats_error(const std::string& text, uint64_t planned) {
  TempDir dir;
  auto p = dir.path() / "f.stats";
  write_bytes(p, text);
  auto r = parse_frame_stats(p, planned);
  if (r) return "ok:" + std::to_string(r->size());
  return *r.error().text();
}

TEST(FrameStats, ParsesRecordsWithAnyWhiteSpaceAndLineEnds) {
  TempDir dir;
  auto p = dir.path() / "f.stats";
  // Mixes tabs, repeated spaces, a CRLF, a blank line and a last line without a line end. Output
  // sequences run 0, 1, 2 across them, so the blank line does not count as a record.
  write_bytes(
      p,
      "0\t3\t1536\t1/12800\r\n\n1  7 \t9223372036854775807 +1/30\n2 9 -9223372036854775808 1/25");
  auto r = parse_frame_stats(p, 3);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (EncodedFrameMapping{0, 3, 1536, "1/12800"}));
  // The largest 64-bit value is read as "no PTS", while the smallest one in the next record stays
  // an ordinary number. The plus sign of the time base is dropped.
  EXPECT_EQ((*r)[1], (EncodedFrameMapping{1, 7, std::nullopt, "1/30"}));
  EXPECT_EQ((*r)[2].input_pts, INT64_MIN);
  EXPECT_EQ((*r)[1].to_json().dump(),
            R"({"outputSequence":1,"sourceFrameIndex":7,"inputPts":null,"inputTimeBase":"1/30"})");
}

TEST(FrameStats, RefusalsWithLineNumbers) {
  // 246 spaces and 10 characters of data make 256, the longest line accepted. The table shows that
  // neither "\n" nor "\r\n" counts towards it and that one more space is refused.
  const std::string line256 = std::string(246, ' ') + "0 1 2 1/25";
  ASSERT_EQ(line256.size(), 256u);
  struct Case {
    std::string text;
    uint64_t planned;
    std::string expected;
  } cases[] = {
      {"0 1 2\n", 1, "frame statistics line 1 has 3 fields instead of 4"},
      {"\n\n0 1 2 1/2 x\n", 1, "frame statistics line 3 has 5 fields instead of 4"},
      {"1 1 2 1/2\n", 1, "frame statistics output sequence is not contiguous at line 1"},
      {"x 1 2 1/2\n", 1, "frame statistics line 1 has an invalid output sequence"},
      {"0 y 2 1/2\n", 1, "frame statistics line 1 has an invalid source frame index"},
      {"0 -1 2 1/2\n", 1, "frame statistics line 1 does not identify a source frame"},
      {"0 1 z 1/2\n", 1, "frame statistics line 1 has an invalid input PTS"},
      {"0 1 2 30\n", 1, "frame statistics line 1 has an invalid input time base"},
      {"0 1 2 1/0\n", 1, "frame statistics line 1 has a zero time-base denominator"},
      {"0 1 2 1/2\n\xff\xfe 1 2 1/2\n", 2, "frame statistics line 2 is not UTF-8"},
      {line256 + "\n", 1, "ok:1"},
      {line256 + "\r\n", 1, "ok:1"},
      {" " + line256 + "\n", 1, "frame statistics line 1 exceeds the size limit"},
      {"x\n" + std::string(100000, 'a') + "\n", 1,
       "frame statistics line 1 has 1 fields instead of 4"},
      {"0 1 2 1/2\n" + std::string(100000, 'a'), 5,
       "frame statistics line 2 exceeds the size limit"},
      {"0 1 2 1/2\n1 2 2 1/2\n", 1, "ok:2"},
      {"0 1 2 1/2\n1 2 2 1/2\n2 3 2 1/2\n", 1,
       "frame statistics contain more records than the extraction plan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stats_error(c.text, c.planned), c.expected) << c.text.substr(0, 40);
  auto missing = parse_frame_stats("/nonexistent/f.stats", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(),
            "cannot open frame statistics: No such file or directory (os error 2)");
}

TEST(FrameMapping, SummaryAssessmentAndFrameMapOfAMissingFrame) {
  const auto plan = plan_of({3, 7, 9});
  const std::vector<EncodedFrameMapping> frames = {{0, 3, 1536, "1/12800"},
                                                   {1, 9, 4608, "1/12800"}};
  // Two records and two images agree with each other, and the output sequence 0, 1 has no gap.
  // Only source frame 7 is absent, and that alone makes the result invalid.
  const auto a = assess_frame_mapping(plan, frames, std::nullopt, 2, 0, false);
  EXPECT_FALSE(a.valid);
  EXPECT_TRUE(a.sequence_valid && a.emitted_unique && a.alpha_mapping_valid);
  EXPECT_EQ(a.missing, (std::vector<uint64_t>{7}));
  EXPECT_EQ(frame_mapping_summary(plan, frames, 2, 0, 0u, a),
            "FFmpeg exact frame mapping: planned=3, unique=3, emitted=2, images=2, masks=0, "
            "drop_frames=0, sequence_valid=true, emitted_unique=true, alpha_mapping_valid=true, "
            "missing=7, unexpected=none");

  TempDir dir;
  FrameExtractionManifest m;
  m.planned = plan;
  m.emitted_frames = frames;
  m.output_frame_count = 2;
  m.drop_frames = 0;
  m.missing = a.missing;
  m.mapping_valid = false;
  m.error = "summary";
  ASSERT_TRUE(write_frame_manifest(dir.path() / "frame-extraction-map.json", m));
  const std::string text = read_bytes(dir.path() / "frame-extraction-map.json");
  // The file ends with the JSON itself, without a final newline.
  EXPECT_NE(text.back(), '\n');
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // Compares the keys in the order they are written. There is no key for emitted masks because the
  // manifest has none set.
  for (const auto& mem : doc->members()) keys.push_back(mem.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "plannedCount", "uniquePlannedCount",
                                            "plannedFrames", "emittedFrames", "outputFrameCount",
                                            "outputMaskCount", "dropFrames", "missingSourceIndices",
                                            "unexpectedSourceIndices", "mappingValid", "error"}));
  EXPECT_EQ(doc->find("missingSourceIndices")->dump(), "[7]");
  EXPECT_EQ(doc->find("plannedFrames")->items()[0].dump(),
            R"({"sourceFrameIndex":3,"timestampSeconds":0.12})");
}

TEST(FrameMapping, NoToleranceForDuplicatesForeignFramesOrMaskDifferences) {
  const auto plan = plan_of({1, 2});
  const std::vector<EncodedFrameMapping> good = {{0, 1, 1, "1/25"}, {1, 2, 2, "1/25"}};
  EXPECT_TRUE(assess_frame_mapping(plan, good, std::nullopt, 2, 0, false).valid);
  EXPECT_FALSE(assess_frame_mapping(plan, good, std::nullopt, 3, 0, false).valid);  // extra image
  // A mask mapping in a run without alpha is as wrong as a missing one in a run with alpha,
  // checked further down.
  EXPECT_FALSE(assess_frame_mapping(plan, good, good, 2, 0, false).alpha_mapping_valid);

  // Two records and two images match the plan in number, but frame 1 came twice and frame 2 never.
  auto dup =
      assess_frame_mapping(plan, {{0, 1, 1, "1/25"}, {1, 1, 1, "1/25"}}, std::nullopt, 2, 0, false);
  EXPECT_FALSE(dup.emitted_unique);
  EXPECT_EQ(dup.missing, (std::vector<uint64_t>{2}));
  auto foreign =
      assess_frame_mapping(plan, {{0, 1, 1, "1/25"}, {1, 5, 5, "1/25"}}, std::nullopt, 2, 0, false);
  EXPECT_EQ(foreign.unexpected, (std::vector<uint64_t>{5}));
  EXPECT_FALSE(foreign.valid);

  EXPECT_TRUE(assess_frame_mapping(plan, good, good, 2, 2, true).valid);
  EXPECT_FALSE(assess_frame_mapping(plan, good, good, 2, 1, true).valid);
  EXPECT_FALSE(assess_frame_mapping(plan, good, std::nullopt, 2, 2, true).alpha_mapping_valid);
  auto masks = good;
  // Index, sequence and PTS still agree with the frame; a different time base alone breaks the
  // match, because the same PTS then means another moment.
  masks[1].input_time_base = "1/30";
  auto a = assess_frame_mapping(plan, good, masks, 2, 2, true);
  EXPECT_FALSE(a.alpha_mapping_valid);
  EXPECT_FALSE(a.valid);
}

TEST(FrameMapping, RunLogLineAndCleanupNeverFail) {
  TempDir dir;
  auto log = dir.path() / "ffmpeg.log";
  append_frame_mapping_log("first", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(log));
  append_frame_mapping_log("first", log);
  append_frame_mapping_log("second", log);
  // An entry brings its own newline before and after, which leaves a blank line between two
  // entries.
  EXPECT_EQ(read_bytes(log), "\n[Quintavor] first\n\n[Quintavor] second\n");
  // The parent folder does not exist, so the log cannot be opened; the call must simply return.
  append_frame_mapping_log("x", dir.path() / "missing" / "log");
  write_bytes(dir.path() / "a.stats", "x");
  // The second file never existed, and that must not keep the first from being removed.
  cleanup_frame_stats(dir.path() / "a.stats", dir.path() / "never.stats");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.stats"));
  // The map cannot be stored because its folder is missing; even then the staged file must not be
  // left behind.
  persist_failed_frame_manifest(dir.path() / "missing" / "map.json", dir.path() / "staged.json",
                                FrameExtractionManifest{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "staged.json"));
}

}  // namespace
}  // namespace tz::engines
