#pragma once
// The runner's own blocking steps: jobs on the blocking pool (under the caller's configuration)
// that check the size of new re-shoot images, and build the output record of a trainer candidate
// that a resumed run publishes without a validated output.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/errors/error.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// Every image of `folder` (natural order) whose file name begins with `prefix` must decode
// completely to exactly width × height pixels; the first that does not ends the step with its
// message. One job on the pool.
Status validate_image_dimensions(const std::filesystem::path& folder, std::string_view prefix,
                                 uint64_t width, uint64_t height);

// The pool job that inspects a trainer candidate's PLY (a lost job answers with the failure's
// own text).
inline constexpr std::string_view kCandidateInspectionJob = "candidate inspection";

// The sparse folder a work order's model lives in, below the COLMAP folder.
std::filesystem::path work_order_sparse_folder(const project::ProjectPaths& paths,
                                               const project::PipelineStateFile& state);
// The output of a trainer candidate found on resume: its PLY facts and the counts of the work
// order's best sparse model over the project's frames.
Result<project::ProjectOutput> recovered_candidate_output(const project::ProjectPaths& paths,
                                                          const project::PipelineStateFile& state,
                                                          const std::filesystem::path& candidate);

}  // namespace tz::pipeline
