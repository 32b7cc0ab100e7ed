/*
 * Decides which image pairs of a collection COLMAP matches and runs the matcher over them. A
 * single ordinary source goes straight to a built-in matcher. Otherwise each new source in turn
 * adds its inner pairs, its pairs with the sources before it and, where sequential, its loop
 * candidates to one list, which is finished before the pair matcher reads it. The stage wrapper
 * marks the matching complete after the matcher has succeeded and a last look for cancellation.
 */
#include "pipeline/roads/collection/stages/sfm/matching.h"

#include <algorithm>
#include <unordered_set>

#include "engines/colmap/matching/matching.h"
#include "engines/colmap/matching/retrieval.h"
#include "presets/quality/quality_preset.h"
#include "sfm/database/database_images.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

// Both kinds of error end as plain messages: one that already carries text keeps it word for word,
// another is turned into its display form.
Error database_message(const Error& e) {
  if (const std::string* t = e.text()) return Error::message(*t);
  return Error::message(e.display());
}

// This road asks the quality preset alone, as its matching stage is described; the quality's
// own rule (`presets::loop_detection_enabled`, which the video road asks) also turns loop
// detection off with automatic optimisation. The road's description is followed here.
bool loop_detection(presets::Quality quality) {
  return presets::preset(quality).loop_detection;
}

// Filled by position, so the values must keep the order of the struct's fields.
engines::MatchingInputs matching_inputs(const StageRun& run) {
  return {run.colmap_log(),       run.colmap_on_gpu(), run.gpu_index(),
          run.run.engines.colmap, run.database(),      run.observer(PipelineStage::Matching)};
}

// One direct matcher over the only source of the collection.
Status direct_matching(const StageRun& run, const InputCheckpoint& checkpoint,
                       presets::Quality quality) {
  const auto in = matching_inputs(run);
  // `direct_case` must have held, since `front` needs a source to exist. The quality's loop
  // detection matters to the sequential matcher alone.
  if (!sequential_pair_mode(checkpoint, checkpoint.sources.front()))
    return engines::match_exhaustive(in, *run.run.processes);
  return engines::match_sequential(in, loop_detection(quality), *run.run.processes);
}

// The ids must agree as well as the counts, so that the one request item describes the one source
// and `sequential_pair_mode` finds its strategy.
bool direct_case(const InputCheckpoint& checkpoint) {
  const auto& request = checkpoint.request;
  return request.mode == GenerationInputs::Mode::Materials && request.items.size() == 1 &&
         checkpoint.sources.size() == 1 && checkpoint.sources[0].id != kReshootSourceId &&
         checkpoint.sources[0].id == request.items[0].id;
}

Status cross_source_pairs(const StageRun& run, PairListWriter& writer,
                          const SourceCheckpoint& current, const SourceCheckpoint& earlier,
                          bool expanded) {
  const auto& a = current.names;
  const auto& b = earlier.names;
  if (a.empty() || b.empty()) return {};
  // A product that overflows counts as too large. At the limit of 20,000, 100 by 200 images are
  // still listed in full, while 100 by 201 make 20,100 and go to retrieval.
  uint64_t product = 0;
  if (!__builtin_mul_overflow(static_cast<uint64_t>(a.size()), static_cast<uint64_t>(b.size()),
                              &product) &&
      product <= kFullCrossPairLimit) {
    for (const std::string& x : a)
      for (const std::string& y : b) TZ_CHECK(writer.pair(x, y));
    return {};
  }
  // The earlier source's names come before the current one's; both lists have the same type, so a
  // swap would compile unnoticed.
  engines::RetrievalInputs in{run.colmap_log(),
                              run.run.engines.colmap,
                              run.database(),
                              b,
                              a,
                              run.observer(PipelineStage::Matching),
                              expanded ? 60u : 30u};
  TZ_TRY(pairs, engines::retrieve_reshoot_pairs(in, *run.run.processes));
  for (const auto& [retrieved, query] : pairs) TZ_CHECK(writer.pair(retrieved, query));
  return {};
}

}  // namespace

// The video test comes first, so a video source is sequential in every request mode, while images
// outside the materials mode are matched exhaustively.
bool sequential_pair_mode(const InputCheckpoint& checkpoint, const SourceCheckpoint& source) {
  if (source.video) return true;
  if (checkpoint.request.mode != GenerationInputs::Mode::Materials) return false;
  for (const MaterialInput& item : checkpoint.request.items)
    if (item.id == source.id)
      return item.imageMatchingStrategy != project::ImageMatchingStrategy::Exhaustive;
  return false;
}

Result<std::vector<std::string>> collection_source_matching_names(const stdfs::path& database,
                                                                  const SourceCheckpoint& source) {
  auto db = sqlite::Database::open(database, {});
  if (!db) return fail(database_message(db.error()));
  const std::unordered_set<std::string> wanted(source.names.begin(), source.names.end());
  // Duplicates are ruled out first because the last check compares counts: a repeated name would
  // make a complete source look short.
  if (wanted.size() < source.names.size()) return fail_message("Duplicate source image name");
  auto names = sfm::read_database_image_names(*db, sfm::ImageOrder::Id);
  if (!names) return fail(database_message(names.error()));
  std::vector<std::string> kept;
  for (std::string& name : *names)
    if (wanted.contains(name)) kept.push_back(std::move(name));
  // Fewer names than asked for means that one of them has no row in the database. Images of other
  // sources were passed over above and do not count.
  if (kept.size() < source.names.size())
    return fail_message("Source matching image names do not match the feature database");
  return kept;
}

