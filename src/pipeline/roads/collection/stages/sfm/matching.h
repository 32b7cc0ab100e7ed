#pragma once
// The matching stage of a collection: which image pairs COLMAP matches. A collection of one
// ordinary source runs COLMAP's exhaustive or sequential matcher directly; every other collection
// writes "colmap/input-pairs.txt" (within-source pairs, cross-source pairs or retrieved
// candidates, loop pairs of sequential sources) and runs the pair matcher on it. The stage keeps
// no state between runs: the list is rewritten and COLMAP rerun every time.
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/stages/run.h"
#include "pipeline/roads/collection/stages/sfm/list_files.h"
#include "presets/quality/quality.h"

namespace tz::pipeline::collection {

// Cross-source pairs are listed in full up to this many; larger products are retrieved.
inline constexpr uint64_t kFullCrossPairLimit = 20000;

// True = sequential: a video source, or an image source whose request item does not ask for
// exhaustive matching; exhaustive when the request has no item of that id.
bool sequential_pair_mode(const InputCheckpoint& checkpoint, const SourceCheckpoint& source);

// The source's names verified against the feature database, in image-id order.
Result<std::vector<std::string>> collection_source_matching_names(const stdfs::path& database,
                                                                  const SourceCheckpoint& source);

// The within-source pairs: sequential sorts the names and pairs each with the names 1, 2, 4, ...
// 512 places further; exhaustive writes every unordered pair once, in blocks of 50.
Status write_collection_source_pairs(PairListWriter& writer, const std::vector<std::string>& names,
                                     bool sequential);

// The stage; `expanded` retrieves 60 cross-source neighbours per query instead of 30.
Status run_collection_matching(const StageRun& run, const InputCheckpoint& checkpoint,
                               presets::Quality quality, bool expanded);

// The stage as the run's stage loop calls it: nothing when "matchingComplete" is set, else the
// matching, then "matchingComplete" and the stage saved with the artifacts.
Status run_collection_matching_stage(const StageRun& run, project::PipelineStateFile& state,
                                     const InputCheckpoint& checkpoint, presets::Quality quality);

}  // namespace tz::pipeline::collection
