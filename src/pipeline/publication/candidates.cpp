#include "pipeline/publication/candidates.h"

#include <utility>

#include <fmt/format.h>

#include "pipeline/artifacts/reuse/reuse.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

stdfs::path trainer_folder(const project::ProjectPaths& paths,
                           const project::PipelineStateFile& state) {
  if (!state.reshoot || !state.reshoot->recipe) return paths.brush;
  const project::ReshootRecipe& recipe = *state.reshoot->recipe;
  return paths.brush /
         fmt::format("attempt-{}-{}", recipe.reconstruction_fallbacks, recipe.training_fallbacks);
}

std::optional<stdfs::path> work_order_candidate(const project::ProjectPaths& paths,
                                                const project::PipelineStateFile& state) {
  // A re-shoot's recipe counts the fallbacks it took: the pair names the attempt's folder, and
  // its training half is also the training attempt of a material work order.
  const uint32_t attempt =
      state.reshoot && state.reshoot->recipe ? state.reshoot->recipe->training_fallbacks : 0;
  const stdfs::path folder = state.inputs
                                 ? paths.brush / fmt::format("collection-training-{}", attempt)
                                 : trainer_folder(paths, state);
  return video_road::reusable_brush_candidate(folder);
}

std::string format_duration(uint64_t ms) {
  uint64_t seconds = ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (seconds % 3600) / 60, seconds % 60);
}

}  // namespace tz::pipeline
