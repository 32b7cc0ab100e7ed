/*
 * Runs validate_legacy_shared_frames on a small source on disk: frame images, a sparse model and a
 * database, made from one in-memory model so that they agree. The first test takes the counts and
 * the content digest from the result, the second spoils one part at a time and expects an
 * incomplete-model error. Each test builds its own copy in a temporary directory, so damage does
 * not carry over.
 */
#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "media/video/legacy_frames.h"
#include "sfm/colmap_test_support.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;

using colmap_test::make_colmap4_database;
using colmap_test::make_png;
using colmap_test::read_file;
using colmap_test::sample_model;
using colmap_test::TempDir;
using colmap_test::write_file;

struct Legacy {
  TempDir dir;
  sfm::Model model = sample_model(3, 4, 2);
  stdfs::path frames = dir / "frames", db = dir / "colmap/database.db", sparse = dir / "sparse";
  bool ok = true;
  // GoogleTest's ASSERT macros cannot be used in a constructor, so failures collect in ok, which a
  // test has to assert before relying on the files. The camera size must be set before the model
  // and database are written, and has to equal the 64x48 of the frames.
  Legacy() {
    model.cameras[0].width = 64;
    model.cameras[0].height = 48;
    ok = static_cast<bool>(model.write(sparse));
    for (const auto& im : model.images) ok = ok && make_png(frames / im.name, 64, 48);
    stdfs::create_directories(db.parent_path());
    ok = ok && make_colmap4_database(db, model).empty();
  }
};

TEST(ColmapLegacy, AcceptsAConsistentSourceAndDigestsIt) {
  Legacy l;
  ASSERT_TRUE(l.ok);
  auto r = validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->frame_count, 3u);
  EXPECT_EQ(r->registered_images, 3u);
  // The digest ignores the database file's own name and follows frame bytes.
  stdfs::copy_file(l.db, l.dir / "colmap/other.db");
  auto renamed = validate_legacy_shared_frames(l.frames, l.dir / "colmap/other.db", l.sparse, 3);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->content_digest, r->content_digest);
  std::string bytes = read_file(l.frames / l.model.images[0].name);
  // The extra byte comes after the end of the PNG data, so the frame still passes as 64x48 while
  // its digest changes.
  write_file(l.frames / l.model.images[0].name, bytes + "x");
  auto changed = validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->content_digest, r->content_digest);
}

TEST(ColmapLegacy, RefusesMismatches) {
  Legacy l;
  ASSERT_TRUE(l.ok);
  // The source has 3 frames; an expected count of 0 is a mismatch like 4, not a way to skip the
  // check.
  EXPECT_TRUE(sfm::is_incomplete_model(
      error_of(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 0))));
  EXPECT_TRUE(sfm::is_incomplete_model(
      error_of(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 4))));
  // Sidecars: an empty -wal is fine, a non-empty one refused before the database is opened.
  stdfs::path wal = l.db;
  wal += "-wal";
  write_file(wal, "");
  EXPECT_TRUE(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3));
  write_file(wal, "pending");
  EXPECT_TRUE(sfm::is_incomplete_model(
      error_of(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3))));
  // Left in place, the non-empty sidecar would cause the refusals below and hide what they test.
  stdfs::remove(wal);
  // A frame that is a link, and a frame of another size.
  stdfs::path f0 = l.frames / l.model.images[0].name;
  // The link leads to the unchanged bytes, so being a link is the one thing wrong with the frame.
  stdfs::rename(f0, l.dir / "elsewhere.jpg");
  stdfs::create_symlink(l.dir / "elsewhere.jpg", f0);
  EXPECT_TRUE(sfm::is_incomplete_model(
      error_of(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3))));
  stdfs::remove(f0);
  ASSERT_TRUE(make_png(f0, 64, 50));
  EXPECT_TRUE(sfm::is_incomplete_model(
      error_of(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3))));
  // Back to a good frame, so that the next refusal can come from the database alone.
  ASSERT_TRUE(make_png(f0, 64, 48));
  // Keypoints with seven columns.
  stdfs::remove(l.db);
  ASSERT_EQ(make_colmap4_database(l.db, l.model, 0, 7), "");
  EXPECT_TRUE(sfm::is_incomplete_model(
      error_of(validate_legacy_shared_frames(l.frames, l.db, l.sparse, 3))));
}

}  // namespace
}  // namespace tz::media
