/*
 * Checks how the log files below a project's logs folder become one list of source and message
 * lines, oldest file first. Each test lays out files with chosen contents and times in a temporary
 * project, reads the tail and compares order, bounds or the error. Since a read merges whatever
 * lies under the folder, a test with several cases empties it between them.
 */
#include "app/operations/log_tail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/records/crypto.h"

namespace tz::app::operations {
namespace {

namespace stdfs = std::filesystem;

// The fixture makes the project folder but no logs folder; the first read of the order test and
// the "logs folder" link case both need that path to be free.
class LogTail : public ::testing::Test {
 protected:
  void SetUp() override {
    project = stdfs::temp_directory_path() / ("log-tail-" + crypto::uuid_v4());
    stdfs::create_directories(project);
  }
  void TearDown() override { stdfs::remove_all(project); }
  void write(const stdfs::path& rel, const std::string& text,
             stdfs::file_time_type when = stdfs::file_time_type::clock::now()) {
    const stdfs::path p = project / "logs" / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // The temporary stream above is closed at the end of its statement, so its last flush cannot
    // replace the time set here.
    stdfs::last_write_time(p, when);
  }
  stdfs::path project;
};

TEST_F(LogTail, SourcesOrderAndWhatIsSkipped) {
  EXPECT_TRUE(read_project_log_tail(project)->empty());  // no logs folder
  const auto t0 = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  // Written first but dated two seconds later than the others, so neither creation order nor name
  // order would give the expected list. The carriage return and the blank lines must vanish too.
  write("colmap/mapper.log", "first\r\n\n\nsecond\n", t0 + std::chrono::seconds(2));
  write("ffmpeg.log", "extract\n", t0);
  write("activity-run.log", "{\"journal\":1}\n", t0);
  write("notes.txt", "not a log\n", t0);
  auto lines = read_project_log_tail(project);
  ASSERT_TRUE(lines) << lines.error().display();
  // A source is the path below logs without its extension, so a file in a subfolder keeps the
  // folder's name.
  const std::vector<ProjectTaskLogLine> want = {
      {"ffmpeg", "extract"}, {"colmap/mapper", "first"}, {"colmap/mapper", "second"}};
  EXPECT_EQ(*lines, want);
}

TEST_F(LogTail, WindowsAndBounds) {
  // A file past the window: only its last 65536 bytes, without their cut first line.
  std::string big;
  for (int i = 0; big.size() < 100000; ++i)
    big += fmt::format("{:04}{}\n", i, std::string(995, 'x'));
  write("big.log", big);
  auto lines = read_project_log_tail(project);
  ASSERT_TRUE(lines);
  const std::string window = big.substr(big.size() - kLogTailFileWindow);
  const std::string first_whole = window.substr(window.find('\n') + 1, 999);
  EXPECT_EQ(lines->size(), static_cast<size_t>(std::count(window.begin(), window.end(), '\n') - 1));
  EXPECT_EQ(lines->front().message, first_whole);

  // A file just under the window keeps its first line.
  stdfs::remove_all(project / "logs");
  std::string under(kLogTailFileWindow - 1, 'x');
  // Six characters replace six, so the size stays one byte below the window.
  under.replace(0, 6, "head\nA");
  under.back() = '\n';
  write("under.log", under);
  lines = read_project_log_tail(project);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front().message, "head");

  // 600 lines over two files: the 500 newest stay.
  stdfs::remove_all(project / "logs");
  const auto t0 = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  std::string a, b;
  for (int i = 0; i < 300; ++i) a += fmt::format("a{}\n", i), b += fmt::format("b{}\n", i);
  write("a.log", a, t0);
  write("b.log", b, t0 + std::chrono::seconds(1));
  lines = read_project_log_tail(project);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), kLogTailMaxLines);
  // The 100 lines dropped all come from a.log, the older file.
  EXPECT_EQ(lines->front().message, "a100");
  EXPECT_EQ(lines->back().message, "b299");

  // Text over the byte budget: the oldest lines go until it fits.
  stdfs::remove_all(project / "logs");
  const std::string long_line(100000, 'z');
  write("long.log", long_line + "\n" + long_line + "\n" + long_line + "\nend\n");
  lines = read_project_log_tail(project);
  ASSERT_TRUE(lines);
  uint64_t total = 0;
  for (const auto& l : *lines) total += l.message.size();
  EXPECT_LE(total, kLogTailMaxBytes);
  EXPECT_EQ(lines->back().message, "end");
}

TEST_F(LogTail, DepthAndEntryLimits) {
  stdfs::path eight, nine;
  for (int i = 0; i < 8; ++i) eight /= fmt::format("d{}", i);
  nine = eight / "d8";
  write(eight / "deep.log", "eight\n");
  write(nine / "deeper.log", "nine\n");
  auto lines = read_project_log_tail(project);
  ASSERT_TRUE(lines) << lines.error().display();
  // Eight folders below logs are still read; the file in the ninth is left out without an error.
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().message, "eight");

  // These files give no lines but still count as entries. Together with the folders above they
  // pass the limit, and the read fails instead of returning a part.
  for (uint64_t i = 0; i < kLogTailMaxEntries; ++i)
    std::ofstream(project / "logs" / fmt::format("f{}.txt", i));
  EXPECT_FALSE(read_project_log_tail(project));
}

// Links are refused wherever they are, so that no link leads the reader out of the project.
TEST_F(LogTail, SymbolicLinksAreRefusedNotFollowed) {
  const stdfs::path outside = project.string() + "-outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "secret.log") << "secret\n";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"logs folder", [&] { stdfs::create_directory_symlink(outside, project / "logs"); }},
      {"file link",
       [&] {
         // Besides being a readable log, this creates the logs folder the link is placed in.
         write("ok.log", "fine\n");
         stdfs::create_symlink(outside / "secret.log", project / "logs" / "leak.log");
       }},
      {"folder link", [&] {
         write("sub/ok.log", "fine\n");
         stdfs::create_directory_symlink(outside, project / "logs" / "sub" / "out");
       }}};
  for (const auto& c : cases) {
    // Removing a link removes only the link, so the outside folder is still there for the next
    // case.
    stdfs::remove_all(project / "logs");
    c.make();
    auto lines = read_project_log_tail(project);
    // One link fails the whole read, even with a good log beside it.
    ASSERT_FALSE(lines) << c.name;
    ASSERT_NE(lines.error().io_error(), nullptr) << c.name;
    EXPECT_EQ(lines.error().io_error()->code, EACCES) << c.name;
  }
  stdfs::remove_all(outside);
}

}  // namespace
}  // namespace tz::app::operations
