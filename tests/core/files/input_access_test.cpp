#include "core/files/input_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/result_checks.h"
#include "image/test_support.h"

namespace tz::fs {
namespace {

TEST(InputAccess, AdmitsByWholeComponentsUnderCanonicalRoots) {
  tz::testing::TempDir tmp;
  const auto dir = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(dir / "photos" / "day1");
  std::filesystem::create_directories(dir / "photos2");
  std::ofstream(dir / "photos" / "day1" / "a.png") << "x";
  std::ofstream(dir / "photos2" / "b.png") << "x";
  std::filesystem::create_symlink(dir / "photos", dir / "link");
  std::filesystem::create_symlink(dir / "photos2" / "b.png", dir / "photos" / "escape.png");

  const std::filesystem::path photos[] = {dir / "photos"};
  const std::filesystem::path through_link[] = {dir / "link"};
  struct Case {
    std::filesystem::path input;
    std::span<const std::filesystem::path> roots;
    const char* code;  // empty: admitted
  };
  const Case cases[] = {
      {dir / "photos" / "day1" / "a.png", photos, ""},
      {dir / "photos", photos, ""},
      {dir / "link" / "day1" / "a.png", photos, ""},               // the canonical input counts
      {dir / "photos2" / "b.png", photos, "PATH_NOT_AUTHORIZED"},  // a name prefix is no parent
      {dir / "photos" / "escape.png", photos, "PATH_NOT_AUTHORIZED"},
      {dir / "photos" / "day1" / "a.png", through_link, "PATH_NOT_AUTHORIZED"},
      {dir / "photos" / "missing.png", photos, "INVALID_PATH"},
  };
  for (const auto& c : cases) {
    auto r = authorize_input(c.input, c.roots);
    if (*c.code == '\0') {
      ASSERT_TRUE(r) << c.input << ": " << r.error().display();
      EXPECT_EQ(*r, std::filesystem::canonical(c.input));
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().code, c.code) << c.input;
      EXPECT_FALSE(r.error().task_id || r.error().run_id || r.error().reason);
    }
  }
  EXPECT_EQ(error_of(authorize_input(dir / "photos2" / "b.png", photos)).display(),
            "PATH_NOT_AUTHORIZED: 素材路径不在设置中授权的目录内");
  EXPECT_EQ(error_of(authorize_input(dir / "nothing", photos)).display(),
            "INVALID_PATH: 输入不存在或不可访问");
}

std::string read_through(const OpenedInput& opened) {
  std::ifstream in(opened.descriptor_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InputAccess, OpensTheCheckedFileOnceAndNeverThroughALink) {
  tz::testing::TempDir tmp;
  const auto dir = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(dir / "root" / "day1");
  std::filesystem::create_directories(dir / "outside");
  std::ofstream(dir / "root" / "day1" / "walk.mp4") << "inside";
  std::ofstream(dir / "outside" / "secret.mp4") << "secret";
  std::filesystem::create_symlink(dir / "outside" / "secret.mp4", dir / "root" / "swapped.mp4");
  std::filesystem::create_symlink(dir / "outside", dir / "root" / "folder-link");
  std::filesystem::create_symlink(dir / "root" / "day1" / "walk.mp4", dir / "root" / "alias.mp4");
  const std::filesystem::path roots[] = {dir / "root"};

  struct Case {
    std::filesystem::path input;
    const char* code;  // empty: opened
  };
  const Case cases[] = {
      {dir / "root" / "day1" / "walk.mp4", ""},
      {dir / "root" / "alias.mp4", ""},  // a link that stays inside opens its canonical file
      {dir / "root" / "swapped.mp4", "PATH_NOT_AUTHORIZED"},
      {dir / "root" / "folder-link" / "secret.mp4", "PATH_NOT_AUTHORIZED"},
      {dir / "root" / "day1", "INVALID_PATH"},  // a folder is no input file
      {dir / "root" / "missing.mp4", "INVALID_PATH"},
      {std::filesystem::path(std::string(dir / "root" / "day1" / "walk.mp4") + '\0' + "x"),
       "INVALID_PATH"},
  };
  for (const auto& c : cases) {
    auto opened = open_input(c.input, roots);
    if (*c.code == '\0') {
      ASSERT_TRUE(opened) << c.input << ": " << opened.error().display();
      EXPECT_EQ(opened->canonical(), dir / "root" / "day1" / "walk.mp4");
      EXPECT_EQ(read_through(*opened), "inside");
    } else {
      ASSERT_FALSE(opened) << c.input;
      EXPECT_EQ(opened.error().code, c.code) << c.input;
    }
  }

  // Once open, the name no longer matters: the descriptor keeps reading the checked file, and
  // the name that now leads elsewhere is refused when confirmed.
  auto opened = open_input(dir / "root" / "day1" / "walk.mp4", roots);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(confirm_unchanged(*opened, roots));
  std::filesystem::remove(dir / "root" / "day1" / "walk.mp4");
  std::filesystem::create_symlink(dir / "outside" / "secret.mp4",
                                  dir / "root" / "day1" / "walk.mp4");
  EXPECT_EQ(read_through(*opened), "inside");
  EXPECT_EQ(error_of(confirm_unchanged(*opened, roots)).code, "PATH_NOT_AUTHORIZED");
  std::filesystem::remove(dir / "root" / "day1" / "walk.mp4");
  std::ofstream(dir / "root" / "day1" / "walk.mp4") << "other!";
  EXPECT_EQ(error_of(confirm_unchanged(*opened, roots)).display(),
            "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成");

  // A folder is refused for what it is.
  EXPECT_EQ(error_of(open_input(dir / "root" / "day1", roots)).display(),
            "INVALID_PATH: 输入不是普通文件");

  // Without roots every file may be opened, still never through a link met after the check;
  // the exact open refuses any link in the path as written.
  EXPECT_TRUE(open_input(dir / "outside" / "secret.mp4", std::nullopt));
  EXPECT_TRUE(open_exact(dir / "outside" / "secret.mp4"));
  // With no roots to fall outside of, a link met where a resolved path was means that the path
  // changed since it was resolved.
  EXPECT_EQ(error_of(open_exact(dir / "root" / "alias.mp4")).display(),
            "INPUT_CHANGED: 素材文件已发生变化，请重新分析后再生成");
  EXPECT_EQ(error_of(open_exact(dir / "root" / "folder-link" / "secret.mp4")).code,
            "INPUT_CHANGED");
}

TEST(InputAccess, APathWithANulIsRefusedRatherThanCutShort) {
  tz::testing::TempDir tmp;
  const auto dir = std::filesystem::canonical(tmp.path());
  std::ofstream(dir / "a.mp4") << "x";
  const std::filesystem::path roots[] = {dir};
  const std::filesystem::path cut(std::string((dir / "a.mp4").native()) + '\0' + "/../../etc");
  EXPECT_EQ(error_of(authorize_input(cut, roots)).display(),
            "INVALID_PATH: 路径中包含空字符（NUL），已拒绝");
  EXPECT_EQ(error_of(open_exact(cut)).code, "INVALID_PATH");
}

// A folder of inputs is opened once without following a link; its entries are looked at and its
// members opened through it, so a member swapped for a link or for another file after the
// listing is refused, and a folder swapped after the open is never read.
TEST(InputAccess, AFolderIsListedAndItsMembersOpenedThroughItsOneOpen) {
  tz::testing::TempDir tmp;
  const auto dir = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(dir / "photos" / "sub");
  std::filesystem::create_directories(dir / "outside");
  std::ofstream(dir / "photos" / "a.jpg") << "a";
  std::ofstream(dir / "photos" / "b.jpg") << "b";
  std::ofstream(dir / "outside" / "secret.jpg") << "secret";
  std::filesystem::create_symlink(dir / "outside" / "secret.jpg", dir / "photos" / "c.jpg");
  std::filesystem::create_symlink(dir / "outside", dir / "folder-link");

  // A link the caller named is resolved once, by the check; nothing after it follows one.
  EXPECT_TRUE(open_input_folder(dir / "folder-link", std::nullopt));
  const std::filesystem::path roots[] = {dir / "photos"};
  EXPECT_EQ(error_of(open_input_folder(dir / "outside", roots)).code, "PATH_NOT_AUTHORIZED");
  EXPECT_EQ(error_of(open_input_folder(dir / "photos" / "a.jpg", roots)).code, "INVALID_PATH");

  auto folder = open_input_folder(dir / "photos", roots);
  ASSERT_TRUE(folder) << folder.error().display();
  auto entries = list_entries(*folder);
  ASSERT_TRUE(entries) << entries.error().display();
  std::map<std::string, FolderEntry> by_name;
  for (const auto& e : *entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name["a.jpg"].regular && !by_name["a.jpg"].link);
  EXPECT_TRUE(by_name["c.jpg"].link && !by_name["c.jpg"].regular);
  EXPECT_FALSE(by_name["sub"].regular || by_name["sub"].link);

  auto a = open_member(*folder, "a.jpg", &by_name["a.jpg"].identity);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->canonical(), dir / "photos" / "a.jpg");
  EXPECT_EQ(read_through(*a), "a");
  EXPECT_EQ(error_of(open_member(*folder, "c.jpg")).code, "PATH_NOT_AUTHORIZED");
  // The same link in a folder that no roots restrict is refused for what it is.
  auto open = open_input_folder(dir / "photos", std::nullopt);
  ASSERT_TRUE(open);
  EXPECT_EQ(error_of(open_member(*open, "c.jpg")).display(),
            "INVALID_PATH: " + std::string(kLinkRefusedMessage));
  // A link put at a name listed as a file is a change.
  EXPECT_EQ(error_of(open_member(*open, "c.jpg", &by_name["a.jpg"].identity)).code,
            "INPUT_CHANGED");
  EXPECT_EQ(error_of(open_member(*folder, "../outside/secret.jpg")).code, "INVALID_PATH");
  // Another file put at a listed name is not the file listed.
  std::filesystem::remove(dir / "photos" / "b.jpg");
  std::ofstream(dir / "photos" / "b.jpg") << "b";
  EXPECT_EQ(error_of(open_member(*folder, "b.jpg", &by_name["b.jpg"].identity)).code,
            "INPUT_CHANGED");
  // The open folder is the folder that was opened, whatever its name leads to by now.
  std::filesystem::rename(dir / "photos", dir / "moved");
  std::filesystem::create_symlink(dir / "outside", dir / "photos");
  EXPECT_EQ(error_of(open_member(*folder, "secret.jpg")).code, "INVALID_PATH");
  EXPECT_TRUE(open_member(*folder, "a.jpg"));
}

// The change time counts for a file someone else may write (a rewrite in place with its times put
// back still moves it), and not for one only the running user may change, whose change time the
// run's own hard link moves.
TEST(InputAccess, TheChangeTimeIsPartOfAnIdentityWhereAnotherCouldWriteTheFile) {
  tz::testing::TempDir tmp;
  const auto file = std::filesystem::canonical(tmp.path()) / "photo.jpg";
  std::ofstream(file) << "photo";
  struct Case {
    const char* what;
    mode_t mode;
    bool counts;
  };
  for (const Case& c : {Case{"private", 0644, false}, Case{"group-writable", 0664, true},
                        Case{"world-writable", 0646, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(only_ours(before), !c.counts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto link = file.parent_path() / "link.jpg";
    std::filesystem::create_hard_link(file, link);  // moves the change time only
    std::filesystem::remove(link);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(FileIdentity::of(before) == FileIdentity::of(after), !c.counts);
  }
}

TEST(InputAccess, DescriptorPathsAreRecognisedExactly) {
  EXPECT_EQ(descriptor_of("/proc/self/fd/7"), 7);
  for (const char* other : {"/proc/self/fd/", "/proc/self/fd/7x", "/proc/self/fd/-1",
                            "/proc/1/fd/7", "proc/self/fd/7", "/proc/self/fd/7/x"})
    EXPECT_FALSE(descriptor_of(other)) << other;
}

}  // namespace
}  // namespace tz::fs
