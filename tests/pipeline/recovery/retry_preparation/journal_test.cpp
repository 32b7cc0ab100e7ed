// The retry-preparation journal's file append: created, appended, and never written through a
// link or into a special file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/recovery/retry_preparation/journal.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using splat::testing::read_bytes;
using splat::testing::write_bytes;

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tz-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    project = root / "project";
    outside = root / "outside";
    stdfs::create_directories(project);
    stdfs::create_directories(outside);
    write_bytes(outside / "victim.log", "keep");
  }
  void TearDown() override { stdfs::remove_all(root); }
  stdfs::path root, project, outside;
};

TEST_F(Journal, LabelsKeepOnlyShortIdentifiers) {
  EXPECT_EQ(label("state_json-2"), "state_json-2");
  EXPECT_EQ(label(std::string(64, 'a')), std::string(64, 'a'));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("two words"),
                          std::string("a/b"), std::string("caf\xc3\xa9")})
    EXPECT_EQ(label(bad), "unknown") << bad;
}

TEST_F(Journal, RegistersTheLengthBeforeTheFirstLine) {
  auto first = append_journal_line(project, "one\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_offset, 0u);
  EXPECT_EQ(first->file, stdfs::canonical(project) / "logs/retry-preparation.log");
  write_bytes(project / "logs/retry-preparation.log", std::string(1234, 'x'));
  auto again = append_journal_line(project, "two\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start_offset, 1234u);
  EXPECT_EQ(read_bytes(project / "logs/retry-preparation.log"), std::string(1234, 'x') + "two\n");
  EXPECT_FALSE(append_journal_line(root / "missing", "x\n"));
  EXPECT_FALSE(stdfs::exists(root / "missing"));
}

TEST_F(Journal, NeverWritesThroughALinkOrIntoASpecialFile) {
  // The logs folder a link out of the project.
  stdfs::create_directory_symlink(outside, project / "logs");
  EXPECT_FALSE(append_journal_line(project, "line\n"));
  EXPECT_FALSE(stdfs::exists(outside / "retry-preparation.log"));
  // The journal a link to a file outside.
  stdfs::remove(project / "logs");
  stdfs::create_directories(project / "logs");
  stdfs::create_symlink(outside / "victim.log", project / "logs/retry-preparation.log");
  EXPECT_FALSE(append_journal_line(project, "line\n"));
  EXPECT_EQ(read_bytes(outside / "victim.log"), "keep");
  // The journal a FIFO: refused without blocking, also while a reader holds it open (the open
  // then succeeds, and only the check of what was opened refuses it).
  const stdfs::path fifo = project / "logs/retry-preparation.log";
  stdfs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(append_journal_line(project, "line\n"));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(append_journal_line(project, "line\n"));
  char got[8];
  EXPECT_EQ(::read(reader, got, sizeof got), 0) << "a line was written into the FIFO";
  ::close(reader);
  // The logs folder a plain file.
  stdfs::remove_all(project / "logs");
  write_bytes(project / "logs", "file");
  EXPECT_FALSE(append_journal_line(project, "line\n"));
  EXPECT_EQ(read_bytes(project / "logs"), "file");
}

}  // namespace
}  // namespace tz::pipeline
