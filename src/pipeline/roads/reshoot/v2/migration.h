#pragma once
// The move of an untouched version-2 re-shoot onto the material-inputs road: when the saved
// re-shoot has done no work, its source material is unchanged and the source snapshot can be
// frozen, state.json is rewritten to a materials request with the one new material and the
// project's records are written; anything uncertain leaves the work order as it was.
#include <filesystem>
#include <functional>

#include "core/errors/error.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"

namespace tz::pipeline::reshoot_runner {

inline constexpr std::string_view kMigratedInputId = "reshoot-v2-input";

struct MigrationServices {
  // The run's invocation access (succeed at once without one).
  std::function<Status(const std::filesystem::path&)> authorize_external_path;
  std::function<Status(const std::filesystem::path&)> authorize_external_images;
  // The identity of the new capture (the panorama inputs' source identity).
  std::function<Result<std::string>(const std::filesystem::path&)> input_identity;
  // ensure_reshoot_snapshot_v3 on the copies it is given.
  std::function<Status(project::ProjectMetadata&, project::PipelineStateFile&)> ensure_snapshot;
  // project.json and state.json of the project.
  std::function<Status(const project::ProjectMetadata&)> write_metadata;
  std::function<Status(const project::PipelineStateFile&)> write_state;
};

// Whether the work order moved. On a move the caller's metadata and state are the written ones;
// otherwise they are untouched.
Result<bool> try_migrate_pending_reshoot_v2(const project::ProjectPaths& paths,
                                            project::ProjectMetadata& metadata,
                                            project::PipelineStateFile& state,
                                            const MigrationServices& services);

}  // namespace tz::pipeline::reshoot_runner
