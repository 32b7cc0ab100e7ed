/*
 * Fixes how a source lists its files, how it is identified, and how a material is written as JSON.
 * The three build on one another: the identity digests the members in their sorted order, so a
 * change to sorting changes stored identities, and the identity is itself a field of the
 * material's JSON. The identity tests rebuild the digest by hand from the file system's own data,
 * which catches a change of layout that comparing two results of the same code would miss.
 */
#include "pipeline/materials/inputs/material.h"

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "pipeline/materials/inputs/support.h"
#include "record_round_trip.h"

namespace tz::pipeline {
namespace {

using namespace testing;

// An error becomes the only entry, so a failed listing shows its message in the comparison and no
// path is read from an empty result.
std::vector<std::string> names(const Result<std::vector<stdfs::path>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().display()};
  for (const auto& p : *r) out.push_back(p.filename().string());
  return out;
}

TEST(InputSourceMembers, FolderListsImagesInLowerCasedNaturalOrderAndRefusesLinks) {
  TempDir t;
  const auto dir = t.path() / "set";
  png(dir / "img10.png");
  png(dir / "img2.png");
  png(dir / "B.jpg");
  png(dir / "a.jpg");
  png(dir / "IMG_0001.JPG");
  file(dir / "notes.txt");
  // A folder with an image's name is not a member either; only files count.
  stdfs::create_directories(dir / "folder.jpg");
  stdfs::create_symlink(dir / "a.jpg", dir / "notes-link.txt");  // no image name: not a member
  // With case ignored, a comes before B. Numbers compare by value, so 2 precedes 10, and IMG_0001
  // comes last because an underscore sorts after the digits.
  EXPECT_EQ(names(InputSource::image_folder(dir).members()),
            (std::vector<std::string>{"a.jpg", "B.jpg", "img2.png", "img10.png", "IMG_0001.JPG"}));

  // A photo's name that holds a link is refused, whatever it leads to, and named by position.
  png(t.path() / "outside.png");
  // The targets are one that does not exist, one that is already a member, and one outside the
  // folder.
  for (const stdfs::path& target : {dir / "missing.png", dir / "a.jpg", t.path() / "outside.png"}) {
    SCOPED_TRACE(target.string());
    stdfs::create_symlink(target, dir / "y_link.png");
    auto out = InputSource::image_folder(dir).members();
    // The five images above sort before y_link.png, which makes the link the sixth of six.
    EXPECT_EQ(message_of(out),
              "INVALID_PATH: 输入是符号链接，不会跟随读取（第 6 张图片，共 6 张）");
    EXPECT_FALSE(InputSource::image_folder(dir).identity().has_value());
    // Frees the name, since creating the next link would fail while this one exists.
    stdfs::remove(dir / "y_link.png");
  }

  EXPECT_TRUE(error_of(InputSource::image_folder(t.path() / "gone").members()).is(Error::Kind::Io));
  EXPECT_TRUE(error_of(InputSource::image_folder(dir / "a.jpg").members())
                  .is(Error::Kind::UnsupportedPath));
}

TEST(InputSourceMembers, ListSortsByNameAsGivenThenPathAndKeepsRepeats) {
  // Case counts in a list, unlike in a folder, so B.jpg precedes a.jpg. The two files named a.jpg
  // are ordered by their whole paths, and b/1.jpg stays in twice. Nothing here creates these
  // files; listing them succeeds all the same.
  const auto list = InputSource::images(
      {"c/img10.png", "a/2.jpg", "b/1.jpg", "a.jpg", "B.jpg", "c/img2.png", "b/1.jpg", "z/a.jpg"});
  auto m = list.members();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::vector<stdfs::path>{"b/1.jpg", "b/1.jpg", "a/2.jpg", "B.jpg", "a.jpg",
                                          "z/a.jpg", "c/img2.png", "c/img10.png"}));
  // A video is its own single member, unchecked.
  EXPECT_EQ(*InputSource::video("nowhere.mp4").members(), std::vector<stdfs::path>{"nowhere.mp4"});
}

// Rebuilds the digest independently of the code under test. The order of the updates is the
// format: label, layout number, then for each file its path, device, inode, size and times. The
// files must be passed in member order, as nothing is sorted here.
std::string manual_identity(std::string_view label, const std::vector<stdfs::path>& files) {
  crypto::Sha256 h;
  h.update(label);
  h.update_u64_le(3);  // the layout that holds device, inode and change time
  for (const auto& f : files) {
    // The canonical path goes into the digest, so different spellings of one path give the same
    // result.
    const auto c = stdfs::canonical(f);
    struct stat st {};
    ::stat(c.c_str(), &st);
    h.update_field(c.native());
    h.update_u64_le(static_cast<uint64_t>(st.st_dev));
    h.update_u64_le(static_cast<uint64_t>(st.st_ino));
    h.update_u64_le(static_cast<uint64_t>(st.st_size));
    // The marker keeps pedantic builds from warning about the 128-bit type, which is not standard
    // C++.
    __extension__ typedef unsigned __int128 u128;
    // Seconds and nanoseconds become one number: 1700000000 and 123456789 give
    // 1700000000123456789.
    u128 ns = static_cast<u128>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec;
    // Feeds all 16 bytes, lowest first, so the result does not depend on the machine's byte order.
    for (int i = 0; i < 16; ++i, ns >>= 8) {
      const uint8_t b = static_cast<uint8_t>(ns);
      h.update(&b, 1);
    }
    h.update_u64_le(static_cast<uint64_t>(fs::FileIdentity::of(st).changed_ns));
  }
  return h.finish_hex();
}