Status write_collection_source_pairs(PairListWriter& writer, const std::vector<std::string>& names,
                                     bool sequential) {
  const size_t n = names.size();
  if (n < 2) return {};
  if (sequential) {
    // Neighbours are taken by name and not by image id. The order is that of plain strings, so
    // "frame-10" comes before "frame-2". Five names give the pairs 0-1, 0-2, 0-4, 1-2, 1-3, 2-3,
    // 2-4 and 3-4.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    for (size_t p = 0; p < n; ++p)
      for (size_t stride = 1; stride <= 512 && p + stride < n; stride *= 2)
        TZ_CHECK(writer.pair(sorted[p], sorted[p + stride]));
    return {};
  }
  constexpr size_t kBlock = 50;
  // Rounded up, so 120 names make three blocks, the last one of 20.
  const size_t blocks = (n + kBlock - 1) / kBlock;
  for (size_t block_a = 0; block_a < blocks; ++block_a)
    for (size_t block_c = 0; block_c < blocks; ++block_c)
      for (size_t x = block_a * kBlock; x < std::min(n, (block_a + 1) * kBlock); ++x)
        for (size_t y = block_c * kBlock; y < std::min(n, (block_c + 1) * kBlock); ++y) {
          // Together the two tests let each unordered pair through once and no image with itself.
          // Positions 3 and 60 have the offsets 3 and 10 in their blocks and are written as (3,
          // 60); 10 and 55 have the offsets 10 and 5 and are written as (55, 10). Equal offsets,
          // as with 5 and 55, fall to the second test.
          const bool first = x < y && x % kBlock < y % kBlock;
          const bool second = x > y && x % kBlock <= y % kBlock;
          if (first || second) TZ_CHECK(writer.pair(names[x], names[y]));
        }
  return {};
}

Status run_collection_matching(const StageRun& run, const InputCheckpoint& checkpoint,
                               presets::Quality quality, bool expanded) {
  run.set_source(std::nullopt);
  run.run.stage(PipelineStage::Matching, "正在匹配图像", 0.0);
  if (direct_case(checkpoint)) return direct_matching(run, checkpoint, quality);

  // COLMAP reads the names from list files that split on white space: every name is checked
  // before any list is written.
  for (const SourceCheckpoint& source : checkpoint.sources)
    for (const std::string& name : source.names) TZ_CHECK(check_list_name(name));
  const stdfs::path list = run.paths.colmap / "input-pairs.txt";
  TZ_TRY(writer, PairListWriter::create(list));
  // In other modes the list is left empty and no matcher is started.
  if (checkpoint.request.mode != GenerationInputs::Mode::Materials) return writer.finish();
  const auto& sources = checkpoint.sources;
  for (size_t i = 0; i < sources.size(); ++i) {
    const SourceCheckpoint& source = sources[i];
    // This source adds no pairs of its own, but sources listed after it are still paired with it
    // through the loop over `j`.
    if (source.id == kReshootSourceId) continue;
    TZ_CHECK(run.check_cancelled());
    const bool sequential = sequential_pair_mode(checkpoint, source);
    TZ_TRY(names, collection_source_matching_names(run.database(), source));
    TZ_CHECK(write_collection_source_pairs(writer, names, sequential));
    // Looking back at earlier sources alone brings two sources together once, not once in each
    // direction.
    for (size_t j = 0; j < i; ++j)
      TZ_CHECK(cross_source_pairs(run, writer, source, sources[j], expanded));
    // Every sequential source is asked, one of a single image too: the retrieval then finds only
    // the image itself, and that pair is dropped.
    if (sequential && loop_detection(quality)) {
      TZ_TRY(loops, engines::retrieve_source_loop_pairs(
                        run.colmap_log(), run.run.engines.colmap, run.database(), source.names,
                        *run.run.processes, run.observer(PipelineStage::Matching)));
      for (const auto& [query, retrieved] : loops) TZ_CHECK(writer.pair(query, retrieved));
    }
  }
  TZ_CHECK(writer.finish());
  return engines::match_pairs(matching_inputs(run), list, *run.run.processes);
}

Status run_collection_matching_stage(const StageRun& run, project::PipelineStateFile& state,
                                     const InputCheckpoint& checkpoint, presets::Quality quality) {
  if (state.matching_complete) return {};
  // The checkpoint's flag keeps a repeated stage on the wider retrieval once the reconciliation
  // has recorded it.
  TZ_CHECK(run_collection_matching(run, checkpoint, quality, checkpoint.expandedMatching));
  TZ_CHECK(run.check_cancelled());
  state.matching_complete = true;
  state.stage = PipelineStage::Matching;
  set_input_checkpoint(state, checkpoint);
  return run.save(state);
}

}  // namespace tz::pipeline::collection
