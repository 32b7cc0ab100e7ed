// The command line as a user meets it: exit statuses and which stream carries what.
#include <gtest/gtest.h>

#include "bin/korvanthium/run_program.h"

namespace tz {
namespace {

using testing::run_program;

// One command line and what must come of it. The texts are looked for anywhere in the stream, so
// wording around them may change.
struct ArgCase {
  std::vector<std::string> args;
  // 0 for success, help and version; 2 when the arguments themselves are refused; 1 when they are
  // accepted and the command then fails.
  int status;
  // False demands nothing by itself; the text in stdout_has then shows that something was printed.
  bool stdout_empty;
  const char* stderr_has;  // nullptr: stderr must be empty
  // nullptr: standard output is not searched.
  const char* stdout_has;
};

TEST(CliArguments, StatusesAndStreams) {
  // Rows with status 1 show that parsing let the arguments through. The ratio .5e0 is a good
  // number, so it is the missing path that fails; " 5" stops at the parser with status 2. Choices
  // are case-sensitive (Fast is refused, fast is not), an option given twice is an error, and
  // --colmap-model, --images and --database are refused unless they come together.
  const ArgCase cases[] = {
      {{}, 2, true, "Usage", nullptr},
      {{"--version"}, 0, false, nullptr, "korvanthium 0.9.1"},
      {{"-V"}, 0, false, nullptr, "0.9.1"},
      {{"--help"}, 0, false, nullptr, "Quintavor local pipeline CLI"},
      {{"plan", "--help"}, 0, false, nullptr, "--frame-sampling-ratio"},
      {{"generate", "--help"},
       0,
       false,
       nullptr,
       "AUTO_RETRY [default: true] [possible values: true, false]"},
      {{"help", "extract"}, 0, false, nullptr, "--output"},
      {{"frobnicate"}, 2, true, "frobnicate", nullptr},
      {{"plan", "x", "--quality", "Fast"}, 2, true, "Fast", nullptr},
      {{"plan", "x", "--quality", "fast", "--quality", "high"}, 2, true, "quality", nullptr},
      {{"plan", "x", "--frame-sampling-fps", "2", "--frame-sampling-ratio", "0.5"},
       2,
       true,
       "exclude",
       nullptr},
      {{"plan", "x", "--auto-retry"}, 2, true, "auto-retry", nullptr},
      {{"plan", "x", "--auto-retry", "yes"}, 2, true, "yes", nullptr},
      {{"plan", "x", "--frame-sampling-ratio", "abc"}, 2, true, "abc", nullptr},
      // One number syntax: no white space at either end, no hexadecimal form.
      {{"plan", "x", "--frame-sampling-ratio", " 5"}, 2, true, "decimal", nullptr},
      {{"plan", "x", "--frame-sampling-ratio", "5 "}, 2, true, "decimal", nullptr},
      {{"plan", "x", "--frame-sampling-ratio", "0x1p-2"}, 2, true, "0x1p-2", nullptr},
      {{"plan", "x", "--frame-sampling-fps", "1e1 "}, 2, true, "--frame-sampling-fps", nullptr},
      {{"plan", "/nonexistent/x", "--frame-sampling-ratio", ".5e0"}, 1, true, "x", nullptr},
      // An empty value names its option, wherever it stands.
      {{"--engine-dir=", "health"}, 2, true, "--engine-dir", nullptr},
      {{"plan", "x", "--quality="}, 2, true, "--quality", nullptr},
      // A GPU is any text, the empty one too: the parser lets it through.
      {{"generate", "--gpu", ""}, 1, true, "不支持所选文件或文件夹", nullptr},
      {{"generate", "--gpu="}, 1, true, "不支持所选文件或文件夹", nullptr},
      {{"extract", "x"}, 2, true, "--output", nullptr},
      {{"probe"}, 2, true, "input", nullptr},
      {{"probe", ""}, 2, true, "empty", nullptr},
      {{"generate", "--inspect=true"}, 2, true, "inspect", nullptr},
      {{"generate", "a", "--input-manifest", "m.json"}, 2, true, "exclude", nullptr},
      {{"generate", "--colmap-model", "m"}, 2, true, "images", nullptr},
      {{"generate", "--images", "i"}, 2, true, "colmap-model", nullptr},
      {{"generate", "--database", "d"}, 2, true, "colmap-model", nullptr},
      {{"generate", "--camera-relation", "Same"}, 2, true, "Same", nullptr},
      {{"generate", "--source-project", "not-a-uuid"}, 2, true, "UUID", nullptr},
      {{"generate", "a", "b"}, 1, true, "文件读写失败：", nullptr},
      {{"generate", "--colmap-model", "m", "--images", "i", "--database", "d"},
       1,
       true,
       "暂不支持导入 COLMAP 文件或文件夹。",
       nullptr},
      {{"generate", "--camera-relation", "unsure", "--source-project",
        "123e4567-e89b-12d3-a456-426614174000", "--inspect"},
       1,
       true,
       "不支持所选文件或文件夹，请选择当前入口支持的文件类型。",
       nullptr},
  };
  for (const auto& c : cases) {
    // Only labels the failure messages. The program gets the arguments as a list, so an empty one
    // or one with a space arrives intact.
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    auto r = run_program(TZ_KORVANTHIUM, c.args);
    // The checks in this loop do not stop the test, so one run reports all rows that fail.
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (c.stdout_empty) {
      EXPECT_EQ(r.out, "") << line;
    }
    if (c.stdout_has) {
      EXPECT_NE(r.out.find(c.stdout_has), std::string::npos) << line << "\n" << r.out;
    }
    // Rows that expect success leave this null, which makes any stray warning on standard error a
    // failure.
    if (c.stderr_has) {
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << line << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, "") << line;
    }
  }
}

// A bare "help" prints the program's own page, the one "--help" prints.
TEST(CliArguments, BareHelpIsTheProgramPage) {
  auto help = run_program(TZ_KORVANTHIUM, {"help"});
  auto flag = run_program(TZ_KORVANTHIUM, {"--help"});
  EXPECT_EQ(help.status, 0);
  // Two empty pages would be equal too, so the usage line is looked for as well.
  EXPECT_EQ(help.out, flag.out);
  EXPECT_NE(help.out.find("Usage: korvanthium [OPTIONS] SUBCOMMAND"), std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace tz
