#include "engines/trainer/capability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/records/crypto.h"
#include "engines/manifest.h"
#include "image/test_support.h"

namespace tz::engines {
namespace {

using tz::testing::read_bytes;
using tz::testing::TempDir;
using tz::testing::write_bytes;
namespace stdfs = std::filesystem;

std::string manifest(std::string_view sha, std::string_view ids) {
  return fmt::format(
      R"({{"brush":{{"version":"1.0.0","runtimeBinarySha256":"{}","nativeColmapModelIds":{}}}}})",
      sha, ids);
}

const std::string kSha(64, 'a');

TEST(NativeColmapCapability, ReadsTheTrainerBlockAndRefusesInvalidOnes) {
  auto c = parse_native_colmap_capability(manifest(kSha, "[0,1,2,3,4,6]"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nativeColmapModelIds, (std::vector<uint32_t>{0, 1, 2, 3, 4, 6}));
  auto listed = parse_native_colmap_capability(fmt::format(
      R"({{"engines":[{{"name":"COLMAP"}},{{"name":"Brush","runtimeBinarySha256":"{}","nativeColmapModelIds":[1]}}]}})",
      kSha));
  ASSERT_TRUE(listed);
  auto array_form = parse_native_colmap_capability(
      fmt::format(R"({{"brush":["{}",[2,5]]}})", std::string(64, 'F')));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->nativeColmapModelIds, (std::vector<uint32_t>{2, 5}));
  for (const std::string& bad :
       {manifest(std::string(63, 'a'), "[0]"), manifest(std::string(63, 'a') + "g", "[0]"),
        manifest(kSha, "[]"), manifest(kSha, "[0,2,1]"), manifest(kSha, "[0,0]"),
        manifest(kSha, "[-1]"), std::string(R"({"engines":[{"name":"brush"}]})"),
        std::string(R"({"engines":[]})"), std::string("not json"),
        std::string(R"({"brush":{"nativeColmapModelIds":[0]}})")})
    EXPECT_FALSE(parse_native_colmap_capability(bad)) << bad;
}

// The program carries the manifest of the build's engines folder, whose trainer block names the
// digest of the stand-in trainer: that trainer (and a byte copy of it) reads the listed models
// natively, any other executable does not.
TEST(NativeColmapCapability, CompiledInManifestIsTheEnginesFolderOne) {
  const stdfs::path engines = stdfs::path(TZ_BINARY_DIR) / "engines";
  auto on_disk = read_bytes(engines / "manifest.linux.json");
  EXPECT_EQ(embedded_engines_manifest_text(), on_disk);
  const auto& cap = native_colmap_capability();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap, parse_native_colmap_capability(on_disk));
  EXPECT_EQ(cap->nativeColmapModelIds, (std::vector<uint32_t>{0, 1, 2, 3, 4, 6}));
  const stdfs::path trainer = engines / "linux" / "brush" / "brush_app";
  EXPECT_EQ(cap->runtimeBinarySha256, crypto::hex(crypto::sha256_file(trainer).value()));

  EXPECT_TRUE(supports_native_colmap(trainer, 1));
  EXPECT_TRUE(supports_native_colmap(trainer, 6));
  EXPECT_FALSE(supports_native_colmap(trainer, 5));  // OPENCV_FISHEYE
  TempDir dir;
  stdfs::copy_file(trainer, dir.path() / "brush_app");
  EXPECT_TRUE(supports_native_colmap(dir.path() / "brush_app", 4));
  EXPECT_FALSE(supports_native_colmap(engines / "linux" / "colmap" / "bin" / "colmap", 1));
  EXPECT_FALSE(supports_native_colmap("/bin/sh", 1));
}

TEST(NativeColmapCapability, DigestIsCachedPerPathSizeAndTime) {
  TempDir dir;
  auto exe = dir.path() / "brush_app";
  write_bytes(exe, "pinned trainer bytes");
  const std::string digest = crypto::sha256_hex("pinned trainer bytes");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  NativeColmapChecker checker(parse_native_colmap_capability(manifest(upper, "[0,1,2,3,4,6]")));

  EXPECT_FALSE(checker.supports(exe, 5));  // not a native model: the file is not read
  EXPECT_EQ(checker.hash_count(), 0u);
  EXPECT_TRUE(checker.supports(exe, 2));
  EXPECT_TRUE(checker.supports(exe, 4));
  EXPECT_EQ(checker.hash_count(), 1u);

  // Same size, other bytes, new time: hashed again and refused.
  write_bytes(exe, "pinned trainer BYTES");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_FALSE(checker.supports(exe, 2));
  EXPECT_EQ(checker.hash_count(), 2u);
  // Back to the pinned bytes, and then touching the time alone, hash again too.
  write_bytes(exe, "pinned trainer bytes");
  times[1] = {1234567890, 6};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_TRUE(checker.supports(exe, 2));
  times[1] = {1234567891, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_TRUE(checker.supports(exe, 2));
  EXPECT_EQ(checker.hash_count(), 4u);

  // A missing executable is false and leaves the cache alone.
  EXPECT_FALSE(checker.supports(dir.path() / "missing", 2));
  EXPECT_TRUE(checker.supports(exe, 2));
  EXPECT_EQ(checker.hash_count(), 4u);
  // A link is read through to its target, whose entry is the same.
  stdfs::create_symlink(exe, dir.path() / "link");
  EXPECT_TRUE(checker.supports(dir.path() / "link", 1));
  EXPECT_EQ(checker.hash_count(), 4u);
  EXPECT_FALSE(checker.supports(dir.path(), 1));
}

}  // namespace
}  // namespace tz::engines
