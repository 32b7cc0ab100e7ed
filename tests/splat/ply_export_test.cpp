/*
 * Runs the file-to-file PLY export on small generated models and compares the written bytes, the
 * returned count and the error texts. Most tests go through run, which passes progress and cancel
 * hooks to export_transformed_ply_to, and then read the destination back. The export makes two
 * passes over the source rows and renames its result into place last, so a refused or cancelled
 * run must leave the old destination as it was and no .tmp file beside it. Deletion bitmaps hold
 * one bit per source row, lowest bit first.
 */
#include <gtest/gtest.h>

#include "splat/ply/ply_export.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using splat::GaussianCrop;
using splat::GaussianTransform;
using testing::TempDir;

// Looks only at the directory itself, not below it, and picks entries by their .tmp ending. An
// empty result after a run means that the export has removed or renamed its temporary file.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

// A progress callback is passed even when the caller gives no vector; it then drops the pairs. It
// captures by reference, which holds because the export calls it only while this function is still
// running.
Result<PlyInfo> run(const std::filesystem::path& src, const std::filesystem::path& dst,
                    const GaussianTransform& t, const EditFilter& f,
                    std::vector<std::pair<uint64_t, uint64_t>>* progress = nullptr,
                    std::function<bool()> cancel = nullptr) {
  return export_transformed_ply_to(
      src, dst, t, f,
      [&](uint64_t a, uint64_t b) {
        if (progress) progress->emplace_back(a, b);
      },
      cancel);
}

TEST(PlyExport, IdentityCopiesRowsAndTrailerAndRewritesTheVertexLine) {
  TempDir dir;
  auto m = testing::gaussian_model(5, 9);
  m.vertex_line = "  element vertex 5 words";
  m.trailer = "TRAILER BYTES";
  testing::write_bytes(dir / "src.ply", m.bytes());
  auto info = run(dir / "src.ply", dir / "out.ply", GaussianTransform{}, EditFilter{});
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->splat_count, 5u);
  // From here the model describes the expected output: leading blanks and extra words are gone
  // from the vertex line even though no row was dropped, and all other bytes match the source.
  m.vertex_line = "element vertex 5";
  EXPECT_EQ(testing::read_bytes(dir / "out.ply"), m.bytes());
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Dropping rows from a source whose vertex line uses two spaces still gives a file that
// announces the kept count.
TEST(PlyExport, DroppedRowsAreAnnouncedWhateverTheVertexLineSpacing) {
  TempDir dir;
  auto m = testing::gaussian_model(9);
  m.vertex_line = "element  vertex 9";
  m.trailer = "tail";
  testing::write_bytes(dir / "src.ply", m.bytes());
  EditFilter f;
  // Row i is bit i % 8 of byte i / 8: 0x05 sets bits 0 and 2, and 0x01 in the second byte sets bit
  // 8. The explicit length makes the string the two bytes that nine rows need.
  f.bitmap = std::string("\x05\x01", 2);  // rows 0, 2 and 8 deleted
  auto info = run(dir / "src.ply", dir / "out.ply", GaussianTransform{}, f);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->splat_count, 6u);
  const std::string out = testing::read_bytes(dir / "out.ply");
  PlyReader reader(out);
  auto layout = parse_layout_with_empty(reader, false);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->vertex_count, 6u);
  // The file must end exactly after six rows and the four trailer bytes, so neither a dropped row
  // nor padding can remain in between.
  EXPECT_EQ(out.size(), layout->header.size() + 6 * layout->stride + 4);
  // Row 0 of the output is source row 1.
  EXPECT_EQ(testing::row_value(out, layout->header.size(), layout->stride, 0, 0), 1.0f);
  EXPECT_EQ(out.substr(out.size() - 4), "tail");
}

TEST(PlyExport, TransformsKeptRowsAndCrops) {
  TempDir dir;
  auto m = testing::gaussian_model(4);  // x = 0..3 in the PLY frame
  testing::write_bytes(dir / "src.ply", m.bytes());
  GaussianTransform t;
  // The crop is tested after the transform. Source x = 0, 1, 2, 3 becomes 0, -2, -4, -6 in the
  // editor frame, and the box of centre -3 and width 3 holds only -2 and -4.
  t.scale = 2;
  EditFilter f;
  // Editor-frame x is −(2·x): keep rows with editor x within [-4.5, -1.5], i.e. rows 1 and 2.
  f.crop = GaussianCrop::box({-3, 0, 0}, {3, 100, 100});
  auto info = run(dir / "src.ply", dir / "out.ply", t, f);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->splat_count, 2u);
  const std::string out = testing::read_bytes(dir / "out.ply");
  // The model has no trailer, so the header length is whatever precedes the two kept rows. The
  // values read there are back in the PLY frame, so x is 2 and 4 with a positive sign.
  const size_t hl = out.size() - 2 * m.props.size() * 4;
  EXPECT_EQ(testing::row_value(out, hl, m.props.size() * 4, 0, 0), 2.0f);
  EXPECT_EQ(testing::row_value(out, hl, m.props.size() * 4, 1, 0), 4.0f);
}

