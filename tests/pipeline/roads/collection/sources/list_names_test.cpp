// Names written into COLMAP's list files: a name COLMAP would split or misread is refused before
// anything is written, and the lists are exactly one name (or pair) per line.
#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/sources/list_names.h"
#include "project/test_env.h"

namespace tz::pipeline::collection {
namespace {

class ColmapListNames : public project::testing::TempHome {};

TEST_F(ColmapListNames, RefusesWhiteSpaceAndControlCharacters) {
  const std::string accepted[] = {"b0123_s0000_0000000001.png", "sub/dir/frame.jpg", "照片.png",
                                  "a-b_c.d+e"};
  for (const auto& name : accepted) EXPECT_TRUE(checked_colmap_list_name(name)) << name;
  const std::string refused[] = {"",
                                 "two words.png",
                                 "tab\t.png",
                                 "line\n.png",
                                 "cr\r.png",
                                 std::string("nul\0.png", 8),
                                 "del\x7f.png",
                                 "c1\xc2\x85.png",               // U+0085, a C1 control
                                 "nbsp\xc2\xa0.png",             // U+00A0
                                 "ideographic\xe3\x80\x80.png",  // U+3000
                                 "bad\xff.png"};
  for (const auto& name : refused) {
    auto r = checked_colmap_list_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(testing::text_of(r.error()).rfind("COLMAP list name is not allowed: ", 0), 0u)
        << r.error().display();
  }
  // The message shows the character that was refused instead of breaking the line.
  EXPECT_EQ(testing::text_of(error_of(checked_colmap_list_name("line\n.png"))),
            "COLMAP list name is not allowed: \"line\\n.png\"");
}

TEST_F(ColmapListNames, ListsAreOneLinePerEntryAndNothingIsWrittenForARefusedName) {
  const auto list = dir / "mapper-images.txt";
  ASSERT_TRUE(write_colmap_list(list, {"a.png", "b.png"}));
  EXPECT_EQ(read(list), "a.png\nb.png\n");
  const auto pairs = dir / "input-pairs.txt";
  ASSERT_TRUE(write_colmap_pair_list(pairs, {{"a.png", "b.png"}, {"a.png", "c.png"}}));
  EXPECT_EQ(read(pairs), "a.png b.png\na.png c.png\n");

  EXPECT_FALSE(write_colmap_list(list, {"c.png", "d .png"}));
  EXPECT_EQ(read(list), "a.png\nb.png\n");
  EXPECT_FALSE(write_colmap_pair_list(pairs, {{"a.png", "x\ty.png"}}));
  EXPECT_EQ(read(pairs), "a.png b.png\na.png c.png\n");
}

}  // namespace
}  // namespace tz::pipeline::collection
