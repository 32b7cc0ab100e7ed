/*
 * Checks how the minimum driver version and compute capability for COLMAP are read from
 * manifest.linux.json in an engines folder. Most tests write a manifest into the temporary folder
 * and compare either the loaded values or the exact error. Three kinds of failure are told apart
 * by their text: the file cannot be read, it cannot be parsed, or it parses but holds no usable
 * COLMAP entry. The last test covers the JSON form of the requirements themselves.
 */
#include "engines/manifest.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;

using testing::EnginesTest;

// Each load overwrites the same file, so a table of cases can run in one folder. The loader is
// given the folder, not the file, and adds the name itself; path() rebuilds the full name for
// comparing error texts.
class ManifestTest : public EnginesTest {
 protected:
  std::expected<AccelerationRequirements, std::string> load(const std::string& text) {
    testing::write_text(tmp / "manifest.linux.json", text);
    return load_requirements(tmp.path());
  }
  std::string path() const { return (tmp / "manifest.linux.json").string(); }
};

TEST_F(ManifestTest, PackagedManifestGivesItsMinimums) {
  // Reads the manifest in the build tree's engines folder, so it must be there before the test
  // runs.
  auto r = load_requirements(stdfs::path(TZ_BINARY_DIR) / "engines");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (AccelerationRequirements{"580.00", "7.5"}));
}

TEST_F(ManifestTest, Table) {
  const std::string missing_cuda = "引擎清单缺少 COLMAP cudaCompatibility";
  struct Case {
    std::string text;
    // Empty means that loading must fail with the error given next.
    std::optional<AccelerationRequirements> want;
    std::string error;  // exact error, or a prefix ending in "：" for parse failures
  };
  // The entry must be named COLMAP in any letter case; "colmap-cuda" does not match. A match in
  // "engines" wins over the top-level "colmap" object even when it has no cudaCompatibility, so
  // the second case fails instead of falling back. minimumWindowsDriver is accepted in place of
  // minimumDriver. Spaces around a version are allowed and kept in the value. The driver is
  // checked first: with "r580" and "sm_75" both invalid, the driver error is reported.
  const std::vector<Case> cases = {
      {R"({"colmap":{"name":"colmap-cuda","cudaCompatibility":{"minimumDriver":"1","minimumComputeCapability":"1"}}})",
       {},
       missing_cuda},
      {R"({"engines":[{"name":"Colmap"}],"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"1","minimumComputeCapability":"1"}}})",
       {},
       missing_cuda},
      {R"({"engines":[{"name":"colmap","cudaCompatibility":{"minimumDriver":"560.00","minimumComputeCapability":"8.0"}}],"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"1","minimumComputeCapability":"1"}}})",
       AccelerationRequirements{"560.00", "8.0"}, ""},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumWindowsDriver":"580","minimumComputeCapability":"7.5"}}})",
       AccelerationRequirements{"580", "7.5"}, ""},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":" 580.00 ","minimumComputeCapability":"7.5"}},"extra":{"x":null},"n":1})",
       AccelerationRequirements{" 580.00 ", "7.5"}, ""},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"","minimumComputeCapability":"7.5"}}})",
       {},
       "引擎清单中的最低驱动版本无效"},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"r580","minimumComputeCapability":"sm_75"}}})",
       {},
       "引擎清单中的最低驱动版本无效"},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"580.00","minimumComputeCapability":"sm_75"}}})",
       {},
       "引擎清单中的最低 Compute Capability 无效"},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":null}})", {}, missing_cuda},
      {R"({"colmap":null})", {}, missing_cuda},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST_F(ManifestTest, ParseFailuresNameTheFileAndTheCause) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // The two driver keys fill the same field, so giving both is a duplicate even though their names
  // differ, and the message names the second one. Text after the closing brace also makes the
  // parse fail.
  const std::vector<Case> cases = {
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"1","minimumWindowsDriver":"1","minimumComputeCapability":"1"}}})",
       "duplicate field `minimumWindowsDriver`"},
      {R"({"colmap":{"name":"COLMAP","cudaCompatibility":{"minimumDriver":"580.00"}}})",
       "missing field `minimumComputeCapability`"},
      {R"({"colmap":{"cudaCompatibility":null}})", "missing field `name`"},
      {R"({"engines":{}})", "invalid type"},
      {"[]", "invalid type"},
      {"", ""},
      {R"({"colmap":null} x)", ""},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with("无法解析 " + path() + "：")) << r.error();
    // The cause is searched for anywhere in the message, because the parser may add details such
    // as the position around it.
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
  }
}

TEST_F(ManifestTest, MissingFileIsAReadFailureAndDefaultsApply) {
  auto r = load_requirements(tmp / "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("无法读取 " + (tmp / "none" / "manifest.linux.json").string() + "："))
      << r.error();
  // The same missing file that is an error for load_requirements is hidden here behind the default
  // minimums.
  EXPECT_EQ(requirements_or_default(tmp / "none"), (AccelerationRequirements{"580.00", "7.5"}));
  // A folder with the manifest's name counts as a read failure, not a parse failure.
  stdfs::create_directories(tmp / "dir" / "manifest.linux.json");
  EXPECT_TRUE(error_of(load_requirements(tmp / "dir")).starts_with("无法读取 "));
}

TEST(AccelerationRequirementsJson, RoundTripAndRequiredKeys) {
  AccelerationRequirements r{"580.00", "7.5"};
  EXPECT_EQ(r.to_json().dump(),
            R"({"minimumDriverVersion":"580.00","minimumComputeCapability":"7.5"})");
  // Trailing white space after the value is allowed.
  EXPECT_EQ(value_of(json::from_text<AccelerationRequirements>(r.to_json().dump() + " ")), r);
  // An array is read as well, with its values taken in field order: driver first, then compute
  // capability.
  EXPECT_EQ(value_of(json::from_text<AccelerationRequirements>(R"(["580.00","7.5"])")), r);
  // The unknown key "x" is passed over, so the error names the key that is missing.
  auto bad = json::from_text<AccelerationRequirements>(R"({"minimumDriverVersion":"1","x":2})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("missing field `minimumComputeCapability`"),
            std::string::npos);
}

}  // namespace
}  // namespace tz::engines
