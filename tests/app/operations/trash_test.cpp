// The freedesktop trash: the home trash, the trash of another volume, and a set of paths moved
// whole or not at all.
#include "app/operations/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "project/test_env.h"

namespace tz::app::operations {
namespace {

namespace stdfs = std::filesystem;

class Trash : public project::testing::TempHome {};

TEST_F(Trash, APathGoesToTheTrashOfItsOwnFileSystem) {
  // The home trash for a path beside it.
  write(dir / "one" / "a.txt", "a");
  ASSERT_TRUE(move_to_trash(dir / "one"));
  EXPECT_TRUE(stdfs::exists(data / "Trash" / "files" / "one" / "a.txt"));
  EXPECT_EQ(
      read(data / "Trash" / "info" / "one.trashinfo").find("Path=" + (dir / "one").string() + "\n"),
      std::string("[Trash Info]\n").size());

  // A tmpfs is another file system: its own top-folder trash, with a path relative to its top.
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const stdfs::path top_trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  const bool had_trash = stdfs::exists(top_trash);
  std::string tmpl = "/dev/shm/tz-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path far = tmpl;
  write(far / "b.txt", "b");
  auto trash = trash_for(far);
  ASSERT_TRUE(trash) << trash.error().display();
  EXPECT_EQ(*trash, top_trash);
  ASSERT_TRUE(move_to_trash(far));
  EXPECT_FALSE(stdfs::exists(far));
  const stdfs::path name = far.filename();
  EXPECT_EQ(read(top_trash / "files" / name / "b.txt"), "b");
  EXPECT_NE(read(top_trash / "info" / (name.string() + ".trashinfo"))
                .find("\nPath=" + name.string() + "\n"),
            std::string::npos);
  std::error_code ec;
  stdfs::remove_all(top_trash / "files" / name, ec);
  stdfs::remove(top_trash / "info" / (name.string() + ".trashinfo"), ec);
  if (!had_trash) stdfs::remove_all(top_trash, ec);
}

TEST_F(Trash, TwoPathsMoveTogetherOrNotAtAll) {
  write(dir / "project" / "project.json", "{}");
  write(dir / "work" / "state.json", "{}");
  // The second path cannot go: the first stays where it is.
  EXPECT_FALSE(move_all_to_trash({dir / "project", dir / "missing"}));
  EXPECT_TRUE(stdfs::exists(dir / "project" / "project.json"));
  EXPECT_FALSE(stdfs::exists(data / "Trash" / "files" / "project"));
  EXPECT_FALSE(stdfs::exists(data / "Trash" / "info" / "project.trashinfo"));

  ASSERT_TRUE(move_all_to_trash({dir / "project", dir / "work"}));
  EXPECT_TRUE(stdfs::exists(data / "Trash" / "files" / "project" / "project.json"));
  EXPECT_TRUE(stdfs::exists(data / "Trash" / "files" / "work" / "state.json"));
  EXPECT_FALSE(stdfs::exists(dir / "project"));
  EXPECT_FALSE(stdfs::exists(dir / "work"));
}

}  // namespace
}  // namespace tz::app::operations
