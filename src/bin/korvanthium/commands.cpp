#include "bin/korvanthium/commands.h"

#include <system_error>

#include "engines/check_all.h"
#include "engines/paths.h"

namespace tz::cli {

Status ensure_engine(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return {};
  return fail(Error::engine_not_found(p.string()));
}

namespace {
struct Dispatch {
  const Cli& cli;
  engines::EnginePaths paths;
  const CancellationToken& cancel;
  std::string& out;

  // Checks the four programs; a missing or failing program is reported inside the document.
  Status operator()(const HealthCmd&) {
    auto statuses =
        engines::check_all_with_policy(paths, engines::AccelerationProbePolicy::ReuseRecent);
    TZ_TRY(doc, engines::statuses_to_json(statuses));
    out = doc.pretty() + "\n";
    return {};
  }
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
  // Resolution never fails; whether the programs exist is checked by the subcommands.
  engines::EnginePaths paths = cli.engine_dir ? engines::EnginePaths::from_root(*cli.engine_dir)
                                              : engines::EnginePaths::discover();
  return std::visit(Dispatch{cli, std::move(paths), cancel, out}, cli.command);
}

}  // namespace tz::cli
