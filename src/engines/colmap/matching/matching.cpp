/*
 * Builds COLMAP matcher command lines and runs them on an existing database. Each match function
 * looks up the GPU option names for its own subcommand, starts from the list made by
 * matching_args, appends its own flags and passes the result to run_matcher. Where a vocabulary
 * tree is needed, it is obtained through vocabulary::prepare first, so a missing or damaged tree
 * ends the call before the matcher starts. No state is kept between calls, and a failure at any
 * step goes back as the returned Status.
 */
#include "engines/colmap/matching/matching.h"

#include "engines/colmap/matching/vocab_tree.h"

namespace tz::engines {

namespace {

Status run_matcher(const MatchingInputs& in, ColmapArgs args,
                   const process::ProcessManager& manager) {
  return run_colmap(manager, in.colmap, std::move(args), database_folder(in.database), in.log_path,
                    in.on_update);
}

}  // namespace

// The GPU switch is written out in both cases, so a CPU run does not depend on the program's
// default. With use_gpu true and gpu_index 2 the list ends in options.use_gpu, "1",
// options.gpu_index, "2"; with use_gpu false it ends in "0" and the index is ignored.
ColmapArgs matching_args(std::string_view subcommand, const stdfs::path& database, bool use_gpu,
                         uint32_t gpu_index, const GpuOptionPair& options) {
  ColmapArgs a = {std::string(subcommand), "--database_path", database.string(), options.use_gpu,
                  use_gpu ? "1" : "0"};
  if (use_gpu) {
    a.push_back(options.gpu_index);
    a.push_back(std::to_string(gpu_index));
  }
  return a;
}

ColmapArgs sequential_matching_args(const stdfs::path& database, bool use_gpu, uint32_t gpu_index,
                                    const GpuOptionPair& options,
                                    const std::optional<stdfs::path>& vocab_tree) {
  ColmapArgs a = matching_args("sequential_matcher", database, use_gpu, gpu_index, options);
  a.insert(a.end(), {"--SequentialMatching.overlap", "10", "--SequentialMatching.loop_detection",
                     vocab_tree ? "1" : "0"});
  // The presence of a tree is the only switch for loop detection. The period of 10 and the 50
  // images are the same numbers retrieve_source_loop_pairs works with, so a change here may need
  // one there.
  if (vocab_tree)
    a.insert(a.end(), {"--SequentialMatching.loop_detection_period", "10",
                       "--SequentialMatching.loop_detection_num_images", "50",
                       "--SequentialMatching.vocab_tree_path", vocab_tree->string()});
  return a;
}

Status match_exhaustive(const MatchingInputs& in, const process::ProcessManager& manager) {
  TZ_TRY(options, matching_gpu_options(manager, in.colmap, "exhaustive_matcher"));
  return run_matcher(
      in, matching_args("exhaustive_matcher", in.database, in.use_gpu, in.gpu_index, options),
      manager);
}

Status match_sequential(const MatchingInputs& in, bool loop_detection,
                        const process::ProcessManager& manager) {
  // Left empty without loop detection, which sequential_matching_args turns into "0". The tree is
  // prepared only on demand because the check reads the entire file.
  std::optional<stdfs::path> tree;
  if (loop_detection) {
    TZ_TRY(path, vocabulary::prepare(in.colmap, manager.child_token()));
    tree = std::move(path);
  }
  TZ_TRY(options, matching_gpu_options(manager, in.colmap, "sequential_matcher"));
  return run_matcher(
      in, sequential_matching_args(in.database, in.use_gpu, in.gpu_index, options, tree), manager);
}

Status match_pairs(const MatchingInputs& in, const stdfs::path& match_list,
                   const process::ProcessManager& manager) {
  TZ_TRY(options, matching_gpu_options(manager, in.colmap, "matches_importer"));
  ColmapArgs a = matching_args("matches_importer", in.database, in.use_gpu, in.gpu_index, options);
  // With type "pairs" the importer expects two image names per line, and it matches those pairs
  // only.
  a.insert(a.end(), {"--match_list_path", match_list.string(), "--match_type", "pairs"});
  return run_matcher(in, std::move(a), manager);
}

Status match_reshoot_candidates(const MatchingInputs& in, const stdfs::path& match_list,
                                uint32_t num_images, const process::ProcessManager& manager) {
  // Here the tree is required, unlike in match_sequential. The match list holds single image names
  // to look up in the tree, not the name pairs that match_pairs takes.
  TZ_TRY(tree, vocabulary::prepare(in.colmap, manager.child_token()));
  TZ_TRY(options, matching_gpu_options(manager, in.colmap, "vocab_tree_matcher"));
  ColmapArgs a =
      matching_args("vocab_tree_matcher", in.database, in.use_gpu, in.gpu_index, options);
  a.insert(a.end(), {"--VocabTreeMatching.vocab_tree_path", tree.string(),
                     "--VocabTreeMatching.match_list_path", match_list.string(),
                     "--VocabTreeMatching.num_images", std::to_string(num_images)});
  return run_matcher(in, std::move(a), manager);
}

}  // namespace tz::engines
