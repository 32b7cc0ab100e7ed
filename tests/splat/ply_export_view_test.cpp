/*
 * Checks a view that serves an edited PLY by byte range without first writing it to disk.
 * EditedPlyView::open validates the file and the edits and scans the rows when there is something
 * to apply; read then returns pieces of the virtual output and write_to stores all of it. The
 * tests compare those bytes with the source, with a model built by hand or with the file written
 * by export_transformed_ply_to. The view stays tied to the source file as it was at open, so a
 * later change makes both read and write_to fail.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/result_checks.h"
#include "splat/ply/ply_export.h"
#include "splat/ply/ply_export_view.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using splat::GaussianCrop;
using splat::GaussianTransform;
using testing::TempDir;

// Prefix of nearly all refusals the view gives; the scale range message comes without it.
const std::string kPrefix = "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：";

// Advances by the bytes really received, so the last range may ask past the end and get a shorter
// part. The loop ends only if read returns at least one byte before output_length, and step may
// not exceed kExportViewChunk, because read refuses longer ranges. The first error ends the loop
// and is returned.
Result<std::string> read_all(EditedPlyView& v, uint64_t step) {
  std::string out;
  CancellationToken token;
  while (out.size() < v.output_length()) {
    TZ_TRY(part, v.read(out.size(), step, token));
    out += part;
  }
  return out;
}

TEST(EditedPlyView, UneditedModelIsTheSourceByteForByte) {
  TempDir dir;
  auto m = testing::gaussian_model(5000, 45);
  m.trailer = "tail bytes";
  const std::string bytes = m.bytes();
  testing::write_bytes(dir / "src.ply", bytes);
  EditFilter f;
  // 625 bytes are 5000 bits, all clear: a bitmap is present but deletes nothing, and must be
  // treated like no edit at all.
  f.bitmap = std::string(625, '\0');
  int calls = 0;
  auto v = EditedPlyView::open(
      dir / "src.ply", {}, f, [&](uint64_t, uint64_t) { ++calls; }, CancellationToken());
  ASSERT_TRUE(v) << v.error().display();
  // With nothing to apply, open has no rows to scan and so reports no progress.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(v->output_length(), bytes.size());
  auto first = v->read(0, kExportViewChunk, CancellationToken());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, bytes.substr(0, kExportViewChunk));
  // The step is odd, so it cannot be a multiple of a row made of 4-byte floats, and the joins fall
  // inside rows.
  EXPECT_EQ(value_of(read_all(*v, 777777)), bytes);
  ASSERT_TRUE(v->write_to(dir / "out.ply", nullptr, CancellationToken()));
  EXPECT_EQ(testing::read_bytes(dir / "out.ply"), bytes);
}

// The view serves the same bytes as the transformed export of the same edits.
TEST(EditedPlyView, EditedViewEqualsTheTransformedExport) {
  TempDir dir;
  auto m = testing::gaussian_model(3000, 24);
  m.trailer = "TRAILER";
  testing::write_bytes(dir / "src.ply", m.bytes());
  GaussianTransform t;
  t.rotation = {10, 20, 30};
  t.position = {1, 2, 3};
  t.scale = 1.5;
  EditFilter f;
  f.crop = GaussianCrop::sphere({0, 0, 0}, 2000);
  f.bitmap = std::string(375, '\0');
  (*f.bitmap)[0] = 0x05;
  ASSERT_TRUE(export_transformed_ply_to(dir / "src.ply", dir / "ref.ply", t, f, nullptr, nullptr));
  const std::string want = testing::read_bytes(dir / "ref.ply");
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto v = EditedPlyView::open(
      dir / "src.ply", t, f, [&](uint64_t a, uint64_t b) { seen.emplace_back(a, b); },
      CancellationToken());
  ASSERT_TRUE(v) << v.error().display();
  // The bitmap alone removes rows 0 and 2 and would leave 2998. Fewer than that proves that the
  // crop also drops rows, so the comparison below covers both edits together.
  EXPECT_LT(v->output_vertex_count(), 2998u);
  // Open counts the 3000 source rows once, not twice as the file export does, since writing is
  // left to read and write_to.
  EXPECT_EQ(seen.front(), (std::pair<uint64_t, uint64_t>{0, 3000}));
  EXPECT_EQ(seen.back(), (std::pair<uint64_t, uint64_t>{3000, 3000}));
  EXPECT_EQ(value_of(read_all(*v, 1001)), want);  // ranges that start and end inside rows
  std::vector<double> progress;
  ASSERT_TRUE(v->write_to(
      dir / "out.ply", [&](double p) { progress.push_back(p); }, CancellationToken()));
  EXPECT_EQ(testing::read_bytes(dir / "out.ply"), want);
  ASSERT_FALSE(progress.empty());
  // write_to reports percentages, unlike the row pairs given by open, and must finish at 100.
  EXPECT_EQ(progress.back(), 100.0);
  // The destination now exists, and write_to refuses to replace it, while
  // export_transformed_ply_to overwrites its target. Callers have to pass a new path or remove the
  // old file first.
  auto again = v->write_to(dir / "out.ply", nullptr, CancellationToken());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Error::Kind::Io));
}

TEST(EditedPlyView, DeletingRowsRewritesTheCountAndKeepsTheTrailer) {
  TempDir dir;
  auto m = testing::gaussian_model(3);
  m.trailer = "T";
  testing::write_bytes(dir / "src.ply", m.bytes());
  EditFilter f;
  // Bits 0 and 2 are set, so of the three rows only row 1 remains.
  f.bitmap = std::string("\x05", 1);
  auto v = EditedPlyView::open(dir / "src.ply", {}, f, nullptr, CancellationToken());
  ASSERT_TRUE(v);
  auto one = m;
  one.count = 1;
  // The expected model has a single row, at index 0, so its value function ignores the index and
  // always gives the values of source row 1.
  one.value = [](uint64_t, const std::string& p) { return testing::PlyModel::default_value(1, p); };
  EXPECT_EQ(value_of(read_all(*v, 100)), one.bytes());
  // Reading exactly at the end is no error but gives an empty part, which lets a caller stop
  // there.
  auto end = v->read(v->output_length(), 10, CancellationToken());
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  // The length limit applies to the request, not to what is left: this file is tiny and the range
  // is still refused.
  auto big = v->read(0, kExportViewChunk + 1, CancellationToken());
  ASSERT_FALSE(big);
  EXPECT_EQ(*big.error().text(), kPrefix + "导出读取越界");
  // A crop that keeps every row leaves the header alone.
  EditFilter all{GaussianCrop::sphere({0, 0, 0}, 1e6), std::nullopt};
  auto kept = EditedPlyView::open(dir / "src.ply", {}, all, nullptr, CancellationToken());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->output_header(), m.header());
}

TEST(EditedPlyView, OpenRefusals) {
  TempDir dir;
  auto m = testing::gaussian_model(9);
  const std::string bytes = m.bytes();
  testing::write_bytes(dir / "src.ply", bytes);
  testing::write_bytes(dir / "cut.ply", bytes.substr(0, bytes.size() - 1));
  // Only a header, announcing 2^40 rows with none present. The count has to be compared with the
  // file size, not believed.
  testing::write_bytes(dir / "huge.ply", testing::ply_header(m.props, 1ull << 40));
  testing::write_bytes(dir / "empty.ply", testing::ply_header(m.props, 0));
  GaussianTransform bad;
  bad.scale = -1;
  struct Case {
    std::string name, file;
    GaussianTransform t;
    EditFilter f;
    std::string want;
  };
  EditFilter short_bits, everything, outside;
  short_bits.bitmap = std::string(1, '\0');
  everything.bitmap = std::string("\xff\x01", 2);
  // The rows have x from 0 to 8 in the PLY frame, far from a box of width 1 around 1000, so the
  // crop keeps nothing.
  outside.crop = GaussianCrop::box({1000, 0, 0}, {1, 1, 1});
  // The first case has two faults at once, a short bitmap and a negative scale, and its expected
  // text fixes the order of the checks. The bitmap and nothing-kept texts carry the prefix here,
  // while export_transformed_ply_to gives the same texts without it.
  std::vector<Case> cases = {
      {"short bitmap before the transform check", "src.ply", bad, short_bits,
       kPrefix + "Gaussian 删除位图与源 PLY 数量不一致"},
      {"nothing kept by bitmap",
       "src.ply",
       {},
       everything,
       kPrefix + "当前裁切和删除状态没有保留任何 Gaussian，无法导出"},
      {"nothing kept by crop",
       "src.ply",
       {},
       outside,
       kPrefix + "当前裁切和删除状态没有保留任何 Gaussian，无法导出"},
      {"cut file", "cut.ply", {}, {}, kPrefix + "PLY 数据不完整"},
      {"count beyond file", "huge.ply", {}, {}, kPrefix + "PLY 数据不完整"},
      {"no vertices", "empty.ply", {}, {}, kPrefix + "格式、vertex 数量或属性布局无效"},
      {"bad scale", "src.ply", bad, {}, "Uniform Scale 必须位于 0.001–10000 之间"},
  };
  for (const auto& c : cases) {
    auto v = EditedPlyView::open(dir / c.file, c.t, c.f, nullptr, CancellationToken());
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(*v.error().text(), c.want) << c.name;
  }
}

TEST(EditedPlyView, ChangedSourceAndCancellation) {
  TempDir dir;
  testing::write_bytes(dir / "src.ply", testing::gaussian_model(10).bytes());
  GaussianTransform t;
  t.scale = 2;
  auto v = EditedPlyView::open(dir / "src.ply", t, {}, nullptr, CancellationToken());
  ASSERT_TRUE(v);
  // Read and write_to take their own token on each call, so the token given to open has no part in
  // this. The view is still usable afterwards: the next failures are about the source, not the
  // cancellation.
  CancellationToken cancelled;
  cancelled.cancel();
  auto c = v->read(0, 10, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  auto w = v->write_to(dir / "c.ply", nullptr, cancelled);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_cancelled());
  // UTIME_OMIT leaves the access time alone and the second entry sets the modification time. Size
  // and content stay the same, so the view has to notice the change from the file's metadata.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src.ply").c_str(), times, 0), 0);
  auto r = v->read(0, 10, CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), kPrefix + "模型源文件已发生变化，请重新打开预览");
  // The same refusal as for read: the source is checked when the view is used, not only when it is
  // opened.
  auto w2 = v->write_to(dir / "w.ply", nullptr, CancellationToken());
  ASSERT_FALSE(w2);
  EXPECT_EQ(*w2.error().text(), kPrefix + "模型源文件已发生变化，请重新打开预览");
}

}  // namespace
}  // namespace tz::splat
