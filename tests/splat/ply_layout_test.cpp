/*
 * Pins down how PLY headers are parsed, rewritten and judged against the size of their file. The
 * PlyLayout tests feed header text through a PlyReader into parse_layout_with_empty, and pass the
 * resulting layout to header_with_vertex_count when a new row count is needed. The PlyInspect
 * tests write whole files and call inspect_gaussian_ply, which has its own quick checks and a
 * smaller header cap before the parser decides. Refusals are compared by exact text, so both the
 * wording and the order of the checks are part of what is tested.
 */
#include <gtest/gtest.h>

#include "splat/ply/ply.h"
#include "splat/ply/ply_validate.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using testing::gaussian_properties;
using testing::ply_header;
using testing::TempDir;

// Errors without a text of their own, such as I/O errors, fall back to display, so a comparison
// with an expected message fails readably and never dereferences an empty text.
std::string text_of(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// Adds the prefix that the parser puts before its details. Messages from the quick inspection have
// no such prefix and are compared as they are.
std::string refusal(std::string_view detail) {
  return "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：" + std::string(detail);
}

// Gives each header a fresh reader at position 0. Tests that also check where the reader stops
// create their own.
Result<PlyLayout> parse(const std::string& bytes, bool allow_empty = false) {
  PlyReader reader(bytes);
  return parse_layout_with_empty(reader, allow_empty);
}

// Property lines only, with no element line before them, so a case can put them under a vertex
// line of its choice or repeat them.
std::string props_text(const std::vector<std::string>& props) {
  std::string s;
  for (const auto& p : props) s += "property float " + p + "\n";
  return s;
}

TEST(PlyLayout, ParsesGaussianHeaderAndLeavesReaderAtFirstRow) {
  const std::string header = ply_header(gaussian_properties(45, {"nx", "ny"}), 12);
  const std::string bytes = header + "ROWS";
  PlyReader reader(bytes);
  auto layout = parse_layout_with_empty(reader, false);
  ASSERT_TRUE(layout) << layout.error().display();
  EXPECT_EQ(layout->header, header);
  EXPECT_EQ(layout->vertex_count, 12u);
  EXPECT_EQ(layout->rest_count, 45u);
  EXPECT_EQ(layout->sh_degree(), 3u);
  // Each property is a 4-byte float: 14 basic ones, 45 f_rest and the two extras make 61 columns,
  // or 244 bytes a row.
  EXPECT_EQ(layout->stride, 4u * (14 + 45 + 2));
  EXPECT_EQ(layout->offset("x"), 0u);
  EXPECT_EQ(layout->offset("nx"), 12u);  // declaration order, extras included
  // Five columns come before it, x, y, z, nx and ny, so it starts at 5 * 4 = 20. Extras shift what
  // follows them, so offsets must be looked up by name.
  EXPECT_EQ(layout->offset("f_dc_0"), 20u);
  // The row data starts where the reader stands now. One byte too many or too few would shift all
  // values read after it.
  EXPECT_EQ(reader.position(), header.size());
  char rest[4];
  ASSERT_TRUE(reader.read_exact(rest, 4));
  EXPECT_EQ(std::string(rest, 4), "ROWS");
}

TEST(PlyLayout, ToleratesCrlfBlanksFloat32AndIgnoredLines) {
  // Collects what the parser accepts: CRLF endings, blanks around lines, unknown lines, a leading
  // plus on the count and words after it. The face element is allowed because it announces no
  // rows, and its list and double properties are not held against the vertex.
  std::string h =
      "ply\r\n  comment made by hand  \r\nobj_info x\r\n"
      "element face 0\r\nproperty list uchar int vertex_indices\r\nproperty double q\r\n"
      "  element   vertex   +12 extra words\r\n";
  for (auto& p : gaussian_properties()) h += "\tproperty float32 " + p + " \r\n";
  // The format line comes after the elements here, so the parser cannot rely on having seen it
  // before the properties.
  h += "format binary_little_endian 1.0\r\nend_header\r\n";
  auto layout = parse(h);
  ASSERT_TRUE(layout) << layout.error().display();
  EXPECT_EQ(layout->vertex_count, 12u);
  EXPECT_EQ(layout->rest_count, 0u);
  const std::string rewritten = header_with_vertex_count(*layout, 7);
  // The new line keeps the CRLF of the old one and loses its leading blanks and extra words; the
  // tab of the next property line shows that nothing after it was touched.
  EXPECT_NE(rewritten.find("\r\nelement vertex 7\r\n\tproperty"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("extra words"), std::string::npos);
}

TEST(PlyLayout, RefusalsCarryTheirMessages) {
  const std::string fmt = "format binary_little_endian 1.0\n";
  const std::string gp = props_text(gaussian_properties());
  // Completes a case with a valid start, format and end, so that the part under test is the only
  // fault in it.
  auto with = [&](const std::string& vertex_and_props) {
    return "ply\n" + fmt + vertex_and_props + "end_header\n";
  };
  struct Case {
    std::string name, bytes, detail;
  };
  // Some cases fix details that are easy to change by accident. 18446744073709551616 is 2^64, one
  // more than 64 bits can hold. A tab after "property" hides the line from the parser, so x counts
  // as missing. Eight f_rest columns are numbered without a gap but match no degree, as only 0, 9,
  // 24 and 45 do. Adding f_rest_10 to f_rest_0 to f_rest_8 gives ten columns, also a wrong count,
  // yet the gap is what gets reported: numbering is checked before the count.
  std::vector<Case> cases = {
      {"no end", "ply\n" + fmt + "element vertex 1\n", "PLY header 未完整结束"},
      {"empty input", "", "PLY header 未完整结束"},
      {"not ply", "plyx\n" + fmt, "缺少 ply 文件标识"},
      {"negative count", with("element vertex -1\n" + gp), "element 数量无效"},
      {"exponent count", with("element vertex 1e3\n" + gp), "element 数量无效"},
      {"missing count", with("element vertex\n" + gp), "element 数量无效"},
      {"count overflow", with("element vertex 18446744073709551616\n" + gp), "element 数量无效"},
      {"two vertex elements", with("element vertex 1\n" + gp + "element vertex 2\n"),
       "vertex 包含重复声明"},
      {"face rows", with("element vertex 1\n" + gp + "element face 3\n"), "仅支持 vertex 数据元素"},
      {"double property", with("element vertex 1\nproperty double x\n"),
       "vertex 只支持标量 float32 属性"},
      {"uchar property", with("element vertex 1\nproperty uchar red\n"),
       "vertex 只支持标量 float32 属性"},
      {"list property", with("element vertex 1\nproperty list uchar float x\n"),
       "vertex 只支持标量 float32 属性"},
      {"duplicate property", with("element vertex 1\n" + gp + "property float x\n"),
       "vertex 包含重复属性"},
      {"ascii format", "ply\nformat ascii 1.0\nelement vertex 1\n" + gp + "end_header\n",
       "格式、vertex 数量或属性布局无效"},
      {"no vertex element", with(""), "格式、vertex 数量或属性布局无效"},
      {"no properties", with("element vertex 1\n"), "格式、vertex 数量或属性布局无效"},
      {"zero vertices", with("element vertex 0\n" + gp), "格式、vertex 数量或属性布局无效"},
      {"missing opacity",
       with("element vertex 1\n" + props_text({"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"})),
       "缺少 opacity 属性"},
      {"tab after property", with("element vertex 1\nproperty\tfloat x\n" + props_text({"y", "z"})),
       "缺少 x 属性"},
      {"eight rest", with("element vertex 1\n" + props_text(gaussian_properties(8))),
       "f_rest 属性必须完整对应 SH degree 0–3"},
      {"rest gap",
       with("element vertex 1\n" + props_text(gaussian_properties(9)) +
            "property float f_rest_10\n"),
       "f_rest 属性编号不连续"},
      {"rest without zero", with("element vertex 1\n" + gp + "property float f_rest_1\n"),
       "f_rest 属性编号不连续"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), refusal(c.detail)) << c.name;
  }
}

TEST(PlyLayout, EmptyVertexElementNeedsAllowEmptyAndRestLettersAreExtras) {
  // The suffix is not a number, so the column must not count towards the SH coefficients. It stays
  // an ordinary extra with its own offset.
  const std::string h = ply_header(gaussian_properties(0, {"f_rest_abc"}), 0);
  EXPECT_FALSE(parse(h, false));
  auto r = parse(h, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vertex_count, 0u);
  EXPECT_EQ(r->rest_count, 0u);
  EXPECT_TRUE(r->offsets.contains("f_rest_abc"));
}

TEST(PlyLayout, HeaderCapIsOneMebibyte) {
  std::string base = ply_header(gaussian_properties(), 1);
  // Cuts off the end_header line so that a padding comment can be put in front of it.
  base.resize(base.size() - std::string("end_header\n").size());
  auto sized = [&](size_t total) {
    std::string h = base;
    // The comment line takes exactly pad bytes: 8 for "comment ", pad - 9 letters and 1 for the
    // line feed. With end_header added, the header is total bytes long.
    const size_t pad = total - h.size() - std::string("end_header\n").size();
    h += "comment " + std::string(pad - 9, 'c') + "\n";
    h += "end_header\n";
    return h;
  };
  const std::string exact = sized(kPlyHeaderLimit);
  ASSERT_EQ(exact.size(), kPlyHeaderLimit);
  // The cap is inclusive: a header of exactly kPlyHeaderLimit bytes passes, and one byte more is
  // refused.
  EXPECT_TRUE(parse(exact));
  auto over = parse(sized(kPlyHeaderLimit + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(text_of(over.error()), refusal("PLY header 超过 1 MB"));
  // A line without any line feed stops being read past the cap.
  auto endless = parse("ply\n" + std::string(3 * kPlyHeaderLimit, 'a'));
  ASSERT_FALSE(endless);
  EXPECT_EQ(text_of(endless.error()), refusal("PLY header 超过 1 MB"));
}

// The rewrite replaces the very line the parser took as the vertex element, so a header whose
// vertex line uses two spaces or a tab still announces the new count.
TEST(PlyLayout, VertexCountRewriteFollowsTheParsedLine) {
  for (std::string line : {"element  vertex 5", "element vertex\t5", "   element vertex 5 junk"}) {
    const std::string h = ply_header(gaussian_properties(), 5, line);
    auto layout = parse(h);
    ASSERT_TRUE(layout) << line;
    const std::string out = header_with_vertex_count(*layout, 3);
    // The line feeds on both sides demand a complete line, so leftover blanks or words around the
    // new count would fail the search.
    EXPECT_NE(out.find("\nelement vertex 3\n"), std::string::npos) << out;
    // No property name of this model and no other header line contains a 5, so finding one means
    // that part of the old vertex line survived.
    EXPECT_EQ(out.find("5"), std::string::npos) << out;
    auto again = parse(out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->vertex_count, 3u);
  }
  // A "element vertex" text inside a comment is not the element line.
  std::string h = ply_header(gaussian_properties(), 5);
  // Offset 4 is just after "ply" and its line feed, so the comment precedes the real element line
  // and a plain text search would hit it first.
  h.insert(4, "comment element vertex 99\n");
  auto layout = parse(h);
  ASSERT_TRUE(layout);
  const std::string out = header_with_vertex_count(*layout, 2);
  EXPECT_NE(out.find("comment element vertex 99\n"), std::string::npos);
  EXPECT_NE(out.find("\nelement vertex 2\n"), std::string::npos);
}

TEST(PlyInspect, SummarisesTheHeaderOfAWholeModel) {
  TempDir dir;
  testing::PlyModel m{gaussian_properties(), 3, {}, {}, {}};
  testing::write_bytes(dir / "m.ply", m.bytes());
  auto info = inspect_gaussian_ply(dir / "m.ply");
  ASSERT_TRUE(info) << info.error().display();
  // The count comes from the header, while the size checked next covers the whole file, rows
  // included.
  EXPECT_EQ(info->splat_count, 3u);
  EXPECT_EQ(info->file_size, m.bytes().size());
}

// The rows a header announces must be in the file before anything is sized from its count; a
// model this program wrote itself must also end with its last row.
TEST(PlyInspect, RowsMustFitTheFile) {
  TempDir dir;
  const auto props = gaussian_properties();
  const size_t stride = props.size() * 4;
  testing::PlyModel whole{props, 4, {}, {}, {}};
  const std::string header = whole.header();
  // 2^31 rows of 56 bytes would be about 120 GB. The header is then padded with zeros to 600
  // bytes, so the file holds only a few rows' worth of data.
  std::string lying = ply_header(props, uint64_t{1} << 31);
  lying.resize(600, '\0');
  struct Case {
    std::string name, bytes, allowed, refused;  // "" = accepted
  } cases[] = {
      {"exact", whole.bytes(), "", ""},
      {"padded", whole.bytes() + "x", "", refusal("PLY data length mismatch")},
      {"one byte short", whole.bytes().substr(0, header.size() + 4 * stride - 1),
       refusal("PLY 数据不完整"), refusal("PLY 数据不完整")},
      {"header only", header, refusal("PLY 数据不完整"), refusal("PLY 数据不完整")},
      {"600 bytes claiming 2^31 rows", lying, refusal("PLY 数据不完整"), refusal("PLY 数据不完整")},
      {"count x row overflows 64 bits", ply_header(props, UINT64_MAX / stride + 1) + "x",
       refusal("PLY size overflow"), refusal("PLY size overflow")},
  };
  for (const auto& c : cases) {
    testing::write_bytes(dir / "c.ply", c.bytes);
    for (auto [trailer, expected] :
         {std::pair{Trailer::Allowed, c.allowed}, std::pair{Trailer::Refused, c.refused}}) {
      auto r = inspect_gaussian_ply(dir / "c.ply", trailer);
      const bool refused_mode = trailer == Trailer::Refused;
      if (expected.empty()) {
        // r.error() appears only in the failure message, which GoogleTest evaluates only when the
        // check fails, so it is not called on a successful result.
        EXPECT_TRUE(r) << c.name << " " << refused_mode << ": " << r.error().display();
      } else {
        ASSERT_FALSE(r) << c.name << " " << refused_mode;
        EXPECT_EQ(text_of(r.error()), expected) << c.name << " " << refused_mode;
      }
    }
  }
}

// A header that passes the quick inspection's checks (a "ply" line, splats, the Gaussian
// properties by name) is then judged by the parser, for the reason the training validation gives;
// one that fails them is refused with the inspection's own text.
TEST(PlyInspect, JudgesHeadersLikeTheTrainingValidation) {
  TempDir dir;
  const std::string gp = props_text(gaussian_properties());
  std::string compressed =
      "ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty float min_x\n"
      "element vertex 256\nproperty uint packed_position\nproperty uint packed_rotation\n"
      "property uint packed_scale\nproperty uint packed_color\nend_header\n";
  // The body has the size its header asks for: one chunk row of 4 bytes and 256 vertex rows of
  // four 4-byte values. The refusal therefore concerns the layout and not missing data.
  compressed += std::string(4 + 256 * 16, '\0');
  // Zeros for two rows of the plain Gaussian layout, 2 * 56 = 112 bytes.
  const std::string body(4 * gaussian_properties().size() * 2, '\0');
  struct Case {
    // An empty inspection text means that both functions must give the same refusal; it is filled
    // only where the quick check fails first.
    std::string name, bytes, detail, inspection = {};
  } cases[] = {
      {"compressed", compressed, "仅支持 vertex 数据元素", "PLY 缺少 Gaussian 属性：x"},
      {"ascii", "ply\nformat ascii 1.0\nelement vertex 2\n" + gp + "end_header\n" + body,
       "格式、vertex 数量或属性布局无效"},
      {"double",
       "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\n" + gp +
           "end_header\n" + body,
       "vertex 只支持标量 float32 属性"},
      {"no f_dc_2",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" +
           props_text({"x", "y", "z", "f_dc_0", "f_dc_1", "opacity", "scale_0", "scale_1",
                       "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) +
           "end_header\n" + std::string(13 * 4, '\0'),
       "缺少 f_dc_2 属性"},
  };
  for (const auto& c : cases) {
    testing::write_bytes(dir / "c.ply", c.bytes);
    auto inspected = inspect_gaussian_ply(dir / "c.ply");
    // Both functions get the same file, so a difference in their answers can come only from their
    // checks.
    auto validated = validate_training_ply(dir / "c.ply", CancellationToken());
    ASSERT_FALSE(inspected) << c.name;
    ASSERT_FALSE(validated) << c.name;
    EXPECT_EQ(text_of(inspected.error()), c.inspection.empty() ? refusal(c.detail) : c.inspection)
        << c.name;
    EXPECT_EQ(text_of(validated.error()), refusal(c.detail)) << c.name;
  }
}

TEST(PlyInspect, Refusals) {
  TempDir dir;
  const std::string gp = props_text(gaussian_properties());
  struct Case {
    std::string name, bytes, message;
  };
  // These texts belong to the inspection itself. Several headers have no format line and still get
  // the message of their own case, so the parser has not been asked yet. A blank after end_header
  // makes the line unrecognised here, and a count of -1 followed by a vertex line with 0 ends up
  // as a model without vertices.
  std::vector<Case> cases = {
      {"empty", "", "Brush 输出的 PLY 为空"},
      {"no end", "ply\nelement vertex 1\n" + gp, "PLY 缺少 end_header"},
      {"end with blank", "ply\nelement vertex 1\n" + gp + "end_header \n", "PLY 缺少 end_header"},
      {"invalid utf8", "ply\ncomment \xff\xfe\nelement vertex 1\n" + gp + "end_header\n",
       "PLY header 不是有效 UTF-8 文本"},
      {"not ply", "plx\nelement vertex 1\n" + gp + "end_header\n", "输出不是合法 PLY 文件"},
      {"zero", "ply\nformat binary_little_endian 1.0\nelement vertex 0\n" + gp + "end_header\n",
       "PLY 不包含 Gaussian 顶点"},
      {"no vertex", "ply\nformat binary_little_endian 1.0\n" + gp + "end_header\n",
       "PLY 不包含 Gaussian 顶点"},
      {"unreadable count first",
       "ply\nformat binary_little_endian 1.0\nelement vertex -1\nelement vertex 0\n" + gp +
           "end_header\n",
       "PLY 不包含 Gaussian 顶点"},
      {"no opacity",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" +
           props_text({"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "scale_0", "scale_1", "scale_2",
                       "rot_0", "rot_1", "rot_2", "rot_3"}) +
           "end_header\n" + std::string(13 * 4, '\0'),
       "PLY 缺少 Gaussian 属性：opacity"},
  };
  for (const auto& c : cases) {
    testing::write_bytes(dir / "c.ply", c.bytes);
    auto r = inspect_gaussian_ply(dir / "c.ply");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.message) << c.name;
  }
  auto missing = inspect_gaussian_ply(dir / "none.ply");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is reported as an I/O error, not with one of the texts above, so
  // callers can tell it from a bad model.
  EXPECT_TRUE(missing.error().is(Error::Kind::Io));
}

TEST(PlyInspect, HeaderCapIs256KiB) {
  TempDir dir;
  std::string base = "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" +
                     props_text(gaussian_properties());
  auto sized = [&](size_t total) {
    // 11 is the length of end_header with its line feed. The comment takes the remaining pad
    // bytes, 9 of them for "comment " and its line feed, so the header ends at exactly total.
    const size_t pad = total - base.size() - 11;
    return base + "comment " + std::string(pad - 9, 'c') + "\nend_header\n";
  };
  // The cap counts the header alone: the 56 zero bytes of the single row come on top of the 262144
  // and are still accepted.
  testing::write_bytes(dir / "ok.ply",
                       sized(262'144) + std::string(gaussian_properties().size() * 4, '\0'));
  EXPECT_TRUE(inspect_gaussian_ply(dir / "ok.ply"));
  // One byte over the cap and without its row. The cap message must win, since the size of the
  // rows is checked only once the header has been read. The parser alone would accept this header,
  // as its own cap is four times larger.
  testing::write_bytes(dir / "big.ply", sized(262'145));
  auto r = inspect_gaussian_ply(dir / "big.ply");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "PLY header 超过 256 KiB 安全限制");
}

}  // namespace
}  // namespace tz::splat