TEST(InputSourceIdentity, DigestsLabelPathsDevicesInodesSizesAndNanosecondTimes) {
  TempDir t;
  const auto a = png(t.path() / "s" / "a.png");
  const auto b = png(t.path() / "s" / "b.png", 8, 8);
  // A time with a nanosecond part, so that a digest built on whole seconds would not match.
  set_mtime(a, 1700000000, 123456789);
  const std::string folder_id = *InputSource::image_folder(t.path() / "s").identity();
  EXPECT_EQ(folder_id, manual_identity("folder", {a, b}));
  // Given as b, a but digested as a, b: the order in which files were picked does not matter.
  EXPECT_EQ(*InputSource::images({b, a}).identity(), manual_identity("images", {a, b}));
  EXPECT_EQ(*InputSource::images({b, a}).identity(), *InputSource::images({a, b}).identity());
  // The files are the same and only the label differs, which keeps a folder apart from a list of
  // its images.
  EXPECT_NE(*InputSource::images({a, b}).identity(), folder_id);
  EXPECT_EQ(*InputSource::video(a).identity(), manual_identity("video", {a}));
  EXPECT_NE(*InputSource::video(a).identity(), *InputSource::images({a}).identity());
  // A repeated file is digested twice, in keeping with the members, which hold repeats.
  EXPECT_EQ(*InputSource::images({a, a}).identity(), manual_identity("images", {a, a}));

  // Another file of the same size put in its place with the same modification time is another
  // material: its inode differs.
  const std::string before = *InputSource::video(a).identity();
  stdfs::copy_file(a, t.path() / "twin.png");
  set_mtime(t.path() / "twin.png", 1700000000, 123456789);
  stdfs::rename(t.path() / "twin.png", a);
  EXPECT_NE(*InputSource::video(a).identity(), before);

  // Empty sources digest their label and layout alone.
  stdfs::create_directories(t.path() / "empty");
  // The text file is no image, so the folder exists and has no members.
  file(t.path() / "empty" / "readme.txt");
  EXPECT_EQ(*InputSource::image_folder(t.path() / "empty").identity(),
            manual_identity("folder", {}));
  EXPECT_EQ(*InputSource::images({}).identity(), manual_identity("images", {}));

  // A member that is no regular file, or is gone.
  auto dir_video = InputSource::video(t.path() / "s").identity();
  ASSERT_FALSE(dir_video.has_value());
  EXPECT_TRUE(dir_video.error().is(Error::Kind::UnsupportedPath));
  EXPECT_TRUE(error_of(InputSource::video(t.path() / "none.mp4").identity()).is(Error::Kind::Io));
}

TEST(InputSourceIdentity, FollowsPathSizeAndTimeButNotContent) {
  TempDir t;
  const auto dir = t.path() / "s";
  const auto a = file(dir / "a.jpg", "1234");
  file(dir / "b.jpg", "5678");
  set_mtime(a, 1600000000);
  // Asks for the identity anew at each call, so it reflects the files as they are at that moment.
  const auto id = [&] { return *InputSource::image_folder(dir).identity(); };
  const std::string before = id();

  file(a, "abcd");  // same size, time restored: unseen
  set_mtime(a, 1600000000);
  EXPECT_EQ(id(), before);
  set_mtime(a, 1600000001);  // touched
  EXPECT_NE(id(), before);
  set_mtime(a, 1600000000);
  file(a, "abcde");  // grown
  set_mtime(a, 1600000000);
  EXPECT_NE(id(), before);
  file(a, "abcd");
  set_mtime(a, 1600000000);
  // ASSERT, because the rename check means something only if the identity is back at its starting
  // value first.
  ASSERT_EQ(id(), before);
  stdfs::rename(a, dir / "c.jpg");  // renamed
  EXPECT_NE(id(), before);
  stdfs::rename(dir / "c.jpg", a);
  ASSERT_EQ(id(), before);
  stdfs::copy(dir, t.path() / "copy");  // copied elsewhere (times kept)
  set_mtime(t.path() / "copy" / "a.jpg", 1600000000);
  EXPECT_NE(*InputSource::image_folder(t.path() / "copy").identity(), before);

  // Ten seconds before 1970. A negative time has no place in the unsigned value that is digested,
  // so the whole identity fails with a plain message.
  set_mtime(a, -10);
  auto early = InputSource::image_folder(dir).identity();
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(Error::Kind::Message));
}

