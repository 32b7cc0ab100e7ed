/*
 * Checks the model's file formats from both sides: what is written, what the file readers and the
 * in-memory parsers accept, and what validation and the image name rule refuse. Many tests write a
 * sample model, patch bytes at computed offsets or build records by hand, and then look at the
 * kind of error as well as the failure. Parsing and validation are separate steps, so some input
 * here parses although a validated load would refuse it. The last tests cover replacing a model
 * folder, where a failed write must leave the earlier contents and no extra entry beside them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/errors/io_kinds.h"
#include "core/result_checks.h"
#include "sfm/colmap_test_support.h"
#include "sfm/model/colmap_model.h"

namespace tz::sfm {
namespace {

using colmap_test::put;
using colmap_test::read_file;
using colmap_test::sample_model;
using colmap_test::TempDir;
using colmap_test::write_file;
using colmap_test::write_text_set;

using colmap_test::message_of;

// Builds one images.bin record: 4-byte id, seven doubles for the pose (unit quaternion, zero
// translation), 4-byte camera id 1, the name with its closing NUL, and an 8-byte observation
// count. The name "a.jpg" gives 64 + 6 + 8 = 78 bytes. No observations are appended, so a non-zero
// n2d describes data that the record lacks.
std::string image_record(uint32_t id, std::string_view name, uint64_t n2d = 0) {
  std::string r;
  put<uint32_t>(r, id);
  for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) put(r, v);
  put<uint32_t>(r, 1);
  r.append(name);
  r.push_back('\0');
  put<uint64_t>(r, n2d);
  return r;
}

TEST(ColmapModelFiles, BinaryWriteReadRoundTripKeepsOrderAndValues) {
  TempDir dir;
  Model m = sample_model(4, 6, 3);
  std::swap(m.images[0], m.images[3]);  // ids out of order stay out of order
  // NaN is unequal to itself, so the images cannot be compared as a whole below; their count,
  // first id and last x are checked instead. The format reader lets this value through, while
  // read_model refuses it.
  m.images[1].observations.push_back({std::nan(""), 1.0, std::nullopt});
  ASSERT_TRUE(m.write(dir / "sparse/0"));
  auto back = read_model_format(dir / "sparse/0", true);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->cameras, m.cameras);
  ASSERT_EQ(back->images.size(), m.images.size());
  EXPECT_EQ(back->images[0].id, 4u);
  EXPECT_TRUE(std::isnan(back->images[1].observations.back().x));
  EXPECT_EQ(back->points, m.points);
  // Unlinked observations are written with COLMAP's invalid id.
  std::string bytes = read_file(dir / "sparse/0/images.bin");
  // The id field is 8 bytes wide, so the invalid id appears in the file as eight 0xff bytes.
  std::string invalid_id(8, '\xff');
  EXPECT_NE(bytes.find(invalid_id), std::string::npos);
}

TEST(ColmapModelFiles, TextAndBinaryFormsLoadAsTheSameModel) {
  TempDir dir;
  Model m = sample_model(3, 5, 2);
  m.images[1].name = "sub dir/one space.jpg";
  ASSERT_TRUE(m.write(dir / "bin"));
  // The binary form keeps a name byte for byte, so only the text copy gets the extra blanks. Both
  // must load as "sub dir/one space.jpg" to be the same model.
  m.images[1].name = "sub dir/one \t space.jpg";  // runs of blanks in a text name become one space
  write_text_set(m, dir / "txt");
  auto b = read_model(dir / "bin");
  auto t = read_model(dir / "txt");
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_TRUE(same_model(*b, *t));
  EXPECT_EQ(t->images[1].name, "sub dir/one space.jpg");
}

// The readers go through the files in 8 KiB pieces: records that span pieces, image names and
// lines longer than a piece, CR LF endings whose CR ends a piece and a last line without LF read
// as the same model as the in-memory parsers give.
TEST(ColmapModelFiles, StreamedReadersMatchTheInMemoryParsers) {
  TempDir dir;
  Model m = sample_model(7, 30, 3);
  for (size_t i = 0; i < m.images.size(); ++i) {
    // The shortest name is over 8200 bytes, so each one crosses at least one 8192-byte boundary.
    // The 900 added observations take 900 * 24 = 21600 bytes per image in the binary form, which
    // makes the observation blocks span pieces too.
    m.images[i].name = fmt::format("frames/{}/{}.jpg", std::string(8200 + 37 * i, 'n'), i);
    for (int k = 0; k < 900; ++k)
      m.images[i].observations.push_back(
          {0.25 * k + static_cast<double>(i), 1.5 * k, std::nullopt});
  }
  ASSERT_TRUE(m.write(dir / "bin"));
  auto bin = read_model_format(dir / "bin", true);
  ASSERT_TRUE(bin) << bin.error().display();
  EXPECT_EQ(*bin, m);
  auto direct = parse_model_binary(read_file(dir / "bin" / "cameras.bin"),
                                   read_file(dir / "bin" / "images.bin"),
                                   read_file(dir / "bin" / "points3D.bin"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, m);

  write_text_set(m, dir / "lf");
  auto crlf = [](std::string t) {
    std::string out;
    for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // The comment line shifts the line break across the first piece boundary. With pad 8190, "#" is
  // byte 0, the x characters fill bytes 1 to 8190, CR is byte 8191, the last of the piece, and LF
  // opens the next one. Pad 8189 puts both in the first piece; 8191 and 8192 put both in the
  // second.
  for (size_t pad : {8189u, 8190u, 8191u, 8192u}) {
    const std::string head = "#" + std::string(pad, 'x') + "\r\n";
    const std::string cams = crlf(read_file(dir / "lf" / "cameras.txt"));
    const std::string ims = head + crlf(read_file(dir / "lf" / "images.txt"));
    std::string pts = head + crlf(read_file(dir / "lf" / "points3D.txt"));
    // Removes exactly the two bytes of the final CR LF.
    pts.resize(pts.size() - 2);  // the last point line ends without a line break
    write_file(dir / "txt" / "cameras.txt", cams);
    write_file(dir / "txt" / "images.txt", ims);
    write_file(dir / "txt" / "points3D.txt", pts);
    auto streamed = read_model_format(dir / "txt", false);
    ASSERT_TRUE(streamed) << pad << ": " << streamed.error().display();
    auto parsed = parse_model_text(cams, ims, pts);
    ASSERT_TRUE(parsed) << pad;
    // The two text paths must agree exactly, whereas the comparison with the original model uses
    // the tolerance of same_model.
    EXPECT_EQ(*streamed, *parsed) << pad;
    EXPECT_TRUE(same_model(*streamed, m)) << pad;
  }
}

TEST(ColmapModelFiles, BinaryRefusalsNeverCrashOrOverAllocate) {
  Model m = sample_model(3, 4, 2);
  TempDir dir;
  ASSERT_TRUE(m.write(dir.path()));
  const std::string cams = read_file(dir / "cameras.bin");
  const std::string ims = read_file(dir / "images.bin");
  const std::string pts = read_file(dir / "points3D.bin");

  // Every truncation of images.bin and points3D.bin fails cleanly.
  for (size_t cut = 0; cut < ims.size(); ++cut) {
    EXPECT_FALSE(parse_model_binary(cams, ims.substr(0, cut), pts)) << cut;
  }
  for (size_t cut = 0; cut < pts.size(); ++cut) {
    EXPECT_FALSE(parse_model_binary(cams, ims, pts.substr(0, cut))) << cut;
  }
  // Oversized counts are refused before anything is reserved.
  for (uint64_t huge : {uint64_t{1} << 60, UINT64_MAX, uint64_t{1000}}) {
    std::string bad_images = ims, bad_points = pts;
    std::memcpy(bad_images.data(), &huge, 8);
    std::memcpy(bad_points.data(), &huge, 8);
    auto a = parse_model_binary(cams, bad_images, pts);
    auto b = parse_model_binary(cams, ims, bad_points);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_TRUE(is_incomplete_model(a.error()));
    EXPECT_TRUE(is_incomplete_model(b.error()));
  }
  // A 2-D point count and a track length beyond the file.
  std::string obs_count = ims;
  uint64_t many = uint64_t{1} << 40;
  // Skips the 8-byte image count, the 64 bytes of id, pose and camera id, and the name with its
  // NUL, which leads to the first image's observation count.
  std::memcpy(obs_count.data() + 8 + 64 + m.images[0].name.size() + 1, &many, 8);
  EXPECT_TRUE(is_incomplete_model(error_of(parse_model_binary(cams, obs_count, pts))));
  std::string track_len = pts;
  // Skips the 8-byte point count and 43 bytes of the first point: id 8, position 24, colour 3 and
  // error 8. The track length comes next.
  std::memcpy(track_len.data() + 8 + 43, &many, 8);
  EXPECT_TRUE(is_incomplete_model(error_of(parse_model_binary(cams, ims, track_len))));

  // Trailing bytes: accepted after cameras, refused after images and points.
  EXPECT_TRUE(parse_model_binary(cams + "x", ims, pts));
  EXPECT_TRUE(is_incomplete_model(error_of(parse_model_binary(cams, ims + "x", pts))));
  EXPECT_TRUE(is_incomplete_model(error_of(parse_model_binary(cams, ims, pts + "x"))));

  // A truncation inside a fixed field is the I/O case.
  std::string one = ims.substr(0, 8 + 80);
  // The count goes from 3 to 1 because 80 bytes cannot hold three records, and a count beyond the
  // file is refused as an incomplete model, not as an end of file.
  one[0] = 1;
  auto eof = parse_model_binary(cams, one, pts);
  ASSERT_FALSE(eof);
  ASSERT_TRUE(eof.error().is(Error::Kind::Io));
  EXPECT_TRUE(is_unexpected_eof(*eof.error().io_error()));
}

// The readers' I/O errors carry their kinds: a file that ends inside a record is an unexpected
// end of file and a text file that is not UTF-8 is invalid data, so that a caller can tell a
// damaged model from one it could not read.
TEST(ColmapModelFiles, DamagedFilesGiveTheirKindsOfIoError) {
  Model m = sample_model(3, 4, 2);
  TempDir binary;
  ASSERT_TRUE(m.write(binary.path()));
  // The same cut and count change as for the parser above, now sent through files and read_model.
  std::string ims = read_file(binary / "images.bin").substr(0, 8 + 80);
  ims[0] = 1;
  write_file(binary / "images.bin", ims);
  auto cut = read_model(binary.path());
  ASSERT_FALSE(cut);
  // read_model may wrap the cause in further errors, so the I/O error is looked up at the
  // innermost level.
  ASSERT_TRUE(cut.error().innermost().io_error()) << cut.error().display();
  EXPECT_TRUE(is_unexpected_eof(*cut.error().innermost().io_error()));

  TempDir text;
  write_text_set(m, text.path());
  std::string images = read_file(text / "images.txt");
  // The bad byte goes into a header comment, which shows that the encoding is checked even in
  // lines that carry no data.
  images.insert(images.find("# Image list") + 2, "\xff");
  write_file(text / "images.txt", images);
  auto bad = read_model(text.path());
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().innermost().io_error()) << bad.error().display();
  EXPECT_TRUE(is_invalid_data(*bad.error().innermost().io_error()));
  EXPECT_EQ(bad.error().innermost().io_error()->display(), "stream did not contain valid UTF-8");
}

TEST(ColmapModelFiles, BinaryImageNamesAreCappedAndMustBeUtf8) {
  Model m = sample_model(1, 1, 1);
  TempDir dir;
  ASSERT_TRUE(m.write(dir.path()));
  const std::string cams = read_file(dir / "cameras.bin");
  std::string pts;
  // A points file holding only the count 0 is enough here: parsing accepts an empty point list,
  // although validate refuses such a model.
  put<uint64_t>(pts, 0);
  // The limit is counted without the NUL: 32768 bytes pass and one more is refused.
  for (size_t len : {size_t{32768}, size_t{32769}}) {
    std::string ims;
    put<uint64_t>(ims, 1);
    ims += image_record(1, std::string(len, 'a'));
    auto r = parse_model_binary(cams, ims, pts);
    EXPECT_EQ(static_cast<bool>(r), len == 32768) << len;
  }
  std::string ims;
  put<uint64_t>(ims, 1);
  // In the binary form a name that is not UTF-8 makes the model incomplete; in the text form the
  // same fault is an I/O error.
  ims += image_record(1, "\xff\xfe.jpg");
  EXPECT_TRUE(is_incomplete_model(error_of(parse_model_binary(cams, ims, pts))));
}

TEST(ColmapModelFiles, CameraCountsAndModelIds) {
  // Writes the count as given but at most 100001 records. A record is 24 bytes plus 8 per
  // parameter, so 48 bytes with three parameters.
  auto cams_bin = [](uint64_t count, int32_t model_id, size_t params) {
    std::string b;
    put<uint64_t>(b, count);
    for (uint64_t i = 0; i < std::min<uint64_t>(count, 100001); ++i) {
      put<uint32_t>(b, static_cast<uint32_t>(i + 1));
      put<int32_t>(b, model_id);
      put<uint64_t>(b, 100);
      put<uint64_t>(b, 50);
      for (size_t k = 0; k < params; ++k) put<double>(b, 100.0);
    }
    return b;
  };
  EXPECT_TRUE(parse_cameras_binary(cams_bin(100000, 0, 3)));
  for (uint64_t n : {uint64_t{0}, uint64_t{100001}}) {
    auto r = parse_cameras_binary(cams_bin(n, 0, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "Invalid COLMAP camera count");
  }
  // No parameters follow these ids, so the refusal must come from the id itself, before any
  // parameter is read.
  for (int32_t id : {12, 16, -1}) {
    auto r = parse_cameras_binary(cams_bin(1, id, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), fmt::format("原项目使用了暂不支持的相机模型编号 {}", id));
  }
  // Both parameters are 100 although the height is 50. Parsing does not compare them with the
  // image size; camera_trainable does that.
  auto erp = parse_cameras_binary(cams_bin(1, 17, 2));
  ASSERT_TRUE(erp);
  EXPECT_EQ((*erp)[0].model, "EQUIRECTANGULAR");
  // id 0, repeated ids and non-finite parameters.
  std::string dup = cams_bin(2, 0, 3);
  // The second record starts after the 8-byte count and the first record's 24 + 24 bytes. Its id,
  // 2, is overwritten with 1, a repeat of the first.
  std::memcpy(dup.data() + 8 + 24 + 24, "\x01\0\0\0", 4);
  EXPECT_EQ(message_of(error_of(parse_cameras_binary(dup))), "Invalid COLMAP camera data");

  std::string many;
  // One line above the limit of 100000, so the text parser is held to the same maximum as the
  // binary one.
  for (int i = 1; i <= 100001; ++i) many += fmt::format("{} SIMPLE_PINHOLE 10 10 5 5 5\n", i);
  EXPECT_EQ(message_of(error_of(parse_cameras_text(many))), "Invalid COLMAP camera count");
  EXPECT_EQ(message_of(error_of(parse_cameras_text("# only a comment\n\n"))),
            "Invalid COLMAP camera count");
}

TEST(ColmapModelFiles, TextCameraLines) {
  // The cases separate faults by stage. Fewer than five tokens is an incomplete line, and a wrong
  // number of parameters has its own message. "x" fails as a number, while "inf" is read as one
  // and then refused as camera data, as is a width of 0.
  struct Case {
    const char* line;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"+7 PINHOLE 640 480 500 500 320 240", nullptr},
      {"7 PINHOLE 640 480 500 500 320", "COLMAP cameras.txt 的 PINHOLE 相机参数数量无效"},
      {"7 pinhole 640 480 500 500 320 240", "原项目使用了暂不支持的相机模型 pinhole"},
      {"-7 PINHOLE 640 480 500 500 320 240", "COLMAP 相机 ID 无效"},
      {"7.0 PINHOLE 640 480 500 500 320 240", "COLMAP 相机 ID 无效"},
      {"7 PINHOLE 640 480 500 x 320 240", "COLMAP 相机参数无效"},
      {"7 PINHOLE -640 480 500 500 320 240", "COLMAP 相机宽度无效"},
      {"7 PINHOLE 640 + 500 500 320 240", "COLMAP 相机高度无效"},
      {"7 PINHOLE 640 480", "COLMAP cameras.txt 内容不完整"},
      {"7 PINHOLE 0 480 500 500 320 240", "Invalid COLMAP camera data"},
      {"7 PINHOLE 640 480 inf 500 320 240", "Invalid COLMAP camera data"},
      {"7 EQUIRECTANGULAR 4096 2048 4096 2048", nullptr},
  };
  for (const auto& c : cases) {
    // Each line is wrapped in a leading comment, blanks on both sides and a CR LF ending, none of
    // which may change the outcome.
    auto r = parse_cameras_text(std::string("# c\n  ") + c.line + "  \r\n");
    if (!c.error) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().display();
      EXPECT_EQ((*r)[0].id, 7u);
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(message_of(r.error()), c.error) << c.line;
    }
  }
}

TEST(ColmapModelFiles, TextImagesAndPointsLayout) {
  const std::string cams = "1 SIMPLE_PINHOLE 100 100 50 50 50\n";
  const std::string pts_empty = "";
  // Blank 2-D point line: no observations; -1 unlinked; comments before an image line skipped.
  auto ok =
      parse_model_text(cams, "# c\n\n1 1 0 0 0 0 0 0 1 a.jpg\n\n2 1 0 0 0 0 0 0 1 b.jpg\n1 2 -1\n",
                       "# p\n5 1 2 3 4 5 6 0.5\n");
  ASSERT_TRUE(ok) << ok.error().display();
  // The blank line after a.jpg is consumed as its points line. If it were skipped like a blank
  // line between records, the line of b.jpg would be read as points.
  EXPECT_TRUE(ok->images[0].observations.empty());
  ASSERT_EQ(ok->images[1].observations.size(), 1u);
  EXPECT_FALSE(ok->images[1].observations[0].point3d_id);
  EXPECT_TRUE(ok->points[0].track.empty());

  const char* bad_images[] = {
      "1 1 0 0 0 0 0 0 1 a.jpg\n",          // image line ends the file
      "1 1 0 0 0 0 0 0 1 a.jpg",            // same without LF
      "1 1 0 0 0 0 0 0 1 a.jpg\n1 2\n",     // 2-D tokens not a multiple of 3
      "1 1 0 0 0 0 0 0 1\n\n",              // fewer than 10 tokens
      "1 1 0 0 0 0 0 0 x a.jpg\n\n",        // bad camera id
      "1 1 0 0 0 0 0 0 1 a.jpg\n1 2 -2\n",  // bad point id
      "1 1 0 0 0 0 0 0 1 a.jpg\n# c\n",     // comment taken as the 2-D line: tokens not x3
  };
  for (const char* ims : bad_images) {
    auto r = parse_model_text(cams, ims, pts_empty);
    ASSERT_FALSE(r) << ims;
    EXPECT_TRUE(is_incomplete_model(r.error())) << ims;
  }
  // In order: the error value is missing, a track element has only one of its two numbers, a
  // colour exceeds 255, and an observation index is negative.
  const char* bad_points[] = {"5 1 2 3 4 5 6\n", "5 1 2 3 4 5 6 0.5 1\n", "5 1 2 3 256 5 6 0.5\n",
                              "5 1 2 3 4 5 6 0.5 1 -1\n"};
  for (const char* p : bad_points) {
    EXPECT_TRUE(is_incomplete_model(error_of(parse_model_text(cams, "", p)))) << p;
  }
  // Non-UTF-8 text is the I/O case.
  EXPECT_TRUE(
      error_of(parse_model_text(cams, "1 1 0 0 0 0 0 0 1 \xff.jpg\n\n", "")).is(Error::Kind::Io));
}

TEST(ColmapModelFiles, ValidateRefusesBrokenModels) {
  EXPECT_TRUE(sample_model().validate());
  // Each case changes a fresh sample model, so the faults never add up. The accepted cases mark
  // the near side of a limit, such as an error of exactly 0.
  struct Case {
    const char* what;
    void (*change)(Model&);
    bool ok;
  } cases[] = {
      {"no points", [](Model& m) { m.points.clear(); }, false},
      {"error -0.5", [](Model& m) { m.points[0].error = -0.5; }, false},
      {"error 0", [](Model& m) { m.points[0].error = 0; }, true},
      {"quaternion norm 1.0001",
       [](Model& m) {
         // The squares add up to 1 + 0.01 * 0.01 = 1.0001, a length of about 1.00005, which is too
         // far from 1.
         m.images[0].qvec = {1, 0, 0, 0.01};
       },
       false},
      {"quaternion norm 1.000009",
       [](Model& m) {
         // Here the squares add up to 1.000009, a length of about 1.0000045, which is still
         // accepted.
         m.images[0].qvec = {1, 0, 0, 0.003};
       },
       true},
      {"same names", [](Model& m) { m.images[1].name = m.images[0].name; }, false},
      {"colon", [](Model& m) { m.images[0].name = "c:x.jpg"; }, false},
      {"backslash", [](Model& m) { m.images[0].name = "a\\x.jpg"; }, false},
      {"sub-folder", [](Model& m) { m.images[0].name = "dir/x.jpg"; }, true},
      {"duplicate point id", [](Model& m) { m.points[1].id = m.points[0].id; }, false},
      {"missing camera", [](Model& m) { m.images[0].camera_id = 9; }, false},
      {"nan observation", [](Model& m) { m.images[0].observations[0].x = NAN; }, false},
      {"one-way link", [](Model& m) { m.images[0].observations[0].point3d_id = m.points[0].id; },
       false},
      {"repeated track element",
       [](Model& m) { m.points[0].track.push_back(m.points[0].track[0]); }, false},
      {"track to unlinked",
       [](Model& m) {
         // Observation 0 of the sample image has no point, so the track names an observation that
         // does not point back. The one-way link case is the reverse; links must agree in both
         // directions.
         m.points[0].track.push_back({m.images[0].id, 0});
       },
       false},
  };
  for (const auto& c : cases) {
    Model m = sample_model();
    c.change(m);
    auto r = m.validate();
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    if (!r) {
      EXPECT_TRUE(is_incomplete_model(r.error())) << c.what;
    }
  }
}

// A name must start with a real component and hold no "..", line break or NUL. "." components,
// doubled slashes and a closing slash are accepted after the first component.
TEST(ColmapModelFiles, SafeImageNames) {
  for (const char* ok : {"a.jpg", "a/./b", "a//b", "dir/x.jpg", "a/", "a/."}) {
    EXPECT_TRUE(is_safe_image_name(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "./a", "../a", "a/../b", ".", "..", "a\nb", "a\rb"}) {
    EXPECT_FALSE(is_safe_image_name(bad)) << bad;
  }
  // The length is passed explicitly because a plain string would end at the NUL and be tested as
  // the acceptable name "a".
  EXPECT_FALSE(is_safe_image_name(std::string_view("a\0b", 3)));
}

TEST(ColmapModelFiles, WriteReplacesTheWholeSetAndKeepsOtherEntries) {
  TempDir dir;
  stdfs::path target = dir / "model";
  ASSERT_TRUE(sample_model(2, 2, 1).write(target));
  write_file(target / "notes.txt", "keep");
  stdfs::create_directories(target / "extra");
  // The second model has more images and points, so a file left over from the first one would show
  // up in the comparison.
  Model bigger = sample_model(5, 9, 3);
  ASSERT_TRUE(bigger.write(target));
  auto back = read_model(target);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, bigger);
  EXPECT_EQ(read_file(target / "notes.txt"), "keep");
  EXPECT_TRUE(stdfs::is_directory(target / "extra"));
  // Nothing temporary is left beside the folder.
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A write that fails part-way (here the file-size limit cuts images.bin short, as a full disk
// would) leaves the model that was there whole and readable, and no partial folder beside it.
TEST(ColmapModelFiles, WriteFailingMidFileLeavesTheOldModelReadable) {
  TempDir dir;
  const stdfs::path target = dir / "model";
  const Model old = sample_model(2, 2, 1);
  ASSERT_TRUE(old.write(target));
  const std::string old_cameras = read_file(target / "cameras.bin");
  const Model bigger = sample_model(40, 60, 3);
  // The file-size limit applies to a whole process, and lowering the hard limit cannot normally be
  // undone, so the failing write runs in a child. The child reports through its exit status, 0 for
  // the expected I/O error, and leaves with _exit so that it runs neither the destructor of the
  // shared TempDir nor the rest of the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    // The limit holds for each file separately. A camera file with one PINHOLE camera is 8 + 24 +
    // 32 = 64 bytes, giving a limit of 320. The new images.bin needs at least 40 * 73 = 2920 bytes
    // and cannot fit.
    const rlimit limit{old_cameras.size() + 256, old_cameras.size() + 256};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = bigger.write(target);
    ::_exit(!r && r.error().is(Error::Kind::Io) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the write did not fail as an I/O error";
  // Read in the parent, which has no lowered limit, after the child has ended.
  auto back = read_model(target);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, old);
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(ColmapModelFiles, FailedWriteLeavesNothingBehind) {
  TempDir dir;
  // A regular file stands where the model folder should go. The write must fail without replacing
  // it, so its contents are checked afterwards.
  write_file(dir / "model", "not a folder");
  auto r = sample_model().write(dir / "model");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io));
  EXPECT_EQ(read_file(dir / "model"), "not a folder");
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tz::sfm
