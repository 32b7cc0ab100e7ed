#pragma once
// Re-shoot v2 normalisation: a pending re-shoot saved in the legacy v2 form records its progress
// as completion flags; before it is resumed each flag is proved against the project's files, and
// a flag the files do not prove is cleared with everything that depends on it. Flags are never
// set, files never written or removed; the state is changed in memory only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"
#include "sfm/database/database_summary.h"
#include "sfm/database/sqlite.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

// The parts of a saved re-shoot recipe the normalisation reads.
struct ReshootRecipeView {
  uint32_t version = 0;
  std::vector<std::string> source_names;
  std::vector<std::string> new_names;
  bool full_reconstruction = false;  // "actual" plan's reconstruction is "full"
  uint32_t reconstruction_fallbacks = 0;
  uint32_t training_fallbacks = 0;
};
ReshootRecipeView read_reshoot_recipe(const project::ReshootRecipe& recipe);

using DatabaseImages = std::map<std::string, std::pair<int64_t, int64_t>>;

// True when the state changed. On an error the state is left as it was.
Result<bool> normalize_reshoot_v2(const project::ProjectPaths& paths,
                                  project::PipelineStateFile& state);

// The validated database of the combined layout (source and re-shoot images in one working
// database, no "base-database.db"), or none when that layout does not hold.
Result<std::optional<sfm::DatabaseSummary>> legacy_v2_combined_database(
    const project::ProjectPaths& paths, const project::ReshootState& reshoot,
    const ReshootRecipeView& recipe, const project::PipelineStateFile& state);

// Every model in `folder` or its immediate subfolders agrees with the database; the
// untrusted-artifact error when there is none.
Status validate_legacy_v2_models(const std::filesystem::path& folder,
                                 const std::filesystem::path& database,
                                 const DatabaseImages& images,
                                 const std::set<std::string>& allowed);
// The model's cameras, images and observations agree with the database's rows.
Status validate_legacy_v2_model(sqlite::Database& db, const DatabaseImages& images,
                                const sfm::Model& model, const std::set<std::string>& allowed);

}  // namespace tz::pipeline