TEST(MaterialInputJson, RoundTripsAndRefusals) {
  // Sets each optional field to something other than its default, so that a dropped field would
  // show.
  const std::string full =
      R"({"id":"m1","source":{"kind":"images","paths":["/a.jpg","/b.jpg"]},"identity":"abc",)"
      R"("projection":"equirectangular","imageMatchingStrategy":"sequential",)"
      R"("cameraRelation":"unsure","confirmedSmallImages":true,"confirmedImageOrder":true,)"
      R"("frameRemovalFps":2.5})";
  const std::string defaults =
      R"({"id":"m","source":{"kind":"video","path":"/v.mp4"},"identity":null,)"
      R"("projection":"auto","imageMatchingStrategy":"exhaustive","cameraRelation":null,)"
      R"("confirmedSmallImages":false,"confirmedImageOrder":false,"frameRemovalFps":null})";
  // Key order does not matter on reading, null is accepted for optional fields, and the array form
  // may stop after the source. An unknown key inside the source is ignored. In the row with 5, the
  // last five characters of the defaults, "null}", are cut off and replaced, as the whole number
  // is written back as 5.0.
  struct Case {
    std::string in, out;
  } cases[] = {
      {full, full},
      {R"({"source":{"path":"/v.mp4","kind":"video"},"id":"m"})", defaults},
      {R"({"id":"m","source":{"kind":"video","path":"/v.mp4"},"cameraRelation":null,"identity":null})",
       defaults},
      {R"(["m",["video","/v.mp4"]])", defaults},
      {R"({"id":"m","source":{"kind":"video","path":"/v.mp4","extra":[1]},"frameRemovalFps":5})",
       defaults.substr(0, defaults.size() - 5) + "5.0}"},
      {R"({"id":"f","source":{"kind":"imageFolder","path":"/d"}})",
       R"({"id":"f","source":{"kind":"imageFolder","path":"/d"},"identity":null,)"
       R"("projection":"auto","imageMatchingStrategy":"exhaustive","cameraRelation":null,)"
       R"("confirmedSmallImages":false,"confirmedImageOrder":false,"frameRemovalFps":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tz::testing::round_trip<MaterialInput>(c.in), c.out) << c.in;

  // Null is refused where a field has a default but is not optional. Kinds are case-sensitive, and
  // a list of images needs paths as an array, not path. An array has room for nine elements, so
  // the tenth fails, and an unknown key is an error at this level though not inside the source.
  const char* refused[] = {
      R"({"id":"m","source":{"kind":"video","path":"/v"},"tenth":1})",
      R"({"id":"m","source":{"kind":"video","path":"/v"},"projection":null})",
      R"({"id":"m","source":{"kind":"video","path":"/v"},"imageMatchingStrategy":null})",
      R"({"id":"m","source":{"kind":"video","path":"/v"},"confirmedSmallImages":null})",
      R"({"id":1,"source":{"kind":"video","path":"/v"}})",
      R"({"source":{"kind":"video","path":"/v"}})",
      R"({"id":"m"})",
      R"({"id":"m","id":"n","source":{"kind":"video","path":"/v"}})",
      R"({"id":"m","source":{"path":"/v"}})",
      R"({"id":"m","source":{"kind":"Video","path":"/v"}})",
      R"({"id":"m","source":{"kind":"images","path":"/v"}})",
      R"({"id":"m","source":{"kind":"video","kind":"video","path":"/v"}})",
      R"({"id":"m","source":{"kind":"images","paths":"/v"}})",
      R"(["m"])",
      R"(["m",["video","/v"],null,"auto","exhaustive",null,false,false,null,1])",
      R"(["m",["video"]])",
  };
  for (const char* r : refused) {
    auto m = json::from_text<MaterialInput>(r);
    EXPECT_FALSE(m.has_value()) << r;
    if (!m) {
      EXPECT_TRUE(m.error().is(Error::Kind::Json)) << r;
    }
  }
  // Relies on the entry with the unknown key staying first in the list; the message must name that
  // key.
  auto unknown = json::from_text<MaterialInput>(refused[0]);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().display().find("tenth"), std::string::npos);
}

TEST(MaterialInputJson, TextWritersRefuseAPathThatIsNotUtf8AndTheValueFormSortsKeys) {
  MaterialInput m;
  m.id = "m";
  m.source = InputSource::video(std::string("/v\xff.mp4"));
  // Building the JSON value succeeds with the bad byte in it; the check comes when it is turned
  // into text, in both the compact and the pretty form.
  auto text = compact_text(m.to_json());
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().is(Error::Kind::Json));
  EXPECT_FALSE(pretty_text(m.to_json()).has_value());

  m.source = InputSource::video("/v.mp4");
  // JSON has no way to write infinity, so it comes out as null, just like a rate that was not set.
  m.frameRemovalFps = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      sorted_value(m.to_json()).dump(),
      R"({"cameraRelation":null,"confirmedImageOrder":false,"confirmedSmallImages":false,)"
      R"("frameRemovalFps":null,"id":"m","identity":null,"imageMatchingStrategy":"exhaustive",)"
      R"("projection":"auto","source":{"kind":"video","path":"/v.mp4"}})");
}

}  // namespace
}  // namespace tz::pipeline
