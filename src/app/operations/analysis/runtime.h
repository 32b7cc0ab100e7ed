#pragma once
// How long a saved project would still take if it were run or resumed now: the runtime estimate
// rebuilt from the project's own records, scaled to the part of the pipeline its checkpoints say
// is still to do, plus the time already spent. Reads files and may probe the source video;
// writes nothing.
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "engines/paths.h"
#include "pipeline/planning/estimate.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/state.h"

namespace tz::app::operations::analysis {

// The trainer preset of a saved checkpoint: the stored one, else resolved anew from the
// checkpoint's plan, quality and the detected memory. Never fails.
presets::ResolvedBrushTrainingPreset resolve_checkpoint_brush(
    const project::PipelineStateFile& state, presets::Quality quality,
    std::optional<uint64_t> gpu_memory_mb, uint32_t source_long_edge, uint64_t initial_points);

// The remaining share of an estimate: each bound becomes spent + max(round(v × (1 − done)), 1000),
// with the stage the project continues from named in the basis.
pipeline::RuntimeEstimate resume_adjusted(pipeline::RuntimeEstimate estimate,
                                          const project::PipelineStateFile& state,
                                          uint64_t spent_ms);

Result<pipeline::RuntimeEstimate> estimate_project_runtime(const std::string& project_id,
                                                           const engines::EnginePaths& engines);

}  // namespace tz::app::operations::analysis
