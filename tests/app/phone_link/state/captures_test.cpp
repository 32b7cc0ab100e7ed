/*
 * Checks how capture titles and file names are cleaned, how session records are saved, listed and
 * found, and which paths a capture's view offers as inputs. The name rules run as plain tables of
 * input and expected result. The other tests use a fixture that gives each one a fresh temporary
 * folder and removes it afterwards. Its `session` helper only builds a record in memory, so a test
 * must save it, or create its folder, before anything is on disk.
 */
#include "app/phone_link/state/captures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/records/crypto.h"

namespace tz::app::phone_link {
namespace {

namespace stdfs = std::filesystem;

TEST(CaptureNames, TitleAndFileNameRules) {
  // Each slash or "#" becomes an underscore, while non-ASCII letters stay. The limit is 48
  // characters and is applied before trimming: leading spaces that use it all up leave nothing of
  // "tail", so the fallback "Capture" is returned.
  const std::pair<std::string_view, std::string_view> titles[] = {
      {" \t\x01 ", "Capture"},
      {"Kitchen/Table #2", "Kitchen_Table _2"},
      {"厨房 桌子", "厨房 桌子"},
      {std::string_view("                                                 tail"), "Capture"},
      {"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij",
       "abcdefghijabcdefghijabcdefghijabcdefghijabcdefgh"},
  };
  for (auto [in, out] : titles) EXPECT_EQ(safe_title(in), out) << in;
  // Only the part after the last slash or backslash counts. Its extension is lowercased and must
  // be an accepted one, earlier dots turn into underscores, and a name with nothing before the
  // extension is refused.
  const std::pair<std::string_view, std::optional<std::string>> files[] = {
      {"IMG_0001.JPG", "IMG_0001.jpg"},
      {"a/b\\c.Mov", "c.mov"},
      {"C:\\Users\\a\\IMG 0001.JPG", "IMG 0001.jpg"},
      {"holiday.final.HEIC", "holiday_final.heic"},
      {"photo.tar.gz", std::nullopt},
      {"notes.txt", std::nullopt},
      {"README", std::nullopt},
      {".png", std::nullopt},
      {"../../etc/passwd.jpg", "passwd.jpg"},
  };
  for (auto [in, out] : files) EXPECT_EQ(safe_file_name(in), out) << in;
  // The 80-character limit covers the stem alone; the extension is added on top.
  EXPECT_EQ(safe_file_name(std::string(100, 'a') + ".png"), std::string(80, 'a') + ".png");
  // Only the text after the last dot decides, in any letter case. ".jpg" passes here although
  // `safe_file_name` refuses a bare extension, and HEIC is an accepted file name but not a photo.
  const std::pair<std::string_view, bool> photos[] = {
      {"IMG_0001.JPG", true}, {"a.Jpeg", true},  {"scan.tar.png", true}, {".jpg", true},
      {"photo.heic", false},  {"README", false}, {"name.", false},       {"jpg", false}};
  for (auto [name, photo] : photos) EXPECT_EQ(is_photo(name), photo) << name;
}

struct CaptureStoreTest : ::testing::Test {
  stdfs::path dir;
  Store store{"", ""};
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("phone-link-captures-" + crypto::uuid_v4());
    store = Store(dir / "state", dir / "captures");
  }
  void TearDown() override { stdfs::remove_all(dir); }

