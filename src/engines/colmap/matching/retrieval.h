#pragma once
// Vocabulary-tree retrieval of image pairs: asks COLMAP's "vocab_tree_retriever" which database
// images look most like each query image, both sides restricted to names the caller chooses, and
// reads the printed answer into image-name pairs (loop pairs inside one source, candidate pairs
// for re-shoot images). The callers import the pairs with `match_pairs`.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engines/colmap/runner.h"

namespace tz::engines {

using ImagePairs = std::vector<std::pair<std::string, std::string>>;

struct RetrievalInputs {
  stdfs::path log_path;
  stdfs::path colmap;
  stdfs::path database;
  std::vector<std::string> source_names;
  std::vector<std::string> query_names;
  process::UpdateCallback on_update;
  uint32_t num_images = 0;
};

// Reads retriever output lines into (candidate, query) pairs; safe to feed from several threads.
class RetrievalCollector {
 public:
  RetrievalCollector(const std::vector<std::string>& sources,
                     const std::vector<std::string>& queries, uint32_t num_images);
  void observe(std::string_view line);
  ImagePairs take();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> sources_, queries_;
  uint32_t num_images_;
  std::optional<std::string> current_;
  uint32_t count_ = 0;
  ImagePairs pairs_;
};

// (candidate, query) pairs.
Result<ImagePairs> retrieve_restricted_pairs(const RetrievalInputs& in, bool loop_retrieval,
                                             const process::ProcessManager& manager);
Result<ImagePairs> retrieve_reshoot_pairs(const RetrievalInputs& in,
                                          const process::ProcessManager& manager);
// (query, candidate) pairs within one source: every tenth name (sorted) queries all of them.
Result<ImagePairs> retrieve_source_loop_pairs(const stdfs::path& log_path,
                                              const stdfs::path& colmap,
                                              const stdfs::path& database,
                                              const std::vector<std::string>& names,
                                              const process::ProcessManager& manager,
                                              process::UpdateCallback on_update = {});

// (all names sorted byte-wise, the names at positions 0, 10, 20, ...).
std::pair<std::vector<std::string>, std::vector<std::string>> sequential_loop_query_names(
    const std::vector<std::string>& names);
void append_sequential_loop_retrieval_options(ColmapArgs& args, bool loop_retrieval);

}  // namespace tz::engines
