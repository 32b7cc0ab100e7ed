/*
 * Tests the file that stores which Gaussians are deleted, one bit for each, under the project's
 * edits folder. Masks are written under a revision number and read back against an editing record,
 * whose revision selects the file and whose counts must agree with it. The tests pin the byte
 * layout, then damage a good file in one place at a time and expect the matching message. The rest
 * covers removal of old revisions and symbolic links, where nothing outside the project may
 * change.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "core/result_checks.h"
#include "splat/edits/deletion_mask.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using splat::GaussianEditing;
using testing::TempDir;
namespace stdfs = std::filesystem;

// Only the three fields that read_mask is tested against are set; crop and cleanup keep their
// defaults.
GaussianEditing record(uint64_t revision, uint64_t n, uint64_t deleted) {
  GaussianEditing e;
  e.revision = revision;
  e.source_splat_count = n;
  e.deleted_count = deleted;
  return e;
}

// Prefers the bare text, so that tests can compare it exactly, and falls back to display() for
// errors that carry none.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

TEST(DeletionBitmap, WritesTheDocumentedLayoutAndReadsItBack) {
  TempDir dir;
  // 0xff sets bits 0 to 7 and 0x01 sets bit 8, so all nine Gaussians are deleted. The explicit
  // length matters in these tests because a bitmap may contain zero bytes.
  const std::string bits("\xff\x01", 2);
  auto path = write_mask_atomic(dir.path(), 7, 9, bits);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, dir.path() / "edits" / "deleted-7.mask");
  const std::string file = testing::read_bytes(*path);
  // 52 bytes come before the bitmap, which takes 2 bytes for 9 Gaussians.
  ASSERT_EQ(file.size(), 54u);
  EXPECT_EQ(file.substr(0, 8), std::string("VRKMASK\0", 8));
  // Copies the bytes because offsets such as 12 and 20 are not aligned for a 64-bit read.
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, file.data() + at, 8);
    return v;
  };
  EXPECT_EQ(file[8], 1);
  EXPECT_EQ(u64(12), 7u);
  // Splat count and deleted count are both 9 here, so these two checks would not notice the fields
  // being swapped.
  EXPECT_EQ(u64(20), 9u);
  EXPECT_EQ(u64(28), 9u);
  EXPECT_EQ(u64(36), 2u);
  EXPECT_EQ(u64(44), fnv1a64(bits));
  auto back = read_mask(dir.path(), record(7, 9, 9));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, bits);
  // An empty model has an empty bitmap whose checksum is the offset basis.
  auto empty = write_mask_atomic(dir.path(), 1, 0, "");
  ASSERT_TRUE(empty);
  const std::string e = testing::read_bytes(*empty);
  ASSERT_EQ(e.size(), 52u);
  uint64_t sum;
  std::memcpy(&sum, e.data() + 44, 8);
  EXPECT_EQ(sum, 0xcbf29ce484222325ull);
}

TEST(DeletionBitmap, CountRefusesWrongLengthAndSpareBits) {
  EXPECT_EQ(value_of(count_deleted(std::string("\xff\x01", 2), 9)), 9u);
  EXPECT_EQ(value_of(count_deleted("", 0)), 0u);
  // Nine Gaussians use only bit 0 of the second byte. 0x02 sets bit 1, which would be Gaussian 9,
  // one past the last index.
  auto spare = count_deleted(std::string("\xff\x02", 2), 9);
  ASSERT_FALSE(spare);
  EXPECT_EQ(message(spare.error()), "Gaussian 删除位图包含越界数据");
  TempDir dir;
  auto w = write_mask_atomic(dir.path(), 1, 9, std::string(3, '\0'));
  ASSERT_FALSE(w);
  EXPECT_EQ(message(w.error()), "Gaussian 删除位图长度无效：期望 2 字节，实际 3 字节");
  // The length is refused before anything touches the disk, so not even the folder appears.
  EXPECT_FALSE(stdfs::exists(dir.path() / "edits"));
}

TEST(DeletionBitmap, ReadFailsClosed) {
  TempDir dir;
  // Revision 0 with no deletions needs no file: the result is a zero bitmap of 3 bytes, 17 bits
  // rounded up. Revision 0 with deletions is a contradiction and is refused.
  auto zero = read_mask(dir.path(), record(0, 17, 0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, std::string(3, '\0'));
  auto no_rev = read_mask(dir.path(), record(0, 17, 5));
  ASSERT_FALSE(no_rev);
  EXPECT_EQ(message(no_rev.error()), "Gaussian 编辑状态缺少删除位图修订号");
  // A record claiming more Gaussians than any model holds is refused before a bitmap is sized.
  auto absurd = read_mask(dir.path(), record(0, UINT64_MAX, 0));
  ASSERT_FALSE(absurd);
  EXPECT_EQ(message(absurd.error()), kEditingCountMismatch);

  // Sets bits 0, 7 and 16, which makes the three deletions that the records below claim.
  const std::string bits("\x81\x00\x01", 3);
  auto path = value_of(write_mask_atomic(dir.path(), 3, 17, bits));
  const std::string good = testing::read_bytes(path);
  auto missing = read_mask(dir.path(), record(4, 17, 3));
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest depends on the temporary directory.
  EXPECT_TRUE(message(missing.error()).starts_with("无法读取 Gaussian 编辑位图 "))
      << message(missing.error());
  struct Case {
    std::string name, bytes, want;
    uint64_t deleted = 3;
  };
  std::string flipped = good;
  // Byte 53 is the second bitmap byte, so this sets bit 9. The stored checksum no longer fits, and
  // that is the error to report even though the bitmap now has four bits set against a recorded
  // three.
  flipped[53] ^= 0x02;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  // The good file has 55 bytes: a header up to 44, the checksum up to 52, then the bitmap. Cuts at
  // 30, 48 and 53 therefore land in one part each.
  std::vector<Case> cases = {
      {"extra byte", good + "x", "Gaussian 编辑位图包含多余数据"},
      {"cut in header", good.substr(0, 30),
       "Gaussian 编辑位图 header 损坏：failed to fill whole buffer"},
      {"cut in checksum", good.substr(0, 48),
       "Gaussian 编辑位图校验字段损坏：failed to fill whole buffer"},
      {"cut in bitmap", good.substr(0, 53),
       "Gaussian 编辑位图内容损坏：failed to fill whole buffer"},
      {"magic", bad_magic, "Gaussian 编辑位图标识无效"},
      {"deleted differs", good, "Gaussian 编辑位图元数据不匹配", 4},
      {"flipped bit", flipped, "Gaussian 编辑位图校验失败"},
  };
  for (const auto& c : cases) {
    testing::write_bytes(path, c.bytes);
    auto r = read_mask(dir.path(), record(3, 17, c.deleted));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(message(r.error()), c.want) << c.name;
  }
}

TEST(DeletionBitmap, CleanupKeepsTheCurrentRevisionAndTemporaryFiles) {
  TempDir dir;
  for (uint64_t r : {2, 3, 4}) ASSERT_TRUE(write_mask_atomic(dir.path(), r, 8, "\x01"));
  const stdfs::path edits = dir.path() / "edits";
  testing::write_bytes(edits / ".deleted-5.mask.tmp", "in progress");
  testing::write_bytes(edits / "other.mask", "x");
  testing::write_bytes(edits / "notes.txt", "x");
  // Any other name ending in .mask goes too, which is why other.mask is missing from the expected
  // set. The temporary file ends in .tmp and stays.
  cleanup_old_masks(dir.path(), 4);
  std::set<std::string> left;
  for (auto& e : stdfs::directory_iterator(edits)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"deleted-4.mask", ".deleted-5.mask.tmp", "notes.txt"}));
  ASSERT_TRUE(remove_edit_files(dir.path()));
  EXPECT_FALSE(stdfs::exists(edits));
  EXPECT_TRUE(remove_edit_files(dir.path()));  // nothing there: fine
}

// An `edits` link pointing outside the project is never followed: cleanup and removal leave the
// target alone, and writes refuse to go through it.
TEST(DeletionBitmap, EditsLinkIsNeverFollowed) {
  TempDir project, outside;
  testing::write_bytes(outside / "deleted-1.mask", "precious");
  testing::write_bytes(outside / "keep.mask", "precious");
  stdfs::create_directory_symlink(outside.path(), project / "edits");
  // Revision 9 matches neither file, so both would be candidates for deletion if the link were
  // followed.
  cleanup_old_masks(project.path(), 9);
  EXPECT_TRUE(stdfs::exists(outside / "deleted-1.mask"));
  EXPECT_TRUE(stdfs::exists(outside / "keep.mask"));
  EXPECT_FALSE(write_mask_atomic(project.path(), 2, 8, "\x01"));
  EXPECT_FALSE(stdfs::exists(outside / "deleted-2.mask"));
  EXPECT_FALSE(read_mask(project.path(), record(1, 8, 1)));
  // Removal succeeds by dropping the link itself, which clears the way for a real folder below.
  ASSERT_TRUE(remove_edit_files(project.path()));
  EXPECT_FALSE(stdfs::is_symlink(project / "edits"));
  EXPECT_TRUE(stdfs::exists(outside / "deleted-1.mask"));
  // A link inside a real `edits` folder is removed itself, not its target.
  stdfs::create_directory(project / "edits");
  stdfs::create_directory_symlink(outside.path(), project / "edits" / "sub");
  stdfs::create_symlink(outside / "keep.mask", project / "edits" / "deleted-3.mask");
  cleanup_old_masks(project.path(), 9);
  EXPECT_FALSE(stdfs::is_symlink(project / "edits" / "deleted-3.mask"));
  // The sub link is still there, so a recursive removal must unlink it instead of descending into
  // the outside folder.
  ASSERT_TRUE(remove_edit_files(project.path()));
  EXPECT_FALSE(stdfs::exists(project / "edits"));
  EXPECT_TRUE(stdfs::exists(outside / "keep.mask"));
  EXPECT_TRUE(stdfs::exists(outside / "deleted-1.mask"));
}

}  // namespace
}  // namespace tz::splat
