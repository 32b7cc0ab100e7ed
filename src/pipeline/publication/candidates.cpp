#include "pipeline/publication/candidates.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "pipeline/publication/publish.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> work_order_candidate(const project::ProjectPaths& paths,
                                                const project::PipelineStateFile& state) {
  // The state record keeps no re-shoot attempt pair, so the training attempt is always 0.
  const uint32_t attempt = 0;
  stdfs::path folder =
      state.inputs ? paths.brush / fmt::format("collection-training-{}", attempt) : paths.brush;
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
