#include "bin/korvanthium/commands.h"

#include <system_error>

namespace tz::cli {

Status ensure_engine(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return {};
  return fail(Error::engine_not_found(p.string()));
}

namespace {
struct Dispatch {
  const Cli& cli;
  const CancellationToken& cancel;
  std::string& out;

  Status operator()(const HealthCmd&) { return unavailable("health"); }
  Status operator()(const ProbeCmd&) { return unavailable("probe"); }
  Status operator()(const PlanCmd&) { return unavailable("plan"); }
  Status operator()(const ExtractCmd&) { return unavailable("extract"); }
  Status operator()(const GenerateCmd&) {
    // Generation needs the task service and the pipeline runners, which this build lacks.
    std::fputs("generation is not available in this build\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  Status unavailable(const char* name) {
    return fail_message(std::string("the ") + name + " subcommand is not available in this build");
  }
};
}  // namespace

Status execute(const Cli& cli, const CancellationToken& cancel, std::string& out) {
  return std::visit(Dispatch{cli, cancel, out}, cli.command);
}

}  // namespace tz::cli
