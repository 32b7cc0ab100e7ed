#pragma once
// korvanthium generate: the request from paths or a manifest, the inspection of every material,
// the GPU choice, and the generation run through the command line's own task service, with
// progress lines on standard error and the result document in `out`.
#include <string>

#include "bin/korvanthium/cli.h"
#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "engines/paths.h"
#include "pipeline/progress/events/event.h"
#include "tasks/registry.h"

namespace tz::cli {

Status run_generate(const GenerateCmd& cmd, const engines::EnginePaths& paths,
                    const CancellationToken& cancel, std::string& out);

// True once a generation run of this process has started: from then on a cancellation is the
// task service's to record, and the run's own end ends the program.
bool generation_started();

// "  5.00% ExtractingFrames: message": one progress line of a stored event, without its newline.
std::string progress_line(const pipeline::PipelineEvent& event);

// The runs the command line starts; replaced by the real pipeline runner where it is built.
tasks::PipelineFactory command_line_pipeline();

}  // namespace tz::cli
