#pragma once
// COLMAP matching commands: exhaustive, sequential (optionally with vocabulary-tree loop
// detection), a caller's pair list, and vocabulary-tree matching of re-shoot candidates. Each asks
// the program for its GPU option names, runs in the database's folder and returns the run's
// outcome; which matcher a pipeline uses is the caller's decision.
#include <cstdint>
#include <optional>

#include "engines/colmap/runner.h"

namespace tz::engines {

struct MatchingInputs {
  stdfs::path log_path;
  bool use_gpu = false;
  uint32_t gpu_index = 0;
  stdfs::path colmap;
  stdfs::path database;
  process::UpdateCallback on_update;
};

ColmapArgs matching_args(std::string_view subcommand, const stdfs::path& database, bool use_gpu,
                         uint32_t gpu_index, const GpuOptionPair& options);
ColmapArgs sequential_matching_args(const stdfs::path& database, bool use_gpu, uint32_t gpu_index,
                                    const GpuOptionPair& options,
                                    const std::optional<stdfs::path>& vocab_tree);

Status match_exhaustive(const MatchingInputs& in, const process::ProcessManager& manager);
Status match_sequential(const MatchingInputs& in, bool loop_detection,
                        const process::ProcessManager& manager);
Status match_pairs(const MatchingInputs& in, const stdfs::path& match_list,
                   const process::ProcessManager& manager);
Status match_reshoot_candidates(const MatchingInputs& in, const stdfs::path& match_list,
                                uint32_t num_images, const process::ProcessManager& manager);

}  // namespace tz::engines