  CaptureSession session(std::string title, int64_t created, std::vector<std::string> names) {
    CaptureSession s;
    s.sessionId = crypto::uuid_v4();
    s.deviceId = "dev";
    s.deviceName = "Phone";
    s.title = safe_title(title);
    s.mode = "walkaround";
    s.createdAt = created;
    // Every file is recorded as 10 bytes, whatever is on disk, so expected totals are 10 times the
    // number of names.
    for (auto& n : names) s.files.push_back({n, 10, std::string(64, 'a')});
    s.status = "complete";
    s.folder = session_folder(store, title, s.sessionId).string();
    return s;
  }
};

TEST_F(CaptureStoreTest, UniqueNamesWithinACompletionAndAgainstTheFolder) {
  std::vector<std::string> used;
  stdfs::create_directories(dir / "f");
  EXPECT_EQ(unique_name(dir / "f", "IMG.jpg", used), "IMG.jpg");
  // Names clash regardless of letter case, but the caller's spelling is kept. `unique_name`
  // records each result in `used` itself, so the third call finds both the plain name and "(2)"
  // taken and moves on to "(3)".
  EXPECT_EQ(unique_name(dir / "f", "img.jpg", used), "img (2).jpg");
  EXPECT_EQ(unique_name(dir / "f", "IMG.jpg", used), "IMG (3).jpg");
  std::ofstream(dir / "f/x.jpg") << "";
  std::ofstream(dir / "f/x (2).jpg") << "";
  // With `used` emptied, only the two files on disk can push the number up to 3.
  used.clear();
  EXPECT_EQ(unique_name(dir / "f", "x.jpg", used), "x (3).jpg");
}

TEST_F(CaptureStoreTest, ListingFindingAndTheRecordedFolder) {
  EXPECT_TRUE(sessions(store).empty());
  auto old_one = session("old", 100, {"a.jpg"});
  auto new_one = session("new", 200, {"a.jpg"});
  ASSERT_TRUE(save_session(store, old_one));
  ASSERT_TRUE(save_session(store, new_one));
  auto list = sessions(store);
  ASSERT_EQ(list.size(), 2u);
  // Newest first: the session created at 200 comes before the one at 100, though it was saved
  // second.
  EXPECT_EQ(list[0].sessionId, new_one.sessionId);
  // The index is not checked against the file list; this session has a single file.
  EXPECT_EQ(part_path(list[0], 12), stdfs::path(new_one.folder) / ".part-12");
  EXPECT_TRUE(find_session(store, old_one.sessionId));
  std::string upper = old_one.sessionId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(find_session(store, upper));

  // A record that names another folder is read as the folder it sits in: nothing reaches the
  // folder it names.
  const stdfs::path elsewhere = dir / "elsewhere";
  std::string text;
  {
    auto v = old_one.to_json();
    v.set("folder", elsewhere.string());
    text = v.pretty();
  }
  // Written straight to disk because `save_session` refuses a folder outside the captures root, as
  // checked below.
  std::ofstream(stdfs::path(old_one.folder) / kSessionRecord) << text;
  auto found = find_session(store, old_one.sessionId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, old_one.folder);
  EXPECT_EQ(part_path(*found, 0).parent_path(), stdfs::path(old_one.folder));
  // And a session is never saved outside the captures root.
  auto outside = old_one;
  outside.folder = elsewhere.string();
  EXPECT_FALSE(save_session(store, outside));
  EXPECT_FALSE(stdfs::exists(elsewhere));

  // A record without its status is not a session.
  std::ofstream(stdfs::path(new_one.folder) / kSessionRecord) << R"({"sessionId":"x"})";
  // The incomplete record is skipped without failing the listing, so the older session is still
  // returned.
  EXPECT_EQ(sessions(store).size(), 1u);
}

TEST_F(CaptureStoreTest, CaptureViewInputs) {
  // The "cutout" folder is made even for zero cut-outs, so those cases also show that an empty one
  // is not reported. The session is never saved: the view works from the record passed in and the
  // folder it names.
  auto view = [&](std::vector<std::string> names, int cutouts) {
    auto s = session("t", 1, names);
    stdfs::create_directories(stdfs::path(s.folder) / "cutout");
    for (int i = 0; i < cutouts; ++i)
      std::ofstream(stdfs::path(s.folder) / "cutout" / (std::to_string(i) + ".png")) << "";
    return std::pair{capture_view(s), s.folder};
  };
  {
    auto [v, folder] = view({"a.mp4", "b.mp4"}, 0);
    ASSERT_EQ(v.find("inputPaths")->items().size(), 2u);
    EXPECT_EQ(v.find("photoCount")->as_uint(), 0u);
    EXPECT_TRUE(v.find("cutoutFolder")->is_null());
    EXPECT_EQ(v.find("totalBytes")->as_uint(), 20u);
  }
  {
    auto [v, folder] = view({"a.mov", "1.jpg", "2.jpg", "3.jpg"}, 0);
    const auto& in = v.find("inputPaths")->items();
    // The video is listed by its own path, then the capture folder stands in for all three photos.
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].as_string(), folder + "/a.mov");
    EXPECT_EQ(in[1].as_string(), folder);
  }
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::to_string(i) + ".jpg");
  {
    // Ten cut-outs for ten photos make a full set, so the "cutout" folder replaces the capture
    // folder as the input.
    auto [v, folder] = view(ten, 10);
    ASSERT_EQ(v.find("inputPaths")->items().size(), 1u);
    EXPECT_EQ(v.find("inputPaths")->items()[0].as_string(), folder + "/cutout");
    EXPECT_EQ(v.find("cutoutFolder")->as_string(), folder + "/cutout");
  }
  {
    // One cut-out short of ten, the input falls back to the original photos, so none is left out.
    auto [v, folder] = view(ten, 9);
    EXPECT_EQ(v.find("inputPaths")->items()[0].as_string(), folder);
  }
  {
    // Neither file is listed by its own path here; the folder is the single input, and the HEIC
    // adds nothing to the photo count.
    auto [v, folder] = view({"a.heic", "CLIP.MP4"}, 0);
    EXPECT_EQ(v.find("photoCount")->as_uint(), 0u);
    ASSERT_EQ(v.find("inputPaths")->items().size(), 1u);
    EXPECT_EQ(v.find("inputPaths")->items()[0].as_string(), folder);
  }
}

}  // namespace
}  // namespace tz::app::phone_link
