/*
 * Checks where each engine program is looked for. Discovery first picks a root, from an
 * environment variable or the first candidate that is an existing folder, and the fixed layout
 * below it gives the four paths. FFmpeg and FFprobe are then searched for on PATH if the layout
 * lacks them, and per-engine variables override the result. The outcome depends on the environment
 * and the working folder, both shared by the whole process, so the tests control them with scoped
 * objects.
 */
#include "engines/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"

namespace tz::engines {
namespace {

using testing::EnginesTest;
using testing::EnvVar;

// Changes the working folder for one scope. The old folder is saved in the initializer list,
// before the body changes it. As a local object it is destroyed before the fixture, so the process
// has left the temporary folder by the time the fixture goes away.
class CwdGuard {
 public:
  explicit CwdGuard(const stdfs::path& p) : old_(stdfs::current_path()) { stdfs::current_path(p); }
  ~CwdGuard() { stdfs::current_path(old_); }

 private:
  stdfs::path old_;
};

// Clears the five variables before each test body, as GoogleTest builds a new fixture for every
// test. Settings on the developer's machine therefore cannot change the outcome; a test that needs
// a variable sets it locally.
class PathsTest : public EnginesTest {
 protected:
  EnvVar engine_dir{"TREMOZIN_ENGINE_DIR", std::nullopt};
  EnvVar ffmpeg{"TREMOZIN_FFMPEG", std::nullopt};
  EnvVar ffprobe{"TREMOZIN_FFPROBE", std::nullopt};
  EnvVar brush{"TREMOZIN_BRUSH", std::nullopt};
  EnvVar dev{"TREMOZIN_DEV_ENGINE_CANDIDATES", std::nullopt};
};

TEST_F(PathsTest, FromRootIsTheFixedLayout) {
  // The paths are only joined, so /opt/e need not exist.
  auto p = EnginePaths::from_root("/opt/e");
  EXPECT_EQ(p.root, "/opt/e");
  EXPECT_EQ(p.ffmpeg, "/opt/e/ffmpeg");
  EXPECT_EQ(p.ffprobe, "/opt/e/ffprobe");
  EXPECT_EQ(p.colmap, "/opt/e/linux/colmap/bin/colmap");
  EXPECT_EQ(p.brush, "/opt/e/linux/brush/brush_app");
}

TEST_F(PathsTest, EngineDirVariableWinsAndFfmpegFallsBackToPath) {
  // The named folder does not exist and still wins over the resource folder passed below. COLMAP
  // keeps its path under that root, while FFmpeg and FFprobe are taken from PATH.
  EnvVar dir("TREMOZIN_ENGINE_DIR", "/nonexistent/engines");
  auto p = EnginePaths::discover(tmp.path());
  EXPECT_EQ(p.root, "/nonexistent/engines");
  EXPECT_EQ(p.colmap, "/nonexistent/engines/linux/colmap/bin/colmap");
  EXPECT_EQ(p.ffmpeg, "/usr/bin/ffmpeg");
  EXPECT_EQ(p.ffprobe, "/usr/bin/ffprobe");
}

TEST_F(PathsTest, EmptyEngineDirGivesRelativeLayout) {
  EnvVar dir("TREMOZIN_ENGINE_DIR", "");
  auto p = EnginePaths::discover();
  EXPECT_EQ(p.colmap, "linux/colmap/bin/colmap");
  EXPECT_EQ(p.brush, "linux/brush/brush_app");
}

TEST_F(PathsTest, OverridesAreTakenUnchecked) {
  // An override is returned even if no such file exists. FFprobe has none, so it goes through the
  // usual search.
  EnvVar f("TREMOZIN_FFMPEG", "/missing/ffmpeg");
  EnvVar b("TREMOZIN_BRUSH", "/missing/brush");
  auto p = EnginePaths::from_candidates(tmp.path());
  EXPECT_EQ(p.ffmpeg, "/missing/ffmpeg");
  EXPECT_EQ(p.brush, "/missing/brush");
  EXPECT_EQ(p.ffprobe, "/usr/bin/ffprobe");
}

TEST_F(PathsTest, LayoutFileWinsOverPath) {
  testing::make_engines_dir(tmp / "e");
  auto p = EnginePaths::from_candidates(tmp / "e");
  EXPECT_EQ(p.ffmpeg, tmp / "e" / "ffmpeg");
}

TEST_F(PathsTest, PathSearchSkipsEmptyAndRelativeEntries) {
  // A program planted in the working folder (and in a relative folder below it) is never found.
  testing::write_text(tmp / "ffmpeg", "#!/bin/sh\n");
  testing::write_text(tmp / "rel" / "ffmpeg", "#!/bin/sh\n");
  stdfs::permissions(tmp / "ffmpeg", stdfs::perms::owner_all);
  stdfs::permissions(tmp / "rel" / "ffmpeg", stdfs::perms::owner_all);
  CwdGuard cwd(tmp.path());
  // Splits into an empty entry, ".", "rel" and "/usr/bin". The first three would lead to the
  // planted files, and only the absolute entry may be used.
  EnvVar p("PATH", ":.:rel:/usr/bin");
  EXPECT_EQ(resolve_engine("TREMOZIN_FFMPEG", "/missing/ffmpeg", "ffmpeg"), "/usr/bin/ffmpeg");
  EnvVar only_relative("PATH", ":.:rel");
  // When the search finds nothing, the layout path comes back although it does not exist, so the
  // caller still has a path to name in its report.
  EXPECT_EQ(resolve_engine("TREMOZIN_FFMPEG", "/missing/ffmpeg", "ffmpeg"), "/missing/ffmpeg");
  EnvVar no_path("PATH", std::nullopt);
  EXPECT_EQ(resolve_engine("TREMOZIN_FFMPEG", "/missing/ffmpeg", "ffmpeg"), "/missing/ffmpeg");
}

TEST_F(PathsTest, PathSearchTakesTheFirstRegularFileWhetherOrNotItRuns) {
  // A file without the execute bit is still chosen: the engine check then reports that it cannot
  // start. A folder of that name is passed over.
  testing::write_text(tmp / "a" / "ffmpeg", "not a program");
  stdfs::permissions(tmp / "a" / "ffmpeg", stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::create_directories(tmp / "b" / "ffprobe");
  // For ffmpeg, folder b has nothing and a holds the file. For ffprobe, b holds just a folder of
  // that name and a has nothing, so the search goes on to /usr/bin.
  EnvVar p("PATH", (tmp / "b").string() + ":" + (tmp / "a").string() + ":/usr/bin");
  EXPECT_EQ(resolve_engine("TREMOZIN_FFMPEG", "/missing/ffmpeg", "ffmpeg"), tmp / "a" / "ffmpeg");
  EXPECT_EQ(resolve_engine("TREMOZIN_FFPROBE", "/missing/ffprobe", "ffprobe"), "/usr/bin/ffprobe");
}

TEST_F(PathsTest, WorkingFolderCandidatesNeedTheDeveloperSwitch) {
  stdfs::create_directories(tmp / "work" / "engines");
  CwdGuard cwd(tmp / "work");
  auto normal = discovery_candidates(std::nullopt);
  for (const auto& c : normal) EXPECT_NE(c, tmp / "work" / "engines");
  EXPECT_NE(EnginePaths::discover().root, tmp / "work" / "engines");

  EnvVar on("TREMOZIN_DEV_ENGINE_CANDIDATES", "1");
  auto dev_list = discovery_candidates(tmp / "res");
  // The resource folder, the working folder and its parent make three; at least one folder above
  // the executable must follow.
  ASSERT_GE(dev_list.size(), 4u);
  EXPECT_EQ(dev_list[0], tmp / "res" / "engines");
  EXPECT_EQ(dev_list[1], tmp / "work" / "engines");
  // The ".." stays in the candidate: paths compare element by element, so a normalized path would
  // not be equal.
  EXPECT_EQ(dev_list[2], tmp / "work" / ".." / "engines");
  // No resource folder is passed here, so the working folder's engines is the first candidate.
  EXPECT_EQ(EnginePaths::discover().root, tmp / "work" / "engines");
}

TEST_F(PathsTest, ResourceFolderWinsAndFilesNamedEnginesArePassedOver) {
  stdfs::create_directories(tmp / "res" / "engines");
  EXPECT_EQ(EnginePaths::discover(tmp / "res").root, tmp / "res" / "engines");
  testing::write_text(tmp / "res2" / "engines", "not a folder");
  // A regular file named engines does not stop discovery, which moves on to the next candidate.
  EXPECT_NE(EnginePaths::discover(tmp / "res2").root, tmp / "res2" / "engines");
}

TEST_F(PathsTest, ExecutableAncestorsAreSearchedNearestFirst) {
  // For a program /a/b/test the list would be /a/b/engines, /a/engines, /engines, so the folder
  // closest to the program wins.
  auto list = discovery_candidates(std::nullopt);
  auto exe = stdfs::read_symlink("/proc/self/exe");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), exe.parent_path() / "engines");
  EXPECT_EQ(list.back(), stdfs::path("/engines"));
  // The test program lives in <build>/tests, so discovery finds <build>/engines.
  EXPECT_EQ(EnginePaths::discover().root, stdfs::path(TZ_BINARY_DIR) / "engines");
}

}  // namespace
}  // namespace tz::engines
