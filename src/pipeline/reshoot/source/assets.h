#pragma once
// Verification of a finished project as the source of a re-shoot: every asset the re-shoot
// reuses (records, prepared frames, COLMAP frames, masks, sparse model, database) is located
// and checked against the others, giving the project's `SourceAssets`. Nothing is written.
//
// The model selections, the COLMAP input resolution and the imported-project check belong to
// other parts of the pipeline; they reach this check through `AssetServices`.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "pipeline/reshoot/source/identity.h"
#include "project/checkpoints/state.h"
#include "project/records/identity.h"
#include "project/records/metadata.h"

namespace tz::pipeline::reshoot_source {

// COLMAP's number of the EQUIRECTANGULAR camera model, which marks a panorama camera.
inline constexpr int32_t kEquirectangularCameraModel = 17;

// The folder of the images that COLMAP was fed, and the legacy shared-frames facts.
struct ColmapInputResolution {
  std::filesystem::path image_root;
  bool legacy_shared_frames = false;
  std::optional<std::array<uint8_t, 32>> legacy_identity;
};

struct AssetServices {
  // The sparse model a finished project's reconstruction left for reuse.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& project,
                                              const project::PipelineStateFile& state)>
      reusable_reconstruction;
  // The best model below a folder of numbered sparse models ("work/colmap/sparse-full").
  std::function<Result<std::filesystem::path>(const std::filesystem::path& parent)>
      best_sparse_model;
  // The identity of a sparse model folder; a failure counts as no identity.
  std::function<Result<std::optional<std::string>>(const std::filesystem::path& model)>
      model_identity;
  std::function<Result<ColmapInputResolution>(
      const std::filesystem::path& project, const std::filesystem::path& model,
      const std::filesystem::path& database, const project::ProjectMetadata& metadata,
      const project::PipelineStateFile& state)>
      resolve_colmap_input;
  // The check of an imported COLMAP project.
  std::function<Result<SourceAssets>(const std::filesystem::path& project,
                                     const project::ProjectMetadata& metadata)>
      imported_source_assets;
};

// The check of a project made by this system.
Result<SourceAssets> internal_source_assets(const std::filesystem::path& project,
                                            const project::ProjectMetadata& metadata,
                                            const AssetServices& services);

// The registered project of `id`, refused unless durably completed, checked as an imported or
// an internal source.
Result<SourceAssets> source_assets(const project::Uuid& id, const AssetServices& services);

}  // namespace tz::pipeline::reshoot_source
