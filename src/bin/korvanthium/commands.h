#pragma once
// The subcommands of korvanthium. Each writes its result text (a pretty JSON document or one
// sentence, with its newline) into `out`; nothing is printed when it fails.
#include <string>

#include "bin/korvanthium/cli.h"
#include "core/errors/error.h"
#include "media/video/generation_policy.h"

namespace tz::cli {

// Resolves the engine paths and runs the subcommand.
Status execute(const Cli& cli, std::string& out);

// The validated generation policy (version 7) of the policy options.
Result<media::GenerationPolicy> build_policy(const PolicyArgs& a);

// Succeeds when the path names an existing regular file (links followed).
Status ensure_engine(const std::filesystem::path& p);

}  // namespace tz::cli
