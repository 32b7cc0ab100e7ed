#include "pipeline/roads/reshoot/entry/novelty.h"

#include <gtest/gtest.h>

#include "core/files/input_access.h"
#include "core/result_checks.h"
#include "image/test_support.h"
#include "project/test_env.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

std::string refusal(const Status& s) {
  if (s) return "accepted";
  return s.error().text() ? *s.error().text() : s.error().display();
}

// The source made from one material.
SourceMaterials of(const stdfs::path& material) {
  return SourceMaterials{{material}, {}};
}

// A source project folder and FFmpeg-made material around it.
class Novelty : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    project = dir / "projects" / "source";
    stdfs::create_directories(project / "work" / "frames");
  }
  stdfs::path video(const std::string& name, const std::string& source) {
    stdfs::path p = dir / name;
    stdfs::create_directories(p.parent_path());
    EXPECT_TRUE(tz::testing::make_lavfi_video(p, source, 1.0, "libx264", "yuv420p")) << name;
    return p;
  }
  // Three PNG frames of a lavfi source.
  stdfs::path frames(const std::string& name, const std::string& source) {
    stdfs::path folder = dir / name;
    stdfs::create_directories(folder);
    EXPECT_TRUE(
        tz::testing::run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                source, "-frames:v", "3", (folder / "img_%02d.png").string()}));
    return folder;
  }
  stdfs::path project;
};

TEST_F(Novelty, VideoEqualToTheSourceMaterialIsRefusedWhateverItsNameOrPlace) {
  const stdfs::path original = video("material/garden.mp4", "testsrc=size=64x48:rate=10");
  const stdfs::path fresh = video("new/walk.mp4", "testsrc2=size=64x48:rate=10");
  const stdfs::path copy = dir / "elsewhere" / "renamed.mov";
  stdfs::create_directories(copy.parent_path());
  stdfs::copy_file(original, copy);

  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(original), copy, false)),
            kRepeatedMaterial);
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(original), original, false)),
            kRepeatedMaterial);
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(original), fresh, false)), "accepted");

  // A new video placed inside the source project is refused for its place alone.
  const stdfs::path inside = project / "work" / "walk.mp4";
  stdfs::copy_file(fresh, inside);
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(original), inside, false)),
            kRepeatedMaterial);
  // "/a/bc" does not lie under "/a/b".
  const stdfs::path sibling = dir / "projects" / "source-2" / "walk.mp4";
  stdfs::create_directories(sibling.parent_path());
  stdfs::copy_file(fresh, sibling);
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(original), sibling, false)),
            "accepted");

  // Material that has gone since the source was made skips its comparison.
  stdfs::remove(original);
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(original), copy, false)), "accepted");
}

TEST_F(Novelty, ImageFolderSharingOneIdenticalImageIsRefused) {
  const stdfs::path material = frames("material", "testsrc=size=64x48:rate=10");
  const stdfs::path fresh = frames("fresh", "testsrc2=size=64x48:rate=10");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(material), fresh, true)), "accepted");

  // One byte-identical copy among new images, under another name.
  stdfs::copy_file(material / "img_02.png", fresh / "zz_copy.png");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(material), fresh, true)),
            kRepeatedMaterial);

  // The same picture re-encoded is new material.
  stdfs::remove(fresh / "zz_copy.png");
  ASSERT_TRUE(tz::testing::run_quiet({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i",
                                      (material / "img_02.png").string(), "-q:v", "3",
                                      (fresh / "zz_reencoded.jpg").string()}));
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(material), fresh, true)), "accepted");
}

TEST_F(Novelty, ImageFolderForAVideoSourceIsComparedWithThePreparedFrames) {
  const stdfs::path material = video("material/garden.mp4", "testsrc=size=64x48:rate=10");
  const stdfs::path prepared = frames("prepared", "testsrc=size=64x48:rate=10");
  for (const auto& e : stdfs::directory_iterator(prepared))
    stdfs::copy_file(e.path(), project / "work" / "frames" / e.path().filename());
  const stdfs::path fresh = frames("fresh", "testsrc2=size=64x48:rate=10");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(material), fresh, true)), "accepted");
  stdfs::copy_file(prepared / "img_01.png", fresh / "again.png");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(material), fresh, true)),
            kRepeatedMaterial);
  // The prepared frames folder itself lies inside the project.
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, of(material), project / "work" / "frames",
                                                true)),
            kRepeatedMaterial);
}

