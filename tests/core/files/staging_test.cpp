/*
 * Covers the way finished output reaches its destination: the user's path is normalised,
 * overlapping folders are detected, a private staging folder is made beside the destination, and
 * staged files are moved into place. Staging and Installation undo their work when they go out of
 * scope, so the tests hold them in inner blocks and inspect the disk afterwards. Only commit()
 * lets an installation outlive its block.
 */
#include "core/files/staging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tz::fs {
namespace {

struct Dir {
  stdfs::path path;
  Dir() {
    std::string t = (stdfs::temp_directory_path() / "tz-staging-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

void write(const stdfs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
size_t entries(const stdfs::path& p) {
  // Counts direct entries only; the {} becomes the end iterator.
  return static_cast<size_t>(std::distance(stdfs::directory_iterator(p), {}));
}

TEST(Staging, UserPathsAreNormalisedBeforeAParentIsTaken) {
  const stdfs::path cwd = stdfs::current_path();
  const struct {
    const char* given;
    stdfs::path normal;
  } cases[] = {{"out", cwd / "out"},
               {"out/", cwd / "out"},
               {"./out", cwd / "out"},
               {"a/b/out/", cwd / "a/b/out"},
               {"/x/y/../out", "/x/out"},
               {"/x/out//", "/x/out"},
               {"/", "/"}};
  for (const auto& c : cases) {
    auto n = absolute_normal(c.given);
    ASSERT_TRUE(n) << c.given;
    // Paths compare element by element, and a trailing slash adds an empty last element. "/x/out/"
    // would therefore differ from "/x/out", and its parent would be the folder itself.
    EXPECT_EQ(*n, c.normal) << c.given;
    EXPECT_EQ(n->parent_path() / n->filename(), *n) << c.given;
  }
  auto root = destination_folder("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "不支持的文件路径：/");
  // "/.." normalises to "/", which has no name and no place beside it, so it is refused like the
  // root.
  auto dotdot = destination_folder("/..");
  ASSERT_FALSE(dotdot);
  EXPECT_TRUE(dotdot.error().is(Error::Kind::UnsupportedPath)) << dotdot.error().display();
}

TEST(Staging, OverlapsAreSeenThroughNamesAndLinks) {
  Dir d;
  stdfs::create_directories(d.path / "photos");
  stdfs::create_directory_symlink(d.path / "photos", d.path / "alias");
  const struct {
    stdfs::path a, b;
    bool overlap;
  } cases[] = {{d.path / "photos", d.path / "photos", true},
               {d.path / "photos", d.path / "photos/out", true},
               {d.path / "photos/out", d.path / "photos", true},
               {d.path / "photos", d.path / "alias", true},
               {d.path / "photos", d.path / "alias/new", true},
               {d.path / "photos", d.path / "photos2", false},
               {d.path / "photos", d.path / "out", false}};
  // The table covers both argument orders, a link to the same folder, and "alias/new", which does
  // not exist yet but lies under one. "photos2" shares only a name prefix with "photos", not a
  // whole component.
  for (const auto& c : cases) EXPECT_EQ(overlaps(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

TEST(Staging, TheStagingFolderAndTheFoldersMadeForItGoAway) {
  Dir d;
  // Neither "new" nor "deeper" exists, so beside() has to create them and later remove them.
  const stdfs::path dest = d.path / "new/deeper/out";
  stdfs::path staged;
  {
    auto s = Staging::beside(dest, ".test-");
    ASSERT_TRUE(s) << s.error().display();
    staged = s->path();
    EXPECT_EQ(staged.parent_path(), dest.parent_path());
    EXPECT_TRUE(staged.filename().string().starts_with(".test-"));
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits; 0700 leaves the folder to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Leftover content shows that the removal is recursive and not limited to an empty folder.
    write(staged / "partial.jpg", "x");
  }
  EXPECT_FALSE(stdfs::exists(staged));
  EXPECT_FALSE(stdfs::exists(d.path / "new"));
  // A folder that was there stays, whatever was staged beside it.
  stdfs::create_directories(d.path / "kept");
  { ASSERT_TRUE(Staging::beside(d.path / "kept/out", ".test-")); }
  EXPECT_TRUE(stdfs::is_directory(d.path / "kept"));
  EXPECT_EQ(entries(d.path / "kept"), 0u);
}

TEST(Staging, AnInstallationNeverReplacesAndUndoesItselfUnlessCommitted) {
  Dir d;
  const stdfs::path from1 = d.path / "s1", from2 = d.path / "s2";
  stdfs::create_directories(from1);
  stdfs::create_directories(from2);
  write(from1 / "a.jpg", "a");
  write(from1 / "b.jpg", "b");
  write(from2 / "a.jpg", "new a");
  write(from2 / "b.jpg", "new b");
  // The second destination already has a file and a dangling link at the staged names.
  const stdfs::path to1 = d.path / "made/one", to2 = d.path / "two";
  stdfs::create_directories(to2);
  write(to2 / "a.jpg", "the user's a");
  // The link text resolves from "two", so it leads to "victim/b". "victim" is created below, so a
  // write through the link would succeed and show up as an entry there.
  stdfs::create_symlink("../victim/b", to2 / "b.jpg");
  stdfs::create_directories(d.path / "victim");
  {
    // One Installation spans both moves: when the second fails, the end of the block must also
    // undo the first, including the folder "made".
    Installation install;
    ASSERT_TRUE(install.move_files(from1, to1));
    EXPECT_EQ(read(to1 / "b.jpg"), "b");
    auto taken = install.move_files(from2, to2);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().display(),
              "文件读写失败：" + (to2 / "a.jpg").string() + ": File exists (os error 17)");
  }
  EXPECT_FALSE(stdfs::exists(d.path / "made"));
  EXPECT_EQ(read(to2 / "a.jpg"), "the user's a");
  EXPECT_EQ(stdfs::read_symlink(to2 / "b.jpg"), "../victim/b");
  EXPECT_EQ(entries(d.path / "victim"), 0u);

  // Only regular files are installed; a committed installation stays.
  stdfs::remove(to2 / "a.jpg");
  stdfs::remove(to2 / "b.jpg");
  // With the user's entries gone, this link is the only reason left to refuse the move.
  stdfs::create_symlink("/etc/passwd", from2 / "c.jpg");
  {
    Installation install;
    auto link = install.move_files(from2, to2);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().is(Error::Kind::UnsupportedPath)) << link.error().display();
  }
  // No file may remain even if "a.jpg" or "b.jpg" was moved before the link was met.
  EXPECT_EQ(entries(to2), 0u);
  stdfs::remove(from2 / "c.jpg");
  {
    Installation install;
    // Two attempts from this folder have failed by now; this one succeeds only if both left the
    // staged files in place.
    ASSERT_TRUE(install.move_files(from2, to2));
    install.commit();
  }
  EXPECT_EQ(read(to2 / "a.jpg"), "new a");
  EXPECT_EQ(read(to2 / "b.jpg"), "new b");
}

}  // namespace
}  // namespace tz::fs
