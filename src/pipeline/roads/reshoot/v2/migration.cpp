/*
 * Moves a pending re-shoot onto a materials request without leaving project.json and state.json
 * out of step. The checks and the snapshot work on copies, and a doubtful answer ends in false
 * with the caller's values untouched. Once the new pair is ready it is saved whole in one record,
 * then written to the two project files, and the record is removed last. A call that finds such a
 * record skips the checks and writes the pair again.
 */
#include "pipeline/roads/reshoot/v2/migration.h"

#include <spdlog/spdlog.h>

#include <cerrno>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/json.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/reshoot/v2_migration.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

namespace {

// The two records of a migration, written together before either record is: a crash between
// the two writes is finished from it on the next load.
stdfs::path pending_pair_path(const project::ProjectPaths& paths) {
  return paths.work / "reshoot-v2-migration.json";
}

struct PendingPair {
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
};

// An absent record gives an empty optional. Any other read error, broken JSON or a missing half is
// an error, so a damaged record stops the migration instead of being taken for "nothing pending".
Result<std::optional<PendingPair>> read_pending_pair(const project::ProjectPaths& paths) {
  auto text = fs::read_file_nofollow(pending_pair_path(paths));
  if (!text) {
    if (const auto* io = text.error().io_error(); io && io->not_found())
      return std::optional<PendingPair>();
    return fail(std::move(text).error());
  }
  TZ_TRY(value, json::parse(*text));
  const json::Value* metadata = value.is_object() ? value.find("metadata") : nullptr;
  const json::Value* state = value.is_object() ? value.find("state") : nullptr;
  if (!metadata || !state) return fail_message("Reshoot V2 migration record is incomplete");
  TZ_TRY(m, project::ProjectMetadata::from_json(*metadata));
  TZ_TRY(st, project::PipelineStateFile::from_json(*state));
  return std::optional<PendingPair>(PendingPair{std::move(m), std::move(st)});
}

Status write_pending_pair(const project::ProjectPaths& paths, const PendingPair& pair) {
  std::error_code ec;
  stdfs::create_directories(paths.work, ec);
  if (ec) return fail_errno(ec.value());
  json::Value value = json::Value::object();
  value.set("metadata", pair.metadata.to_json());
  value.set("state", pair.state.to_json());
  // Must succeed before either project file is touched, because the two writes cannot be made as
  // one; from here on a crash can be repaired from this record.
  return fs::atomic_write_json_with_context(pending_pair_path(paths), value,
                                            fs::AtomicWriteContext::durable());
}

// Writes project.json, then state.json, then drops the pending pair.
Status write_pair(const project::ProjectPaths& paths, const PendingPair& pair,
                  const MigrationServices& services) {
  // A failure in either write returns with the record still in place, so the next call repeats
  // both. Repeating is harmless, as the same full contents are written again.
  TZ_CHECK(services.write_metadata(pair.metadata));
  TZ_CHECK(services.write_state(pair.state));
  // ENOENT passes because the record being gone is the state wanted here.
  if (::unlink(pending_pair_path(paths).c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  // Makes the removal last through a crash. If the record came back, the next load would write
  // this old pair over whatever the project had saved since.
  return fs::fsync_dir(paths.work);
}

}  // namespace

// False means the work order stays on its present road; an error means the attempt itself could
// not be carried out and the caller should not go on as if nothing had happened.
Result<bool> try_migrate_pending_reshoot_v2(const project::ProjectPaths& paths,
                                            project::ProjectMetadata& metadata,
                                            project::PipelineStateFile& state,
                                            const MigrationServices& services) {
  // A migration that stopped between its two writes is finished first.
  TZ_TRY(pending, read_pending_pair(paths));
  if (pending) {
    TZ_CHECK(write_pair(paths, *pending, services));
    metadata = std::move(pending->metadata);
    state = std::move(pending->state);
    return true;
  }
  if (!reshoot_v2_migration_candidate(metadata, state)) return false;
  const bool images = metadata.input_type == project::ProjectInputType::Images;
  const stdfs::path& source = metadata.source_path;
  // Access is asked for before the first look at the source path, and a refusal is returned as an
  // error, not as false.
  TZ_CHECK(images ? services.authorize_external_images(source)
                  : services.authorize_external_path(source));
  std::error_code ec;
  // A photo project needs a folder and a video project a regular file. A failed lookup also reads
  // as absent, since `ec` is not examined.
  const bool present =
      images ? stdfs::is_directory(source, ec) : stdfs::is_regular_file(source, ec);
  if (!present) return false;
  // Dereferenced without a check, so the candidate test above has to guarantee both the re-shoot
  // section and its recipe.
  const project::ReshootRecipe& recipe = *state.reshoot->recipe;
  // The capture must still be the one the recipe was saved for: an unreadable identity, no stored
  // identity or a different one all leave the work order alone.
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

  // The snapshot step may change both records, so it gets copies; a failure there or in the writes
  // below leaves the caller's values as they were.
  project::ProjectMetadata next_metadata = metadata;
  project::PipelineStateFile next_state = state;
  if (auto frozen = services.ensure_snapshot(next_metadata, next_state); !frozen) {
    const Error& e = frozen.error();
    // Cancellation and I/O errors say nothing about whether the move is possible, so they go to
    // the caller. Other failures are logged and answered with false.
    if (e.is_cancelled() || e.innermost().is(Error::Kind::Io)) return fail(e);
    spdlog::warn(
        "Reshoot V2 snapshot migration was not provably safe; retaining compatibility runner "
        "project_id={} error={}",
        paths.identifier, e.display());
    return false;
  }

  InputCheckpoint inputs;
  inputs.request = GenerationInputs::materials({std::move(material)});
  // Both policy versions come from the state as the snapshot step left it, so this has to follow
  // that step.
  inputs.cameraGroupingPolicyVersion = next_state.camera_grouping_policy_version;
  inputs.ordinaryImagePreparationVersion = next_state.ordinary_image_preparation_version;
  set_input_checkpoint(next_state, inputs);

  PendingPair pair{std::move(next_metadata), std::move(next_state)};
  TZ_CHECK(write_pending_pair(paths, pair));
  TZ_CHECK(write_pair(paths, pair, services));
  // The caller sees the new records only after both files are written and the pending record is
  // gone.
  metadata = std::move(pair.metadata);
  state = std::move(pair.state);
  return true;
}

}  // namespace tz::pipeline::reshoot_runner