// A source made from several materials is compared with each: a video equal to any of its
// videos, or a folder sharing a photo with its photo folder or with one of its listed images.
TEST_F(Novelty, EveryMaterialOfASourceMadeFromSeveralCounts) {
  const stdfs::path v1 = video("material/v1.mp4", "testsrc=size=64x48:rate=10");
  const stdfs::path v2 = video("material/v2.mp4", "testsrc=size=64x48:rate=7");
  const stdfs::path photos = frames("material/photos", "mandelbrot=size=64x48");
  const stdfs::path listed = frames("material/listed", "rgbtestsrc=size=64x48");
  // What such a project records as its material: its own empty "source" folder.
  stdfs::create_directories(project / "source");
  const SourceMaterials materials{{project / "source", v1, v2, photos}, {listed / "img_03.png"}};
  const stdfs::path fresh_video = video("new/walk.mp4", "testsrc2=size=64x48:rate=10");
  const stdfs::path fresh = frames("new/photos", "testsrc2=size=64x48:rate=10");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, materials, fresh_video, false)),
            "accepted");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, materials, fresh, true)), "accepted");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, materials, v2, false)), kRepeatedMaterial);
  stdfs::copy_file(listed / "img_03.png", fresh / "zz_listed.png");
  EXPECT_EQ(refusal(ensure_reshoot_input_is_new(project, materials, fresh, true)),
            kRepeatedMaterial);
  stdfs::remove(fresh / "zz_listed.png");
  stdfs::copy_file(photos / "img_01.png", fresh / "zz_photo.png");
  EXPECT_EQ(refusal(ensure_reshoot_images_are_new(project, materials, {fresh / "zz_photo.png"})),
            kRepeatedMaterial);
}

// A photo of the capture is opened once and read only through that descriptor: one swapped for a
// link (here to the source's own photo, which reading the name would find) between its check and
// its open is refused by the opener, not compared by name.
TEST_F(Novelty, ACapturePhotoIsOpenedOnceAndNeverThroughALink) {
  const stdfs::path material = frames("material/photos", "testsrc=size=64x48:rate=10");
  const stdfs::path fresh = frames("new/photos", "testsrc2=size=64x48:rate=10");
  std::vector<stdfs::path> opened;
  fs::set_input_open_hook([&](const stdfs::path& p) {
    opened.push_back(p);
    if (p.filename() != "img_02.png" || stdfs::is_symlink(p)) return;
    stdfs::remove(p);
    stdfs::create_symlink(material / "img_02.png", p);
  });
  auto swapped = ensure_reshoot_input_is_new(project, of(material), fresh, true);
  fs::set_input_open_hook({});
  ASSERT_FALSE(swapped);
  EXPECT_NE(refusal(swapped), kRepeatedMaterial);
  // Each photo was opened once, in order, up to the swapped one.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].filename(), "img_01.png");
  EXPECT_EQ(opened[1].filename(), "img_02.png");
}

TEST_F(Novelty, ContentComparisonAndFingerprint) {
  write(dir / "empty1", "");
  write(dir / "empty2", "");
  write(dir / "a", "abcd");
  write(dir / "b", "abce");
  write(dir / "big1", std::string(600000, 'x'));
  write(dir / "big2", std::string(599999, 'x') + "y");  // differs only in the third chunk
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c :
       {Case{"empty1", "empty2", true}, Case{"a", "a", true}, Case{"a", "b", false},
        Case{"big1", "big2", false}, Case{"big1", "big1", true}, Case{"a", "missing", false}}) {
    auto r = files_have_same_content(dir / c.a, dir / c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.same) << c.a << " " << c.b;
  }
  EXPECT_EQ(files_have_same_content(dir, dir).value_or(true), false);  // folders are no files
  EXPECT_EQ(image_sequences_share_content(dir / "a", dir).value_or(true), false);

  auto empty = file_fingerprint(dir / "empty1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (FileFingerprint{0, kFnvOffsetBasis}));
  write(dir / "one", "a");
  EXPECT_EQ(value_of(file_fingerprint(dir / "one")), (FileFingerprint{1, 0xaf63dc4c8601ec8cull}));
  EXPECT_EQ(file_fingerprint(dir / "big1")->size, 600000u);
  auto missing = file_fingerprint(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().io_error());
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
