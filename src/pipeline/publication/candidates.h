#pragma once
// Where a resumed run finds the reusable trainer output of its work order, and how durations
// are written in messages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// The first of "final.ply.tmp" and "final.ply.tmp.ply" in the work order's trainer folder that
// is a file and inspects as a Gaussian PLY: brush/collection-training-{attempt} for a material
// work order, the trainer folder otherwise.
std::optional<std::filesystem::path> work_order_candidate(const project::ProjectPaths& paths,
                                                          const project::PipelineStateFile& state);
// Where a road that trains on its own working set puts the trainer's output: for a re-shoot,
// brush/attempt-{a}-{b} with its recipe's reconstruction and training fallbacks, so that each
// fallback trains into a folder of its own; the brush folder itself otherwise.
std::filesystem::path trainer_folder(const project::ProjectPaths& paths,
                                     const project::PipelineStateFile& state);
// "HH:MM:SS", hours not limited to 24.
std::string format_duration(uint64_t ms);

}  // namespace tz::pipeline