TEST(PlyExport, RefusalsLeaveNothingBehind) {
  TempDir dir;
  auto m = testing::gaussian_model(9);
  testing::write_bytes(dir / "src.ply", m.bytes());
  // An existing destination makes damage visible: each refusal below must leave these three bytes
  // untouched.
  testing::write_bytes(dir / "out.ply", "OLD");
  struct Case {
    std::string name;
    GaussianTransform t;
    EditFilter f;
    std::string message;
  };
  GaussianTransform bad_scale;
  bad_scale.scale = 0;
  GaussianTransform far;
  // Finite as a double but above the float32 maximum of about 3.4e38, so the moved position cannot
  // be stored in a row.
  far.position = {1e39, 0, 0};
  EditFilter all_deleted, too_long;
  all_deleted.bitmap = std::string("\xff\x01", 2);
  // Nine rows take two bytes. A third byte is refused even though it deletes nothing, since the
  // length must fit the row count exactly.
  too_long.bitmap = std::string(3, '\0');
  std::vector<Case> cases = {
      {"all deleted", {}, all_deleted, "当前裁切和删除状态没有保留任何 Gaussian，无法导出"},
      {"bitmap too long", {}, too_long, "Gaussian 删除位图与源 PLY 数量不一致"},
      {"scale", bad_scale, {}, "Uniform Scale 必须位于 0.001–10000 之间"},
      {"overflow",
       far,
       {},
       "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：Transform 导致 position "
       "溢出"},
  };
  for (const auto& c : cases) {
    auto r = run(dir / "src.ply", dir / "out.ply", c.t, c.f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(*r.error().text(), c.message) << c.name;
    EXPECT_EQ(testing::read_bytes(dir / "out.ply"), "OLD") << c.name;
    EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
  }
  // A file cut inside its rows fails as the short read of its rows, before any output exists; a
  // bitmap that does not fit the header is refused before that.
  const std::string bytes = m.bytes();
  testing::write_bytes(dir / "cut.ply", bytes.substr(0, bytes.size() - 3));
  auto r = run(dir / "cut.ply", dir / "out.ply", {}, {});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr) << r.error().display();
  EXPECT_EQ(r.error().io_error()->display(), "failed to fill whole buffer");
  EXPECT_TRUE(leftovers(dir.path()).empty());
  EditFilter short_bits;
  // One byte covers only eight of the nine rows. The source is cut as well, so getting the bitmap
  // message shows which check runs first.
  short_bits.bitmap = std::string(1, '\0');
  auto bits = run(dir / "cut.ply", dir / "out.ply", {}, short_bits);
  ASSERT_FALSE(bits);
  EXPECT_EQ(*bits.error().text(), "Gaussian 删除位图与源 PLY 数量不一致");
}

TEST(PlyExport, ProgressCountsBothPasses) {
  TempDir dir;
  testing::write_bytes(dir / "src.ply", testing::gaussian_model(10000).bytes());
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ASSERT_TRUE(run(dir / "src.ply", dir / "out.ply", {}, {}, &seen));
  // The total is twice the row count, one share for each pass, with reports every 4096 rows. The
  // second pass continues from 10000, giving 10000 + 4096 = 14096 and 10000 + 8192 = 18192. The
  // end of the first pass has no report of its own.
  std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 20000}, {4096, 20000}, {8192, 20000}, {14096, 20000}, {18192, 20000}, {20000, 20000}};
  EXPECT_EQ(seen, want);
  seen.clear();
  // The sphere keeps all rows, and the reports must be the same as without a crop.
  EditFilter crop{GaussianCrop::sphere({0, 0, 0}, 1e9), std::nullopt};
  ASSERT_TRUE(run(dir / "src.ply", dir / "out.ply", {}, crop, &seen));
  EXPECT_EQ(seen, want);
}

TEST(PlyExport, CancelAtTheLastPointKeepsTheOldDestination) {
  TempDir dir;
  testing::write_bytes(dir / "src.ply", testing::gaussian_model(10).bytes());
  testing::write_bytes(dir / "out.ply", "OLD");
  // Cancellation points: start, first pass, second pass chunk, trailer, before the rename.
  int asked = 0;
  // Ten rows fit in one chunk, so the callback is asked exactly five times and the fifth answer
  // comes with the output already complete. A larger model would add chunk points and move the
  // position that 5 stands for.
  auto r = run(dir / "src.ply", dir / "out.ply", {}, {}, nullptr, [&] { return ++asked == 5; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(testing::read_bytes(dir / "out.ply"), "OLD");
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // This entry point takes a directory and chooses the name edit.ply itself, returning the path
  // together with the PlyInfo. Running it after the cancelled export also shows that the source is
  // still usable.
  auto ok = export_transformed_ply_with_edits(dir / "src.ply", dir.path(), {}, {}, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, dir / "edit.ply");
  EXPECT_EQ(ok->second.splat_count, 10u);
}

}  // namespace
}  // namespace tz::splat
