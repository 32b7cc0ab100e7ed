#pragma once
// Matching the new images of a re-shoot against the frozen source images: the old-by-new pair
// list while it stays small, vocabulary-tree retrieval beyond that, and exhaustive matching of
// small sets of all images; the image lists COLMAP reads, and the re-shoot's log lines.
//
// Every name written into a COLMAP list is checked first: COLMAP splits list lines at white
// space, so a name with a blank or a control character would silently name another image.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline::reshoot_incremental {

namespace stdfs = std::filesystem;

// Above this many old × new pairs, candidates come from the vocabulary tree.
inline constexpr uint64_t kFullCrossPairLimit = 20000;
// Up to this many images in all, every image is matched with every other.
inline constexpr uint64_t kExhaustiveImageLimit = 200;

// A name COLMAP can read back from a list line: not empty, no white space, no control character.
Status check_list_name(std::string_view name);
// The names joined by "\n" (no newline after the last), replacing the file.
Status write_image_list(const stdfs::path& path, const std::vector<std::string>& names);

// One log line of the re-shoot at `stage`.
void reshoot_log(const RoadRun& run, project::PipelineStage stage, std::string_view message);

struct MatchingRun {
  const RoadRun* run = nullptr;
  stdfs::path working;  // holds database.db, base-model and the lists
  stdfs::path log;      // colmap.log
  bool use_gpu = false;
  uint32_t gpu_index = 0;
  bool expanded_matching = false;
  const project::ReshootState* reshoot = nullptr;

  stdfs::path database() const { return working / "database.db"; }
};

Status reshoot_matching(const MatchingRun& m, const std::vector<std::string>& old_names,
                        const std::vector<std::string>& new_names, bool force);
Status reshoot_full_pairs(const MatchingRun& m, const std::vector<std::string>& old_names,
                          const std::vector<std::string>& new_names);

}  // namespace tz::pipeline::reshoot_incremental
