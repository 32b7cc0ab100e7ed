/*
 * Gives a run one frozen set of source files, either by re-verifying the snapshot folder that is
 * already there or by building it from the live source project. The presence of the snapshot
 * manifest picks the branch: reuse checks the folder against the saved identities, while create
 * authorizes the source, compares its identity with the recipe, and hands images, masks, model,
 * database and a context JSON to the snapshot builder. Both branches then meet in the same checks,
 * which read the context back from the folder, and only after those are the project's records
 * changed.
 */
#include "pipeline/reshoot/source/snapshot.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/records/identity.h"
#include "project/store/roots.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::reshoot_source {

namespace stdfs = std::filesystem;

namespace {

// The operation's own activity, the reuse check and the build all report under this one substage,
// so only the labels tell them apart.
constexpr uint8_t kCheckSubstage = 3;
constexpr std::string_view kCheckingLabel = "正在检查可复用结果";
constexpr std::string_view kPreparingLabel = "正在准备原项目文件";

// Keeps the first occurrence of each name and its position, so a, b, a becomes a, b.
std::vector<std::string> unique_in_order(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

// A path that cannot be examined counts as absent, because the error code is dropped and the call
// then yields false.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Verifies the folder's contents first and only then compares identities, so the comparison rests
// on what was verified now and not on what the records claim.
Result<sfm::ReshootSnapshotV3> reuse(const stdfs::path& folder,
                                     const project::ReshootProvenance& provenance,
                                     const project::PipelineStateFile& state,
                                     const SnapshotServices& services) {
  Activity activity = services.open_activity(kCheckSubstage, kCheckingLabel);
  CancellationToken token = services.cancel.child();
  // The job can return only a Status, so the snapshot leaves it through this variable. Capturing
  // locals by reference works because run_blocking waits for the job to end.
  std::optional<sfm::ReshootSnapshotV3> verified;
  TZ_CHECK(services.run_blocking([&]() -> Status {
    TZ_TRY(s, sfm::verify_snapshot_observed(folder, token, activity.update));
    verified = std::move(s);
    return {};
  }));
  activity.finish();
  const bool same_source = verified->source_project_id == provenance.source_project_id;
  // With no saved identity there is nothing to compare, so the snapshot passes on its project id
  // alone. That covers a folder whose identity never reached the saved state.
  const bool same_identity = !state.reshoot || !state.reshoot->snapshot_v3_identity ||
                             *state.reshoot->snapshot_v3_identity == verified->content_identity;
  if (!same_source || !same_identity)
    return fail(invalid("Reshoot source snapshot identity changed"));
  return std::move(*verified);
}

// The batches of the source: per-source checkpoints where it has them, else one batch for all.
Result<std::vector<FrozenReshootSourceBatch>> source_batches(
    const SourceAssets& assets, const std::optional<InputCheckpoint>& inputs,
    const std::string& identity, const std::vector<std::string>& names, bool has_erp,
    const std::vector<media::PanoramaFrameRecord>& panorama) {
  std::vector<FrozenReshootSourceBatch> batches;
  if (inputs && assets.state) {
    for (const SourceCheckpoint& source : inputs->sources) {
      TZ_TRY(more, frozen_source_batches(assets.project_dir, *assets.state, source));
      batches.insert(batches.end(), more.begin(), more.end());
    }
  }
  // Reached when the source has no input checkpoint or state, and also when its checkpoints yield
  // no batches. The single batch then carries all names under the identity of the whole source.
  if (batches.empty()) {
    const bool images = assets.metadata.input_type == project::ProjectInputType::Images;
    FrozenReshootSourceBatch b;
    b.id = std::string(kFrozenSourceId);
    b.identity = identity;
    b.names = names;
    b.projection =
        has_erp ? media::VideoProjection::Equirectangular : media::VideoProjection::Perspective;
    b.panorama_records = panorama;
    b.video = !images;
    // The preparation version is copied only for still images without an equirectangular camera;
    // video and panorama batches leave the field at its default.
    if (images && !has_erp && assets.state)
      b.ordinary_image_preparation_version = assets.state->ordinary_image_preparation_version;
    batches.push_back(std::move(b));
  }
  // Checks checkpoint batches and the fallback batch alike, so an invalid one stops the build
  // before anything is written.
  for (const auto& b : batches) TZ_CHECK(validate_batch_preparation(b));
  return batches;
}

Result<sfm::ReshootSnapshotV3> create(const project::ProjectPaths& paths, const stdfs::path& folder,
                                      const project::ReshootProvenance& provenance,
                                      const project::PipelineStateFile& state,
                                      const SnapshotServices& services) {
  // Authorization has to come before any other step, since everything below reads files of the
  // source project.
  TZ_CHECK(authorize_reshoot_source(provenance.source_project_id, services.source));
  TZ_TRY(assets, source_assets(provenance.source_project_id, services.source.assets));
  TZ_TRY(identity, source_identity(assets));

  if (!state.reshoot || !state.reshoot->recipe) return fail(invalid("Missing reshoot recipe"));
  // The recipe was made for one exact state of the source. If the source has changed since,
  // freezing it now would pair the recipe's choices with different images.
  if (state.reshoot->recipe->options.source_identity != identity)
    return fail(invalid("INPUT_CHANGED"));

  std::vector<std::string> names = unique_in_order(assets.names);
  if (names.empty()) return fail(invalid("Reshoot source contains no prepared images"));

  TZ_TRY(model,
         sfm::read_model_with_observation_policy(assets.model_dir, sfm::ObservationPolicy::Strict));
  // One equirectangular camera is enough to mark the whole fallback batch as equirectangular.
  const bool has_erp =
      std::any_of(model.first.cameras.begin(), model.first.cameras.end(),
                  [](const auto& c) { return c.model_id == kEquirectangularCameraModel; });

  // The coordinate frame is named after the GPS output when the source has one, otherwise after
  // the source itself. The caller later stores this id in the recipe as init_georeference.
  std::string frame_id = identity;
  if (assets.state && assets.state->gps && assets.state->gps->output_identity)
    frame_id = *assets.state->gps->output_identity;

  std::optional<InputCheckpoint> inputs;
  if (assets.state) {
    TZ_TRY(cp, input_checkpoint_of(*assets.state));
    inputs = std::move(cp);
  }
  std::vector<media::PanoramaFrameRecord> panorama;
  if (inputs)
    for (const SourceCheckpoint& s : inputs->sources)
      panorama.insert(panorama.end(), s.panoramaRecords.begin(), s.panoramaRecords.end());
  // Panorama records come from the input checkpoints first; the source's own re-shoot recipe is
  // consulted only when those gave none.
  if (panorama.empty() && assets.state && assets.state->reshoot && assets.state->reshoot->recipe)
    panorama = assets.state->reshoot->recipe->panorama_frames;

  TZ_TRY(batches, source_batches(assets, inputs, identity, names, has_erp, panorama));

  FrozenReshootSourceContext context;
  context.source_identity = identity;
  context.names = names;
  context.panorama_records = panorama;
  context.source_batches = std::move(batches);
  // A source without an input checkpoint has no eligibility flag to copy and counts as eligible.
  context.reshoot_eligible = inputs ? inputs->reshootEligible : true;
  if (assets.state) {
    context.generation_policy = assets.state->generation_policy;
    context.configuration = assets.state->configuration;
    context.gps = assets.state->gps;
  }
  context.transform = assets.metadata.transform;

  // The context reaches the snapshot as an ordinary asset, so it needs a file on disk until the
  // build has ended. The fresh UUID keeps the name from clashing with a leftover of an earlier
  // run.
  const stdfs::path temporary =
      paths.work / (".reshoot-snapshot-context-" + project::new_uuid() + ".json");
  TZ_CHECK(fs::atomic_write_json(temporary, context.to_json()));

  sfm::ReshootSnapshotBuilder builder;
  builder.root = folder;
  builder.coordinate_frame_id(frame_id)
      .source_project_id(provenance.source_project_id)
      .model(assets.model_dir)
      .database(assets.database)
      .asset({temporary, "source/context.json", sfm::SnapshotAssetRole::Other});
  // The final splat file is optional: an imported project, a missing file or one that fails
  // inspection leaves the snapshot without it, and the build still goes on.
  if (!assets.metadata.imported) {
    if (auto ply = project::project_model_path(assets.project_dir, assets.metadata.imported);
        ply && splat::inspect_gaussian_ply(*ply))
      builder.source_ply(*ply);
  }

  // The early returns of TZ_TRY leave only this lambda, so the temporary context file is removed
  // below on failure as well as on success.
  auto built = [&]() -> Result<sfm::ReshootSnapshotV3> {
    for (const std::string& name : names) {
      TZ_TRY(frame, sfm::image_path(assets.frames_dir, name));
      TZ_TRY(colmap_frame, sfm::image_path(assets.colmap_frames_dir, name));
      builder.asset({frame, stdfs::path("frames") / name, sfm::SnapshotAssetRole::Image});
      builder.asset(
          {colmap_frame, stdfs::path("colmap_frames") / name, sfm::SnapshotAssetRole::Other});
      // The mask name appends to the full image name, so a.jpg has the mask a.jpg.png. An image
      // without a mask is accepted.
      stdfs::path mask = assets.masks_dir / (name + ".png");
      if (is_regular(mask)) builder.mask(mask, name + ".png");
    }
    stdfs::path gps = assets.project_dir / "work/gps/manifest.json";
    if (is_regular(gps)) builder.asset({gps, "gps/manifest.json", sfm::SnapshotAssetRole::Gps});

    Activity activity = services.open_activity(kCheckSubstage, kPreparingLabel);
    TZ_TRY(snapshot, sfm::build_observed(std::move(builder), folder, activity.update,
                                         services.cancel.child()));
    activity.finish();
    return snapshot;
  }();
  std::error_code ec;
  // A failed removal is ignored, so it cannot turn a finished snapshot into an error.
  stdfs::remove(temporary, ec);
  return built;
}

}  // namespace

Result<FrozenReshootSource> ensure_reshoot_snapshot_v3(const project::ProjectPaths& paths,
                                                       project::ProjectMetadata& metadata,
                                                       project::PipelineStateFile& state,
                                                       const SnapshotServices& services) {
  services.set_event_source(kFrozenSourceId);
  // The operation's own activity; it stays open until the operation ends.
  [[maybe_unused]] Activity operation = services.open_activity(kCheckSubstage, kCheckingLabel);
  if (!metadata.reshoot) return fail(invalid("Missing reshoot provenance"));
  const project::ReshootProvenance& provenance = *metadata.reshoot;

  const stdfs::path folder = paths.work / sfm::kSnapshotFolderName;
  const bool existing = is_regular(folder / sfm::kSnapshotManifestName);
  TZ_TRY(snapshot, existing ? reuse(folder, provenance, state, services)
                            : create(paths, folder, provenance, state, services));

  // Read from the snapshot folder even right after a build, so a new and a reused snapshot go
  // through the same checks.
  TZ_TRY(text, fs::read_file(folder / "source/context.json"));
  TZ_TRY(context, json::from_text<FrozenReshootSourceContext>(text));
  if (!context.reshoot_eligible)
    return fail(invalid("Reshoot snapshot is not eligible for reusable reconstruction"));
  // The batches together must cover exactly the listed names: with a, b, c listed and only a, b
  // batched, the snapshot is refused. A context with no batches skips this check.
  if (!context.source_batches.empty()) {
    std::set<std::string> listed(context.names.begin(), context.names.end());
    std::set<std::string> batched;
    for (const auto& b : context.source_batches) batched.insert(b.names.begin(), b.names.end());
    if (listed != batched) return fail(invalid("Reshoot snapshot source mapping is inconsistent"));
  }
  if (state.reshoot && state.reshoot->recipe &&
      state.reshoot->recipe->options.source_identity != context.source_identity)
    return fail(invalid("Reshoot snapshot does not match the saved source identity"));

  // Every check passed: bind the records to this snapshot.
  if (state.reshoot) {
    state.reshoot->snapshot_v3_identity = snapshot.content_identity;
    state.reshoot->snapshot_v3_ready = true;
    if (auto& recipe = state.reshoot->recipe) {
      recipe->init_georeference = snapshot.coordinate_frame_id;
      recipe->init_sha256 = snapshot.source_ply
                                ? std::optional<std::string>(snapshot.source_ply->sha256)
                                : std::nullopt;
      // Warm training starts from the source's splat file, so without one both the initial and the
      // actual mode drop to cold.
      if (!snapshot.source_ply && recipe->actual.training == project::TrainingMode::Warm) {
        recipe->initial.training = project::TrainingMode::Cold;
        recipe->actual.training = project::TrainingMode::Cold;
      }
    }
  }
  // The paths handed out lie inside the snapshot, so later stages do not depend on the live source
  // project.
  FrozenReshootSource out;
  out.frames = folder / "frames";
  out.colmap_frames = folder / "colmap_frames";
  out.masks = folder / "masks";
  out.database = folder / "colmap/database.db";
  out.sparse = folder / "colmap/sparse";
  if (snapshot.source_ply) {
    out.source_ply = folder / snapshot.source_ply->relative_path;
    metadata.reshoot->source_final_ply = *out.source_ply;
  }
  out.context = std::move(context);
  out.snapshot = std::move(snapshot);
  return out;
}

}  // namespace tz::pipeline::reshoot_source
