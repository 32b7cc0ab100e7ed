// The stand-in nvidia-smi and trainer play GPUs that are not there: every adapter they list and
// every device they report says so, in each of their modes, so that no run on a machine without
// a GPU can say that a real graphics card was used.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/text/utf8.h"
#include "engines/fixture.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;
using testing::EnvVar;
using testing::TempDir;

struct Ran {
  std::string out;  // stdout and stderr together
  int exit_code = -1;
};

Ran run(const stdfs::path& program, std::vector<std::string> args, const char* mode_variable,
        const std::string& mode) {
  EnvVar m(mode_variable, mode);
  process::ProcessSpec s;
  s.program = program;
  s.args = std::move(args);
  auto r = process::ProcessManager().run(std::move(s));
  EXPECT_TRUE(r) << r.error().display();
  if (!r) return {};
  return {r->stdout_text + r->stderr_text, r->termination.exit_code.value_or(-1)};
}

// The names in `text` that an adapter listing or a device line gives.
std::vector<std::string> device_names(const std::string& text) {
  static const std::regex forms[] = {
      std::regex(R"re(AdapterInfo \{ name: "([^"]*)")re"),
      std::regex(R"re(device=(.*) type=)re"),
      std::regex(R"re((?:^|\n)GPU \d+: ([^\n]*))re"),
      std::regex(R"re((?:^|\n)\d+, ([^,\n]*),)re"),
  };
  std::vector<std::string> out;
  for (const auto& form : forms)
    for (auto it = std::sregex_iterator(text.begin(), text.end(), form);
         it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
  return out;
}

TEST(StandInNames, EveryAdapterAndDeviceSaysItIsAStandIn) {
  TempDir dir;
  const stdfs::path smi = testing::nvidia_standin_dir() / "nvidia-smi";
  const stdfs::path trainer = testing::standin_dir() / "brush_app";
  const std::string query = "--query-gpu=index,name,driver_version";
  const std::string missing = (dir.path() / "no-dataset").string();
  struct Case {
    stdfs::path program;
    std::vector<std::string> args;
    const char* variable;
    std::string mode;
    size_t names;
  };
  const std::vector<Case> cases = {
      {smi, {query, "--format=csv,noheader,nounits"}, "TZ_STANDIN_NVIDIA_SMI_MODE", "", 1},
      {smi, {query, "--format=csv,noheader,nounits"}, "TZ_STANDIN_NVIDIA_SMI_MODE", "two-gpus", 2},
      {smi, {}, "TZ_STANDIN_NVIDIA_SMI_MODE", "two-gpus", 2},
      {trainer, {missing}, "TZ_STANDIN_BRUSH_MODE", "", 1},
      {trainer, {missing}, "TZ_STANDIN_BRUSH_MODE", "two-gpus", 2},
      {trainer, {missing}, "TZ_STANDIN_BRUSH_MODE", "integrated", 1},
      {trainer,
       {"--total-train-iters", "10", dir.path().string()},
       "TZ_STANDIN_BRUSH_MODE",
       "full-console",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.filename().string() + " " + c.mode);
    const Ran r = run(c.program, c.args, c.variable, c.mode);
    const auto names = device_names(r.out);
    EXPECT_EQ(names.size(), c.names) << r.out;
    for (const auto& name : names)
      EXPECT_NE(utf8::ascii_lower(name).find("stand-in"), std::string::npos) << name;
  }
  // A driver that cannot be reached is a stand-in's failure too.
  const Ran down = run(smi, {query}, "TZ_STANDIN_NVIDIA_SMI_MODE", "exit-nonzero");
  EXPECT_EQ(down.exit_code, 9);
  EXPECT_TRUE(down.out.starts_with("stand-in nvidia-smi: ")) << down.out;
}

}  // namespace
}  // namespace tz::engines
