/*
 * Tests how with_default_input_root turns settings and a projects root into a pair of settings and
 * Inputs folder path, and which error codes it gives when a path is unusable. The filesystem cases
 * share a fixture that hands each test an empty scratch folder. A last case, outside the fixture,
 * checks that a refused configure leaves a new controller's status as it was.
 */
#include "app/mcp/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace tz::app::mcp {
namespace {

namespace stdfs = std::filesystem;

// The scratch folder is named after the process id and cleared before use, so leftovers from an
// earlier run with the same id cannot reach a test.
class DefaultInputRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / fmt::format("mcp-root-{}", ::getpid());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    // Links in the temp path are resolved so the expected paths compare equal and a link is
    // present only where a test makes one. canonical needs an existing path, hence its place after
    // the creation.
    dir_ = stdfs::canonical(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

TEST_F(DefaultInputRoot, EnabledCreatesTheProjectsRootAndItsInputsFolderOnce) {
  project::McpSettings settings;
  settings.enabled = true;
  auto first = with_default_input_root(settings, dir_ / "projects");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->second, dir_ / "projects" / "Inputs");
  EXPECT_TRUE(stdfs::is_directory(dir_ / "projects" / "Inputs"));
  ASSERT_EQ(first->first.input_roots.size(), 1u);
  // Given back with the root already listed, it is not listed twice.
  auto again = with_default_input_root(first->first, dir_ / "projects");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.input_roots.size(), 1u);
}

TEST_F(DefaultInputRoot, DisabledCreatesAndTestsNothing) {
  project::McpSettings settings;
  auto r = with_default_input_root(settings, dir_ / "projects");
  ASSERT_TRUE(r);
  // The Inputs path is still answered while disabled; it is merely computed, as the next check
  // shows.
  EXPECT_EQ(r->second, dir_ / "projects" / "Inputs");
  EXPECT_FALSE(stdfs::exists(dir_ / "projects"));
  EXPECT_TRUE(r->first.input_roots.empty());
}

TEST_F(DefaultInputRoot, RefusesRedirectedAndMissingRoots) {
  stdfs::create_directories(dir_ / "projects");
  stdfs::create_directories(dir_ / "elsewhere");
  // The link leads to a real folder, so the refusal comes from the redirection and not from a
  // dangling target.
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "projects" / "Inputs");
  project::McpSettings enabled;
  enabled.enabled = true;
  auto linked = with_default_input_root(enabled, dir_ / "projects");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "INVALID_INPUT_ROOT");

  auto relative = with_default_input_root(enabled, "projects");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, "INVALID_PATH");

  std::ofstream(dir_ / "file") << "x";
  project::McpSettings with_file_root;
  // enabled keeps its default here, so a listed root is tested even when the default one is not
  // being created.
  with_file_root.input_roots = {dir_ / "file"};
  auto not_folder = with_default_input_root(with_file_root, dir_ / "projects");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().code, "INVALID_PATH");
  EXPECT_EQ(not_folder.error().message, "授权素材目录不存在");
}

// Creating the projects root or its "Inputs" folder fails with the system's own I/O error.
TEST_F(DefaultInputRoot, AProjectsRootThatCannotBeMadeIsTheSystemsIoError) {
  std::ofstream(dir_ / "plain") << "x";
  project::McpSettings enabled;
  enabled.enabled = true;
  // The first root is itself a regular file; the second would need that file to be a folder.
  for (const stdfs::path& root : {dir_ / "plain", dir_ / "plain" / "below"}) {
    auto r = with_default_input_root(enabled, root);
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().code, "IO_ERROR") << root << " " << r.error().message;
    EXPECT_EQ(r.error().message.find("TASK_ERROR"), std::string::npos) << r.error().message;
  }
}

TEST(McpController, PortZeroIsRefusedAndLeavesTheStatusUnchanged) {
  McpController controller;
  project::McpSettings settings;
  settings.port = 0;
  auto r = controller.configure(settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "INVALID_PORT");
  EXPECT_FALSE(controller.status().listening);
  EXPECT_FALSE(controller.status().settings.enabled);
}

}  // namespace
}  // namespace tz::app::mcp
