/*
 * Table tests for two readings of COLMAP's help output: which option family a build speaks, and
 * whether its banner names the locked commit. Both work on plain text and start no process.
 */
#include "engines/colmap/cli.h"

#include <gtest/gtest.h>

namespace tz::engines {
namespace {

TEST(DetectCliFamily, Table) {
  struct Case {
    const char* feature;
    const char* matching;
    std::optional<ColmapCliFamily> want;
  };
  // Extraction and matching help must agree on a family. Sift names in both mean Legacy39 even
  // beside a modern extraction option, while a modern extractor with a Sift matcher gives no
  // family.
  const Case cases[] = {
      {"--FeatureExtraction.use_gpu", "--FeatureMatching.use_gpu", ColmapCliFamily::Modern4},
      {"--FeatureExtraction.use_gpu --SiftExtraction.use_gpu", "--SiftMatching.use_gpu",
       ColmapCliFamily::Legacy39},
      {"--FeatureExtraction.use_gpu", "--SiftMatching.use_gpu", std::nullopt},
      {"--SiftExtraction.use_gpu", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_cli_family(c.feature, c.matching), c.want) << c.feature;
  EXPECT_EQ(to_json(ColmapCliFamily::Legacy39).dump(), "\"legacy39\"");
  EXPECT_EQ(family_display(std::nullopt), "不支持的 CLI");
}

TEST(IsLockedBuild, Table) {
  const std::string full = "COLMAP 4.2.1 (Commit " + std::string(kLockedColmapCommit);
  const std::string shrt = "COLMAP 4.2.1 (Commit " + std::string(kLockedColmapShortCommit);
  struct Case {
    std::string text;
    bool want;
  };
  // The commit must be followed by a closing bracket or white space, including the wide space
  // U+3000; the end of the text is not enough. In the last row the first hit is followed by x, so
  // the search has to go on to the second.
  const std::vector<Case> cases = {
      {shrt + " on 2026-08-01 with CUDA)", true},
      {"x\n" + shrt + ")", true},
      {full + ")", true},
      {full + "\u3000", true},
      {shrt, false},
      {shrt + "ff00112233 on x)", false},
      {"COLMAP 4.2.0 (Commit " + std::string(kLockedColmapShortCommit) + " on x)", false},
      {shrt + "x " + shrt + "\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_locked_build(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tz::engines
