#pragma once
// korvanthium generate: the request from paths or a manifest, the inspection of every material,
// the GPU choice, and the generation run through the command line's own task service, with
// a progress line per event on standard error and the result document in `out`.
#include <optional>
#include <string>

#include "bin/korvanthium/cli.h"
#include "core/errors/error.h"
#include "engines/paths.h"
#include "pipeline/progress/events/event.h"
#include "tasks/registry.h"

namespace tz::cli {

Status run_generate(const GenerateCmd& cmd, const engines::EnginePaths& paths, std::string& out);

// The runs the command line starts; replaced by the real pipeline runner where it is built.
tasks::PipelineFactory command_line_pipeline();

}  // namespace tz::cli
