#include "pipeline/publication/candidates.h"

#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "pipeline/publication/publish.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> work_order_candidate(const project::ProjectPaths& paths,
                                                const project::PipelineStateFile& state) {
  // A re-shoot's recipe counts the fallbacks it took: the pair names the attempt's folder, and
  // its training half is also the training attempt of a material work order.
  std::optional<std::pair<uint32_t, uint32_t>> pair;
  if (state.reshoot && state.reshoot->recipe)
    pair = {state.reshoot->recipe->reconstruction_fallbacks,
            state.reshoot->recipe->training_fallbacks};
  const uint32_t attempt = pair ? pair->second : 0;
  stdfs::path folder = paths.brush;
  if (state.inputs)
    folder = paths.brush / fmt::format("collection-training-{}", attempt);
  else if (pair)
    folder = paths.brush / fmt::format("attempt-{}-{}", pair->first, pair->second);
  for (const char* name : {"final.ply.tmp", "final.ply.tmp.ply"}) {
    stdfs::path file = folder / name;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (inspect_ply(file)) return file;
  }
  return std::nullopt;
}

bool safe_candidate_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/:\\") == std::string_view::npos;
}

std::string format_duration(uint64_t ms) {
  uint64_t seconds = ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (seconds % 3600) / 60, seconds % 60);
}

}  // namespace tz::pipeline
