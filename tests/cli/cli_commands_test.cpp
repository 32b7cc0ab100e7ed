// The subcommands run as a user runs them: the built program, the engines folder laid out by the
// build (real FFmpeg and FFprobe, stand-in COLMAP and trainer), real inputs in temporary folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cli/run_program.h"
#include "core/json.h"

namespace tz {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

const std::string kEngines = std::string(TZ_BINARY_DIR) + "/engines";

TEST(CliHealth, ReportsFourProgramsAndSucceedsEvenWhenAllAreMissing) {
  struct Case {
    std::string engine_dir;
    bool exist;
  };
  const Case cases[] = {{kEngines, true}, {"/nonexistent/engines", false}};
  for (const auto& c : cases) {
    auto r = run_program(TZ_KORVANTHIUM, {"health", "--engine-dir", c.engine_dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    ASSERT_EQ(doc->size(), 4u);
    const char* kinds[] = {"ffmpeg", "ffprobe", "colmap", "brush"};
    for (size_t i = 0; i < 4; ++i) {
      const auto& s = doc->items()[i];
      EXPECT_EQ(s.find("kind")->as_string(), kinds[i]);
      EXPECT_EQ(s.find("exists")->as_bool(), c.exist) << c.engine_dir << " " << kinds[i];
      if (c.exist) {
        EXPECT_TRUE(s.find("canStart")->as_bool()) << s.dump();
      }
    }
  }
}

TEST(CliHealth, GlobalOptionMayFollowOrPrecedeTheSubcommand) {
  auto a = run_program(TZ_KORVANTHIUM, {"--engine-dir", "/nonexistent", "health"});
  auto b = run_program(TZ_KORVANTHIUM, {"health", "--engine-dir", "/nonexistent"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
}

}  // namespace
}  // namespace tz
