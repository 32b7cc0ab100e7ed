/*
 * Checks which paths authorize_input admits for a given list of root folders. It builds a small
 * tree with links into and out of the root, runs a table of inputs against it, and then pins the
 * exact text of both refusals.
 */
#include "core/input_access.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/result_checks.h"
#include "image/test_support.h"

namespace tz::fs {
namespace {

TEST(InputAccess, AdmitsByWholeComponentsUnderCanonicalRoots) {
  tz::testing::TempDir tmp;
  // The temporary folder may itself be reached through a link; roots built from such a name would
  // not match canonical inputs.
  const auto dir = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(dir / "photos" / "day1");
  std::filesystem::create_directories(dir / "photos2");
  std::ofstream(dir / "photos" / "day1" / "a.png") << "x";
  std::ofstream(dir / "photos2" / "b.png") << "x";
  std::filesystem::create_symlink(dir / "photos", dir / "link");
  std::filesystem::create_symlink(dir / "photos2" / "b.png", dir / "photos" / "escape.png");

  const std::filesystem::path photos[] = {dir / "photos"};
  // A root is not resolved: the input's canonical path lies under "photos", not under "link", so
  // this root admits nothing.
  const std::filesystem::path through_link[] = {dir / "link"};
  struct Case {
    std::filesystem::path input;
    // A span only views the arrays above, so they must outlive the table.
    std::span<const std::filesystem::path> roots;
    const char* code;  // empty: admitted
  };
  const Case cases[] = {
      {dir / "photos" / "day1" / "a.png", photos, ""},
      {dir / "photos", photos, ""},
      {dir / "link" / "day1" / "a.png", photos, ""},               // the canonical input counts
      {dir / "photos2" / "b.png", photos, "PATH_NOT_AUTHORIZED"},  // a name prefix is no parent
      {dir / "photos" / "escape.png", photos, "PATH_NOT_AUTHORIZED"},
      {dir / "photos" / "day1" / "a.png", through_link, "PATH_NOT_AUTHORIZED"},
      {dir / "photos" / "missing.png", photos, "INVALID_PATH"},
  };
  for (const auto& c : cases) {
    auto r = authorize_input(c.input, c.roots);
    if (*c.code == '\0') {
      ASSERT_TRUE(r) << c.input << ": " << r.error().display();
      EXPECT_EQ(*r, std::filesystem::canonical(c.input));
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().code, c.code) << c.input;
      EXPECT_FALSE(r.error().task_id || r.error().run_id || r.error().reason);
    }
  }
  EXPECT_EQ(error_of(authorize_input(dir / "photos2" / "b.png", photos)).display(),
            "PATH_NOT_AUTHORIZED: 素材路径不在设置中授权的目录内");
  // "nothing" is outside the root as well, yet it is reported as missing: existence is settled
  // before authorization.
  EXPECT_EQ(error_of(authorize_input(dir / "nothing", photos)).display(),
            "INVALID_PATH: 输入不存在或不可访问");
}

}  // namespace
}  // namespace tz::fs
