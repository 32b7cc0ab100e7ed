#pragma once
// The runner's own blocking steps: jobs on the blocking pool (under the caller's configuration)
// that pick the best sparse model of a mapper output with its input count, check the size of
// new re-shoot images, and build the output record of a trainer candidate that a resumed run
// publishes without a validated output.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/errors/error.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"
#include "sfm/model/validator.h"

namespace tz::pipeline {

struct ChosenSparseModel {
  std::filesystem::path folder;
  sfm::ReconstructionReport report;
  bool operator==(const ChosenSparseModel&) const = default;
};

// The reconstruction inputs of an image folder: its entries named *.jpg, *.jpeg or *.png (any
// case) that are regular files themselves, links not followed.
Result<uint64_t> count_input_images(const std::filesystem::path& image_folder);

// The selection's model for the images of `image_folder`; none: "COLMAP 未生成完整的稀疏模型".
Result<ChosenSparseModel> best_sparse_model_blocking(const std::filesystem::path& image_folder,
                                                     const std::filesystem::path& sparse);
// The same as one job on the pool; a job that does not finish: "稀疏模型校验任务失败：...".
Result<ChosenSparseModel> best_sparse_model(const std::filesystem::path& image_folder,
                                            const std::filesystem::path& sparse);
// With a known input count; none: "COLMAP did not produce a usable sparse model".
Result<ChosenSparseModel> best_sparse_model_with_input_count(const std::filesystem::path& sparse,
                                                             uint64_t input_images);

// Every image of `folder` (natural order) whose file name begins with `prefix` must decode
// completely to exactly width × height pixels; the first that does not ends the step with its
// message. One job on the pool.
Status validate_image_dimensions(const std::filesystem::path& folder, std::string_view prefix,
                                 uint64_t width, uint64_t height);

// The sparse folder a work order's model lives in, below the COLMAP folder.
std::filesystem::path work_order_sparse_folder(const project::ProjectPaths& paths,
                                               const project::PipelineStateFile& state);
// The output of a trainer candidate found on resume: its PLY facts and the counts of the work
// order's best sparse model over the project's frames.
Result<project::ProjectOutput> recovered_candidate_output(const project::ProjectPaths& paths,
                                                          const project::PipelineStateFile& state,
                                                          const std::filesystem::path& candidate);

}  // namespace tz::pipeline
