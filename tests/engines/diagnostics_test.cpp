/*
 * Exercises the version parser, the shortening of diagnostic text and the engine health log. The
 * parser and shortening tests compare plain return values. The log tests append through the public
 * function and then inspect the file system, covering growth, links, a FIFO and unusable state
 * directories. In the awkward cases the append must give up quietly, without blocking, throwing or
 * touching the user's other files.
 */
#include "engines/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/result_checks.h"
#include "fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;

using testing::EnginesTest;
using testing::EnvVar;

// Only the first two components count, so "580.95.05" equals 580.95, and a missing minor is 0.
// Outer blanks and plus signs pass, but a dot needs digits on both sides. 4294967296 is 2^32, one
// more than 32 unsigned bits hold, and is refused rather than wrapped.
TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    std::optional<NumericVersion> want;
  };
  const Case cases[] = {
      {"580.00", NumericVersion{580, 0}},
      {"7.5", NumericVersion{7, 5}},
      {"580.95.05", NumericVersion{580, 95}},
      {"12", NumericVersion{12, 0}},
      {" 8.6 ", NumericVersion{8, 6}},
      {"+8.+6", NumericVersion{8, 6}},
      {"12.", std::nullopt},
      {".5", std::nullopt},
      {"V1.2", std::nullopt},
      {"1.2a", std::nullopt},
      {"8. 6", std::nullopt},
      {"-1.0", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"", std::nullopt},
      {"[N/A]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  EXPECT_GT(value_of(parse_version("580.95.05")), value_of(parse_version("580.00")));
  // The major number decides first: 575 is below 580 although minor 57 is above 0.
  EXPECT_LT(value_of(parse_version("575.57.08")), value_of(parse_version("580.00")));
}

// Carriage return and line feed each become one space, hence two between a and b. The limit of
// 4096 bytes covers the kept text only; the ellipsis comes on top, and text of exactly 4096 bytes
// gets none.
TEST(BoundedDiagnostic, OneLineAndBounded) {
  EXPECT_EQ(bounded_diagnostic("a\r\nb"), "a  b");
  EXPECT_EQ(bounded_diagnostic(std::string(4096, 'x')), std::string(4096, 'x'));
  EXPECT_EQ(bounded_diagnostic(std::string(5000, 'x')), std::string(4096, 'x') + "\u2026");
  // A three-byte character across byte 4096 is left out whole.
  std::string text = std::string(4095, 'x') + "\u4e2d" + "tail";
  EXPECT_EQ(bounded_diagnostic(text), std::string(4095, 'x') + "\u2026");
}

TEST_F(EnginesTest, AppendWritesTimestampedLinesUnderTheStateHome) {
  append_acceleration_diagnostic("attempt=1 outcome=NoGpu");
  auto lines = testing::read_lines(health_log());
  ASSERT_EQ(lines.size(), 1u);
  const auto space = lines[0].find(' ');
  // The part before the first space is the time in seconds since 1970; the lower bound rules out
  // zero or a clock counted from boot.
  EXPECT_GT(std::stoll(lines[0].substr(0, space)), 1600000000);
  EXPECT_EQ(lines[0].substr(space + 1), "attempt=1 outcome=NoGpu");
}

// The size is tested before writing, not after. One byte under the limit, the line is still added
// and the file passes the limit; at the limit, the old content goes first and only the new line
// remains.
TEST_F(EnginesTest, AppendEmptiesTheLogAtItsLimit) {
  testing::write_text(health_log(), std::string(kEngineHealthLogLimit - 1, 'x'));
  append_acceleration_diagnostic("kept");
  EXPECT_GT(stdfs::file_size(health_log()), kEngineHealthLogLimit);
  testing::write_text(health_log(), std::string(kEngineHealthLogLimit, 'x'));
  append_acceleration_diagnostic("fresh");
  EXPECT_EQ(health_lines(), std::vector<std::string>{"fresh"});
}

TEST_F(EnginesTest, AFullLogThatIsALinkIsNotEmptiedThroughIt) {
  // The user's own large file, reached only through a link at the log's name, keeps its bytes.
  const stdfs::path target = tmp.path() / "precious.bin";
  testing::write_text(target, std::string(kEngineHealthLogLimit, 'x'));
  stdfs::create_directories(health_log().parent_path());
  stdfs::remove(health_log());
  stdfs::create_symlink(target, health_log());
  append_acceleration_diagnostic("ignored");
  // An unchanged size shows that the target was neither emptied nor appended to.
  EXPECT_EQ(stdfs::file_size(target), kEngineHealthLogLimit);
  EXPECT_TRUE(stdfs::is_symlink(health_log()));
}

TEST_F(EnginesTest, AFifoAtTheLogsNameDoesNotHoldTheCaller) {
  stdfs::create_directories(health_log().parent_path());
  stdfs::remove(health_log());
  ASSERT_EQ(::mkfifo(health_log().c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so the call runs on its own
  // thread and gets five seconds.
  auto done = std::async(std::launch::async, [] { append_acceleration_diagnostic("ignored"); });
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // Let the blocked writer go so the test program can end.
    const int reader = ::open(health_log().c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (reader >= 0) ::close(reader);
  }
  EXPECT_TRUE(returned);
}

TEST_F(EnginesTest, StateHomeFallsBackToHomeAndOtherwiseWritesNothing) {
  // An empty XDG_STATE_HOME counts as unset, so the path is built from HOME.
  EnvVar empty_xdg("XDG_STATE_HOME", "");
  {
    EnvVar home("HOME", tmp.path().string());
    EXPECT_EQ(engine_health_log_path(),
              tmp.path() / ".local" / "state" / "Korvanthium" / "engine-health.log");
    append_acceleration_diagnostic("x");
    EXPECT_TRUE(stdfs::exists(value_of(engine_health_log_path())));
  }
  EnvVar no_xdg("XDG_STATE_HOME", std::nullopt);
  EnvVar no_home("HOME", std::nullopt);
  EXPECT_EQ(engine_health_log_path(), std::nullopt);
  append_acceleration_diagnostic("nowhere");  // must not throw or crash
}

// The state home is a regular file, so no directory can be made beneath it; the append must
// swallow that error and leave the file in place.
TEST_F(EnginesTest, UnwritableStateHomeIsIgnored) {
  testing::write_text(tmp.path() / "file", "x");
  EnvVar xdg("XDG_STATE_HOME", (tmp.path() / "file").string());
  append_acceleration_diagnostic("ignored");
  EXPECT_TRUE(stdfs::is_regular_file(tmp.path() / "file"));
}

}  // namespace
}  // namespace tz::engines
