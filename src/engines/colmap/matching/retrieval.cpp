/*
 * Runs COLMAP's retriever and turns its printed output into name pairs. retrieve_restricted_pairs
 * writes both name lists beside the database, prepares the vocabulary tree, then runs the program
 * with an observer that feeds output lines to a RetrievalCollector, whose pairs are taken once the
 * run has succeeded. The pairs come out as (candidate, query); retrieve_reshoot_pairs keeps that
 * order, while retrieve_source_loop_pairs swaps it and drops self matches. The list files have
 * fixed names, so retrievals that share a database folder must run one after the other.
 */
#include "engines/colmap/matching/retrieval.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "engines/colmap/matching/vocab_tree.h"

namespace tz::engines {

RetrievalCollector::RetrievalCollector(const std::vector<std::string>& sources,
                                       const std::vector<std::string>& queries, uint32_t num_images)
    : sources_(sources.begin(), sources.end()),
      queries_(queries.begin(), queries.end()),
      num_images_(num_images) {}

// A query line selects the current image and the candidate lines after it are credited to that
// image. "Querying for image a.jpg [1/3]" followed by "image_name=b.jpg, score=0.5" adds (b.jpg,
// a.jpg). The mutex protects the state but not the order, so lines must arrive as printed.
void RetrievalCollector::observe(std::string_view line) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kQuery = "Querying for image ";
  constexpr std::string_view kCandidate = "image_name=";
  if (size_t at = line.find(kQuery); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kQuery.size());
    // Searching from the right keeps a name whole when it contains the marker itself: "a [1].jpg
    // [2/9]" gives "a [1].jpg".
    size_t cut = rest.rfind(" [");
    // Cleared before the name is read, so that after an unreadable or unknown query its candidates
    // are dropped instead of being added to the previous image.
    current_.reset();
    if (cut != std::string_view::npos) {
      std::string name(rest.substr(0, cut));
      if (queries_.contains(name)) current_ = std::move(name);
    }
    count_ = 0;
    return;
  }
  if (size_t at = line.find(kCandidate); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + kCandidate.size());
    size_t cut = rest.rfind(", score=");
    if (cut == std::string_view::npos) return;
    std::string name(rest.substr(0, cut));
    // Tested before the limit, so a candidate outside the sources does not use up one of the
    // query's num_images_ places.
    if (!sources_.contains(name)) return;
    if (current_ && count_ < num_images_) {
      pairs_.emplace_back(std::move(name), *current_);
      ++count_;
    }
  }
}

// Moves the pairs out, so call it once, after the run has ended.
ImagePairs RetrievalCollector::take() {
  std::lock_guard lock(mu_);
  return std::move(pairs_);
}

void append_sequential_loop_retrieval_options(ColmapArgs& args, bool loop_retrieval) {
  if (!loop_retrieval) return;
  args.insert(args.end(), {"--num_neighbors", "1", "--num_checks", "64",
                           "--num_images_after_verification", "0"});
}

Result<ImagePairs> retrieve_restricted_pairs(const RetrievalInputs& in, bool loop_retrieval,
                                             const process::ProcessManager& manager) {
  const stdfs::path folder = database_folder(in.database);
  const stdfs::path source_list = folder / "retrieval-source.txt";
  const stdfs::path query_list = folder / "retrieval-query.txt";
  auto join = [](const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, "\n"));
  };
  TZ_CHECK(fs::write_file_atomic(source_list, join(in.source_names)));
  TZ_CHECK(fs::write_file_atomic(query_list, join(in.query_names)));
  TZ_TRY(tree, vocabulary::prepare(in.colmap, manager.child_token()));
  // Shared ownership lets the observer keep the collector alive for as long as any copy of the
  // callback exists.
  auto collector =
      std::make_shared<RetrievalCollector>(in.source_names, in.query_names, in.num_images);
  ColmapArgs args = {"vocab_tree_retriever",
                     "--database_path",
                     in.database.string(),
                     "--vocab_tree_path",
                     tree.string(),
                     "--database_image_list_path",
                     source_list.string(),
                     "--query_image_list_path",
                     query_list.string(),
                     "--num_images",
                     std::to_string(in.num_images)};
  append_sequential_loop_retrieval_options(args, loop_retrieval);
  // Only output events are parsed, but the caller's callback receives every event, after its line
  // has been collected.
  auto observer = [collector, cb = in.on_update](const process::ProcessUpdate& u) {
    if (const auto* line = std::get_if<process::ProcessUpdate::Output>(&u.event))
      collector->observe(line->line);
    if (cb) cb(u);
  };
  TZ_CHECK(run_colmap(manager, in.colmap, std::move(args), folder, in.log_path, observer));
  ImagePairs pairs = collector->take();
  // An empty answer is an error only if both lists had names. An image that finds only itself
  // still counts as a pair here, so a loop retrieval can pass this test and yet return nothing
  // after its self matches are removed.
  if (pairs.empty() && !in.source_names.empty() && !in.query_names.empty())
    return fail_message("COLMAP retrieval returned no verifiable source candidates");
  return pairs;
}

Result<ImagePairs> retrieve_reshoot_pairs(const RetrievalInputs& in,
                                          const process::ProcessManager& manager) {
  return retrieve_restricted_pairs(in, false, manager);
}

std::pair<std::vector<std::string>, std::vector<std::string>> sequential_loop_query_names(
    const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  std::stable_sort(sorted.begin(), sorted.end());
  std::vector<std::string> queries;
  // With 25 names the queries are those at positions 0, 10 and 20; a single name gives one query
  // and an empty list none.
  for (size_t i = 0; i < sorted.size(); i += 10) queries.push_back(sorted[i]);
  return {std::move(sorted), std::move(queries)};
}

Result<ImagePairs> retrieve_source_loop_pairs(const stdfs::path& log_path,
                                              const stdfs::path& colmap,
                                              const stdfs::path& database,
                                              const std::vector<std::string>& names,
                                              const process::ProcessManager& manager,
                                              process::UpdateCallback on_update) {
  auto [sorted, queries] = sequential_loop_query_names(names);
  // Positional initialisation: the values must follow the field order of RetrievalInputs, with
  // num_images last.
  RetrievalInputs in{
      log_path, colmap, database, std::move(sorted), std::move(queries), std::move(on_update), 50};
  TZ_TRY(pairs, retrieve_restricted_pairs(in, true, manager));
  ImagePairs out;
  // Each query is also among the sources and can find itself, so 50 candidates may leave 49 pairs.
  // Two queries that find each other stay as two mirrored pairs.
  for (auto& [candidate, query] : pairs)
    if (candidate != query) out.emplace_back(std::move(query), std::move(candidate));
  return out;
}

}  // namespace tz::engines
