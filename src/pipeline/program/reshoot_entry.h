#pragma once
// The runner's re-shoot entry: a re-shoot of the finished project `source_id` with `input` into a
// new project, its services made from the run (its request, confirmed options, planning settings,
// engines, catalogue and project store), ending in the run's dispatcher. The program's roads
// table hands it to `PipelineRunner::generate_incremental_reshoot`.
#include <filesystem>
#include <string>

#include "core/errors/error.h"
#include "pipeline/publication/result.h"
#include "pipeline/run/runner.h"
#include "project/records/metadata.h"

namespace tz::pipeline {

Result<PipelineResult> run_reshoot_entry(PipelineRunner& runner, const std::string& source_id,
                                         const std::filesystem::path& input, bool input_is_folder,
                                         const std::filesystem::path& projects_root,
                                         project::Quality quality);

}  // namespace tz::pipeline
