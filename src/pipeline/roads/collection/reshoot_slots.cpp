/*
 * Brings the frozen source of a re-shoot into a collection run. prepare_frozen_source does the
 * main work: it makes sure of the snapshot, copies its model, database, images and masks into the
 * working folders, adds it to the inputs as a source, rebuilds the execution plan and writes the
 * state. The other steps can also be called alone and share their results through the context. The
 * plan and the copies both read the snapshot through the state's re-shoot record, so that record
 * must be marked ready and carry an identity first.
 */
#include "pipeline/roads/collection/reshoot_slots.h"

#include <charconv>
#include <memory>
#include <set>

#include "core/files/fs.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/reshoot/source/snapshot.h"
#include "pipeline/road_run/context.h"
#include "pipeline/roads/collection/sources/imported.h"
#include "pipeline/roads/reshoot/services.h"
#include "pipeline/roads/reshoot/source_inspection.h"
#include "sfm/inputs/reshoot_snapshot.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {

namespace {

using project::PipelineStage;

// The seed carries this path as text, while prepare_frozen_source opens the same colmap/sparse
// folder through snapshot_folder; a change to one needs the same change to the other.
constexpr std::string_view kSnapshotModelPath = "reshoot-snapshot-v3/colmap/sparse";
// The camera reuse check of the focal preflight opens the base database under this same name in
// the COLMAP folder.
constexpr std::string_view kBaseDatabase = "base-database.db";

stdfs::path snapshot_folder(const project::ProjectPaths& paths) {
  return paths.work / sfm::kSnapshotFolderName;
}

// The snapshot the project's re-shoot record is bound to, read without hashing it again: the
// run's entry has just verified it.
Result<sfm::ReshootSnapshotV3> bound_snapshot(const project::ProjectPaths& paths,
                                              const project::PipelineStateFile& state) {
  // The ready flag alone is not enough, since the identity is what the metadata is loaded against.
  if (!state.reshoot || !state.reshoot->snapshot_v3_ready || !state.reshoot->snapshot_v3_identity)
    return fail_message("Reshoot snapshot is not ready");
  return sfm::load_bound_snapshot_metadata(snapshot_folder(paths),
                                           *state.reshoot->snapshot_v3_identity);
}

// The callbacks hold the runner by reference, so the services must not outlive it.
reshoot_source::SnapshotServices snapshot_services(CollectionContext& ctx) {
  reshoot_source::SnapshotServices s;
  PipelineRunner& runner = ctx.runner;
  s.set_event_source = [&runner](std::string_view id) { runner.events().source(std::string(id)); };
  s.open_activity = [&runner](uint8_t stage, std::string_view label) {
    // Both callbacks of the returned activity need the same object, and std::function needs
    // copyable captures, hence the shared pointer. The activity lives as long as either callback
    // does.
    auto activity = std::make_shared<ApplicationActivity>(runner.application_activity(
        static_cast<PipelineStage>(stage), std::string(label), std::nullopt));
    return reshoot_source::Activity{
        [activity](uint64_t done, uint64_t total) { activity->update(done, total); },
        [activity] { activity->finish(); }};
  };
  s.run_blocking = [](const std::function<Status()>& job) {
    return run_blocking("Reshoot snapshot check failed: {}", job);
  };
  s.source = reshoot_inspection_services(runner);
  s.cancel = ctx.cancel;
  return s;
}

// The error_code overload does not throw: a missing path or a failed lookup simply reads as false.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The snapshot's own records where it keeps them, else one per name.
std::vector<media::PanoramaFrameRecord> frozen_records(const FrozenReshootSourceContext& context,
                                                       const std::vector<std::string>& names) {
  std::vector<media::PanoramaFrameRecord> kept =
      project::records_for_names(context.panorama_records, names);
  if (!kept.empty()) return kept;
  std::vector<media::PanoramaFrameRecord> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    media::PanoramaFrameRecord r;
    r.prepared_name = names[i];
    r.batch_id = std::string(kFrozenSourceId);
    r.source_name = names[i];
    // The index comes from the file name where it has a number, so gaps in the frame numbering
    // survive; the position in the list is only the fallback.
    r.source_index = frozen_frame_index(names[i], i);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Takes the number out of a name such as "a/frame_000012.jpg": the stem is "frame_000012", the
// digits "000012", the result 12. A name of another form gives its position, so "photo.jpg" at
// position 3 gives 3.
uint64_t frozen_frame_index(std::string_view name, uint64_t position) {
  std::string_view stem = name;
  if (const size_t slash = stem.rfind('/'); slash != std::string_view::npos)
    stem.remove_prefix(slash + 1);
  // Only the last extension is cut, and a leading dot does not count as the start of one.
  if (const size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0)
    stem = stem.substr(0, dot);
  if (!stem.starts_with("frame_")) return position;
  std::string_view digits = stem.substr(6);
  // std::from_chars accepts no plus sign, so a single one is dropped here. A second one fails the
  // digit test below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return position;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Leftover characters, as in "frame_12b", and numbers too large for 64 bits fall back to the
  // position too, so a partly read value is not returned.
  if (ec != std::errc() || end != digits.data() + digits.size()) return position;
  return value;
}

// Built from the snapshot's metadata alone, without opening the model files. All its cameras and
// registered images are listed as fixed.
Result<project::SnapshotModel> reshoot_seed_model(const project::ProjectPaths& paths,
                                                  const project::PipelineStateFile& state) {
  TZ_TRY(snapshot, bound_snapshot(paths, state));
  project::SnapshotModel seed;
  seed.relativePath = std::string(kSnapshotModelPath);
  seed.sha256 = snapshot.content_identity;
  seed.coordinateFrameId = snapshot.coordinate_frame_id;
  seed.hasErp = snapshot.has_erp;
  for (const auto& camera : snapshot.cameras) seed.fixedCameras.push_back(camera.id);
  for (const auto& image : snapshot.registered_images) seed.fixedImages.push_back(image.id);
  return seed;
}

Status ensure_collection_reshoot_snapshot(CollectionContext& ctx) {
  TZ_TRY(frozen, reshoot_source::ensure_reshoot_snapshot_v3(ctx.paths, ctx.metadata, ctx.state,
                                                            snapshot_services(ctx)));
  // Kept in the context so that prepare_frozen_source can skip this step when it has already run.
  ctx.frozen_source = std::move(frozen.context);
  return {};
}

Status build_collection_reshoot_plan(CollectionContext& ctx) {
  if (!ctx.state.reshoot || !ctx.state.reshoot->recipe)
    return fail_message("Missing reshoot recipe");
  TZ_TRY(seed, reshoot_seed_model(ctx.paths, ctx.state));
  // Replaces the plan in the working inputs only; storing it is left to the caller.
  ctx.inputs.executionPlan = project::ExecutionPlan::reshoot(*ctx.state.reshoot->recipe, seed);
  return {};
}

Status prepare_frozen_source(CollectionContext& ctx) {
  if (!ctx.frozen_source) TZ_CHECK(ensure_collection_reshoot_snapshot(ctx));
  const FrozenReshootSourceContext& context = *ctx.frozen_source;
  TZ_TRY(snapshot, bound_snapshot(ctx.paths, ctx.state));
  const stdfs::path folder = snapshot_folder(ctx.paths);

  // The model stays in memory after it is written out, because the projection of the source is
  // derived from it further down.
  TZ_TRY(model, sfm::read_model_with_observation_policy(folder / "colmap" / "sparse",
                                                        sfm::ObservationPolicy::Strict));
  TZ_CHECK(model.first.write(ctx.base_model()));
  // Model and database are taken from the same snapshot, so the base pair stays consistent.
  TZ_CHECK(reshoot_runner::copy_reshoot_file(folder / "colmap" / "database.db",
                                             ctx.paths.colmap / kBaseDatabase, ctx.cancel.child()));

  const std::vector<std::string> names = sfm::snapshot_image_names(snapshot);
  ApplicationActivity activity = ctx.runner.application_activity(
      PipelineStage::ExtractingFrames, std::string(kPreparingSourceFiles), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    TZ_CHECK(ctx.check_cancelled());
    const std::string& name = names[i];
    const std::pair<stdfs::path, stdfs::path> copies[] = {
        {folder / "frames" / name, ctx.paths.frames / name},
        {folder / "colmap_frames" / name, ctx.paths.colmap_frames / name}};
    for (const auto& [from, to] : copies) {
      // An image name may contain folders, so the parent is created for each target.
      TZ_CHECK(fs::make_parent_dirs(to));
      TZ_CHECK(reshoot_runner::copy_reshoot_file(from, to, ctx.cancel.child()));
    }
    const stdfs::path mask = folder / "masks" / (name + ".png");
    // Masks are optional, unlike the two image copies. The suffix is added to the full name:
    // "a/frame_1.jpg" has the mask "a/frame_1.jpg.png".
    if (is_regular(mask)) {
      const stdfs::path target = ctx.paths.masks / (name + ".png");
      TZ_CHECK(fs::make_parent_dirs(target));
      TZ_CHECK(reshoot_runner::copy_reshoot_file(mask, target, ctx.cancel.child()));
    }
    activity.update(i + 1, names.size());
  }
  activity.finish();

  // The source is added only after all copies are done, so a failed or cancelled copy leaves the
  // list of sources as it was.
  SourceCheckpoint source;
  source.id = std::string(kFrozenSourceId);
  source.identity = context.source_identity;
  for (const auto& camera : snapshot.cameras) source.cameraIds.push_back(camera.id);
  source.names = names;
  source.panoramaRecords = frozen_records(context, names);
  source.projection = model_projection(model.first);
  ctx.inputs.sources.push_back(std::move(source));

  // The names go into the recipe first because the plan is built from it. Without a recipe the
  // plan is left alone, whereas calling the plan step directly would fail.
  if (ctx.state.reshoot && ctx.state.reshoot->recipe) {
    ctx.state.reshoot->recipe->source_names = names;
    TZ_CHECK(build_collection_reshoot_plan(ctx));
  }
  return ctx.write_state();
}

}  // namespace tz::pipeline::collection
