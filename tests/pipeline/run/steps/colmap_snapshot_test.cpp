// The prepared-frame check of a COLMAP-input project over real image folders: the saved names
// against the versioned snapshot (as sets), the versioned check's name and policy rules, the
// unversioned roads. The step takes no cancellation: once begun it answers.
#include "pipeline/run/blocking/colmap_snapshot.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "engines/fixture.h"
#include "project/test_env.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using engines::testing::TempDir;
using engines::testing::write_text;

// Uses the bare text where an error has one and falls back to display(), so an empty text() is not
// dereferenced.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// Each test gets a fresh fixture with three empty folders. frame() fills two of them with matching
// files, and snapshot() builds the description that the checks compare with them.
class ColmapSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = {tmp.path() / "frames", tmp.path() / "colmap_frames", tmp.path() / "masks"};
    for (const auto& f : {folders.frames, folders.colmap_frames, folders.masks})
      stdfs::create_directories(f);
  }
  // A prepared frame and its plain COLMAP copy.
  void frame(const std::string& name, uint16_t seed = 1) {
    // Encoded once and written twice, so both folders hold the same bytes; another seed gives
    // other content at the same 4x3 size.
    const std::string bytes = project::testing::png(4, 3, seed);
    write_text(folders.frames / name, bytes);
    write_text(folders.colmap_frames / name, bytes);
  }
  ColmapInputSnapshot snapshot(PreparedImageVersions versions) const {
    ColmapInputSnapshot s;
    s.folders = folders;
    s.versions = std::move(versions);
    // Counted from the member, because the parameter has already been moved from. An empty version
    // map gives 0 here, so a test without versions must set the count itself.
    s.expected_images = s.versions.size();
    s.versioned = true;
    return s;
  }
  TempDir tmp;
  PreparedFolders folders;
};

TEST_F(ColmapSnapshot, SavedNamesAreComparedAsSetsWithTheVersionedSnapshot) {
  frame("a.png");
  frame("b.png", 2);
  ColmapInputSnapshot s = snapshot({{"a.png", std::nullopt}, {"b.png", std::nullopt}});
  // Three entries but two distinct names: as a set they equal the snapshot's a.png and b.png,
  // where comparing list lengths would give 3 against 2.
  s.saved_names = std::vector<std::string>{"a.png", "b.png", "b.png"};
  auto ok = validate_current_colmap_input_snapshot(s);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->image_count, 2u);
  EXPECT_EQ(ok->mask_count, 0u);

  s.saved_names = std::vector<std::string>{"a.png"};
  EXPECT_EQ(message(error_of(validate_current_colmap_input_snapshot(s))),
            "原项目的输入图片记录与已准备图片数量不一致");
}

TEST_F(ColmapSnapshot, VersionedCheckRefusesWhatTheSnapshotDoesNotDescribe) {
  frame("a.png");
  frame("b.png", 2);
  CancellationToken run;
  struct Case {
    const char* name;
    PreparedImageVersions versions;
    std::string error;
  };
  // Both frames are on disk in every case. The A.png/a.png pair does not match the folder either,
  // so its expected text also shows that the name rule answers before the set comparison. In the
  // last case the names match, which leaves only version 2 to refuse.
  const std::vector<Case> cases = {
      {"no names", {}, "Prepared image names are unsafe or duplicated"},
      {"names equal but for case",
       {{"A.png", std::nullopt}, {"a.png", std::nullopt}},
       "Prepared image names are unsafe or duplicated"},
      {"a name missing",
       {{"a.png", std::nullopt}},
       "Prepared image set does not match the saved image names"},
      {"an unknown preparation version",
       {{"a.png", 2u}, {"b.png", std::nullopt}},
       "Unsupported source image preparation policy"},
  };
  for (const Case& c : cases) {
    auto r = validate_versioned_colmap_image_snapshot(folders, c.versions, false, run);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(message(r.error()), c.error) << c.name;
  }

  // A COLMAP copy that is not the prepared frame, and a mask that is a folder.
  write_text(folders.colmap_frames / "b.png", project::testing::png(4, 3, 9));
  EXPECT_FALSE(validate_versioned_colmap_image_snapshot(
      folders, {{"a.png", std::nullopt}, {"b.png", std::nullopt}}, false, run));
  // Restores the matching pair, so that the next refusal can only come from the mask.
  frame("b.png", 2);
  // A mask is named after the whole image name plus ".png", so a.png has a.png.png.
  stdfs::create_directories(folders.masks / "a.png.png");
  auto folder_mask = validate_versioned_colmap_image_snapshot(
      folders, {{"a.png", std::nullopt}, {"b.png", std::nullopt}}, false, run);
  ASSERT_FALSE(folder_mask);
  EXPECT_TRUE(folder_mask.error().is(Error::Kind::UnsupportedPath));
}

TEST_F(ColmapSnapshot, WithoutAVersionedSnapshotSavedNamesOrTheFrameCountDecide) {
  frame("frame_000001.png");
  frame("frame_000002.png", 2);
  ColmapInputSnapshot s = snapshot({});
  s.versioned = false;
  // snapshot({}) left this at 0; two frames are on disk.
  s.expected_images = 2;
  auto counted = validate_current_colmap_input_snapshot(s);
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(counted->image_count, 2u);
  s.expected_images = 3;
  EXPECT_FALSE(validate_current_colmap_input_snapshot(s));

  // The expected count is still the wrong 3, yet this passes: once saved names are present, they
  // decide instead of the count.
  s.saved_names = std::vector<std::string>{"frame_000001.png", "frame_000002.png"};
  auto named = validate_current_colmap_input_snapshot(s);
  ASSERT_TRUE(named) << named.error().display();
  s.saved_names = std::vector<std::string>{"frame_000001.png"};
  EXPECT_FALSE(validate_current_colmap_input_snapshot(s));
}

}  // namespace
}  // namespace tz::pipeline
