#include "pipeline/roads/reshoot/v2/migration.h"

#include <spdlog/spdlog.h>

#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/reshoot/v2_migration.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

Result<bool> try_migrate_pending_reshoot_v2(const project::ProjectPaths& paths,
                                            project::ProjectMetadata& metadata,
                                            project::PipelineStateFile& state,
                                            const MigrationServices& services) {
  if (!reshoot_v2_migration_candidate(metadata, state)) return false;
  const bool images = metadata.input_type == project::ProjectInputType::Images;
  const stdfs::path& source = metadata.source_path;
  TZ_CHECK(images ? services.authorize_external_images(source)
                  : services.authorize_external_path(source));
  std::error_code ec;
  const bool present =
      images ? stdfs::is_directory(source, ec) : stdfs::is_regular_file(source, ec);
  if (!present) return false;
  const project::ReshootRecipe& recipe = *state.reshoot->recipe;
  auto identity = services.input_identity(source);
  if (!identity || !recipe.stored_input_identity || *identity != *recipe.stored_input_identity)
    return false;

  MaterialInput material;
  material.id = std::string(kMigratedInputId);
  material.source = images ? InputSource::image_folder(source) : InputSource::video(source);
  auto material_identity = material.source.identity();
  if (!material_identity) return false;
  material.identity = std::move(*material_identity);
  material.imageMatchingStrategy = recipe.options.image_matching_strategy;
  material.projection = recipe.options.projection;
  material.cameraRelation = recipe.options.camera_relation;
  material.confirmedSmallImages = true;
  material.confirmedImageOrder = true;

  project::ProjectMetadata next_metadata = metadata;
  project::PipelineStateFile next_state = state;
  if (auto frozen = services.ensure_snapshot(next_metadata, next_state); !frozen) {
    const Error& e = frozen.error();
    if (e.is_cancelled() || e.innermost().is(Error::Kind::Io)) return fail(e);
    spdlog::warn(
        "Reshoot V2 snapshot migration was not provably safe; retaining compatibility runner "
        "project_id={} error={}",
        paths.identifier, e.display());
    return false;
  }

  InputCheckpoint inputs;
  inputs.request = GenerationInputs::materials({std::move(material)});
  inputs.cameraGroupingPolicyVersion = next_state.camera_grouping_policy_version;
  inputs.ordinaryImagePreparationVersion = next_state.ordinary_image_preparation_version;
  set_input_checkpoint(next_state, inputs);

  TZ_CHECK(services.write_metadata(next_metadata));
  TZ_CHECK(services.write_state(next_state));
  metadata = std::move(next_metadata);
  state = std::move(next_state);
  return true;
}

}  // namespace tz::pipeline::reshoot_runner
