#pragma once
// The bundle-adjustment backend of one mapper run: Caspar for the global adjustment only on large
// datasets on a probed GPU (local adjustment stays on Ceres), the compatibility test that refuses
// Caspar for every mapper command and database it cannot positively verify, and the backend
// options of the command line.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "engines/colmap/assessment/ba_backend.h"
#include "engines/colmap/runner.h"

namespace tz::engines {

struct DatabaseStats {
  uint64_t keypoints = 0;
  uint64_t verified_matches = 0;
};

using TextResult = std::expected<void, std::string>;

BaSelection select_for_mapper(const stdfs::path& colmap, std::optional<uint32_t> gpu_index,
                              const stdfs::path& database, bool optimization_enabled);
std::expected<DatabaseStats, std::string> read_database_stats(const stdfs::path& database);
bool meets_caspar_threshold(uint64_t keypoints, uint64_t verified_matches);
// None when the command and database can be trusted to Caspar, else why not. Blocking.
std::optional<std::string> mapper_compatibility(const stdfs::path& database,
                                                const ColmapArgs& arguments,
                                                const stdfs::path& base);
std::optional<std::string> check_model_rigs(const stdfs::path& model);

std::expected<std::optional<std::string>, std::string> argument(const ColmapArgs& arguments,
                                                                std::string_view name);
std::expected<std::optional<stdfs::path>, std::string> argument_path(const ColmapArgs& arguments,
                                                                     std::string_view name,
                                                                     const stdfs::path& base);
std::expected<bool, std::string> boolean_argument(const ColmapArgs& arguments,
                                                  std::string_view name, bool fallback);
std::expected<std::unordered_set<std::string>, std::string> file_names(const stdfs::path& path);

void append_mapper_options(ColmapArgs& arguments, const BaSelection& selection);
void append_explicit_ceres_options(ColmapArgs& arguments);

}  // namespace tz::engines
