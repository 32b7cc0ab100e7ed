/*
 * Gathers the GPS records of a collection's images, lets an alignment callback fit the model to
 * them, and returns the model folder that later stages go on with. Records come from the saved
 * manifest if the state and the disk allow it; otherwise a re-shoot project tries its frozen
 * snapshot first, and the remaining photo sources are read from their files. The callback reports
 * its outcome through the state. Afterwards the names with GPS are set against the images
 * registered in the chosen model, and the result is saved with the input checkpoint. When no
 * alignment results, the folder passed in is returned.
 */
#include "pipeline/roads/collection/stages/gps.h"

#include <set>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "pipeline/roads/collection/sources/originals.h"
#include "pipeline/roads/collection/stages/sfm/list_files.h"
#include "pipeline/roads/video/gps/stage.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply_export.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

// JSON files larger than this are not GPS records of a project.
constexpr uint64_t kMaxGpsJsonBytes = 256ull << 20;

// A failure to parse the text or to convert the value is returned as a JSON error with its display
// text; a failed read is passed on by TZ_TRY.
Result<sfm::gps::Manifest> read_manifest(const stdfs::path& path) {
  TZ_TRY(text, fs::read_file(path, kMaxGpsJsonBytes));
  auto value = json::parse(text);
  if (!value) return fail(Error::json(value.error().display()));
  auto manifest = sfm::gps::Manifest::from_json(*value);
  if (!manifest) return fail(Error::json(manifest.error().display()));
  return manifest;
}

// Records and the reference origin they go with; an empty origin means the alignment is given
// none.
struct Gathered {
  std::vector<sfm::gps::Record> records;
  std::optional<sfm::gps::GpsFix> origin;
};

// The frozen snapshot's records when its manifest still matches the source's GPS checkpoint.
std::optional<Gathered> snapshot_records(const project::ProjectPaths& paths) {
  // From a missing file to a mismatch, each failure in this function gives an empty result and not
  // an error, so the caller falls back to the image files.
  const stdfs::path snapshot = paths.work / "reshoot-snapshot-v3";
  auto context_text = fs::read_file(snapshot / "source" / "context.json", kMaxGpsJsonBytes);
  if (!context_text) return std::nullopt;
  auto context = json::parse(*context_text);
  auto manifest = read_manifest(snapshot / "gps" / "manifest.json");
  if (!context || !manifest || !context->is_object()) return std::nullopt;
  const json::Value* gps = context->find("gps");
  if (!gps || gps->is_null()) return std::nullopt;
  auto checkpoint = sfm::gps::Checkpoint::from_json(*gps);
  if (!checkpoint) return std::nullopt;
  // The fingerprint is computed from the records alone and the identity from the whole manifest;
  // both have to agree with the checkpoint.
  const std::string fingerprint = sfm::gps::fingerprint(manifest->records).value_or("");
  if (fingerprint != checkpoint->fingerprint) return std::nullopt;
  auto identity = sfm::gps::manifest_identity(*manifest);
  // An identity that cannot be computed becomes an empty optional, which never equals an identity
  // the checkpoint does hold.
  const std::optional<std::string> computed =
      identity ? std::optional<std::string>(*identity) : std::nullopt;
  if (computed != checkpoint->manifest_identity) return std::nullopt;
  Gathered out{manifest->records, std::nullopt};
  // The records are usable without a valid reference, but the origin is not, so it is then left
  // empty.
  if (checkpoint->reference_valid) out.origin = manifest->origin;
  return out;
}

// Snapshot records stand in for the re-shoot source alone; other photo sources are still read, and
// their records are appended after the snapshot's.
Result<Gathered> fresh_records(const StageRun& run, const project::ProjectMetadata& metadata,
                               const InputCheckpoint& checkpoint) {
  Gathered out;
  bool taken = false;
  if (metadata.reshoot) {
    TZ_TRY(snapshot, run_blocking("{}", [&run]() -> Result<std::optional<Gathered>> {
             return snapshot_records(run.paths);
           }));
    if (snapshot) {
      out = std::move(*snapshot);
      taken = true;
    }
  }
  std::vector<std::pair<std::string, stdfs::path>> candidates;
  for (const SourceCheckpoint& source : checkpoint.sources) {
    if (source.id == kReshootSourceId) {
      // With the snapshot in use, reading these frames as well could give one name two records.
      if (!taken)
        for (const std::string& name : source.names)
          candidates.emplace_back(name, run.paths.frames / name);
      continue;
    }
    // Videos add no candidates, so a collection made only of them yields no records from files.
    if (source.video) continue;
    // The run's own copies of the originals, taken from the files it opened; a project
    // prepared by an older build has none and reads the originals themselves.
    std::vector<stdfs::path> files;
    for (size_t k = 0; k < source.originals.size(); ++k) {
      const stdfs::path& original = source.originals[k];
      // Each original adds exactly one entry or ends the call with an error, which keeps files[k]
      // in step with originals[k] for the pairing below.
      if (auto own = taken_original(run.paths, source.names, k, original)) {
        files.push_back(std::move(*own));
        continue;
      }
      TZ_TRY(authorized, run.run.authorize_external_path(original));
      files.push_back(std::move(authorized));
    }
    // Pairs by position up to the shorter list: with three files and two names, i takes 0 and 1
    // and the third file is left out.
    for (size_t i = 0; i < std::min(files.size(), source.names.size()); ++i)
      candidates.emplace_back(source.names[i], files[i]);
  }
  TZ_TRY(collected, run_blocking("{}", [candidates, cancel = run.run.cancel.child()] {
           return sfm::gps::collect(candidates, cancel);
         }));
  out.records.insert(out.records.end(), collected.begin(), collected.end());
  return out;
}

}  // namespace

Result<stdfs::path> run_collection_gps(const StageRun& run,
                                       const project::ProjectMetadata& metadata,
                                       project::PipelineStateFile& state,
                                       InputCheckpoint& checkpoint, const stdfs::path& model,
                                       const ApplyGps& apply_gps) {
  // An imported reconstruction keeps its model, and neither the state nor the checkpoint is
  // changed.
  if (checkpoint.importedReconstruction) return model;
  // Both marks are needed: a visual-only recovery with another status still goes through the
  // alignment. This path only repeats the fallback warning and writes nothing.
  if (state.gps && state.gps->database_recovery_visual_only && state.gps->status == "fallback") {
    TZ_CHECK(run.check_cancelled());
    run.run.warn(PipelineStage::Reconstructing, kGpsFallbackLine);
    return model;
  }

  const stdfs::path manifest_path = run.paths.work / "gps" / "manifest.json";
  std::error_code ec;
  // An error while looking counts as no manifest, which leads to a fresh collection instead of a
  // failed read.
  const bool manifest_exists = stdfs::exists(manifest_path, ec) && !ec;
  Gathered gathered;
  // For example, a checkpoint with status "aligned" reuses the manifest when the file exists, and
  // collects again when it does not.
  if (!state.gps || state.gps->status == "pending" || !manifest_exists) {
    TZ_TRY(fresh, fresh_records(run, metadata, checkpoint));
    gathered = std::move(fresh);
  } else {
    TZ_TRY(manifest, run_blocking("{}", [&] { return read_manifest(manifest_path); }));
    // A saved origin is kept only for a re-shoot project whose reference was valid; in other cases
    // the request carries no origin.
    if (state.gps->reference_valid && metadata.reshoot) gathered.origin = manifest.origin;
    gathered.records = std::move(manifest.records);
  }
  // Must come before the records are moved into the request below. Records that share a name count
  // once.
  std::set<std::string> gps_names;
  for (const auto& record : gathered.records) gps_names.insert(record.name);
  // Gives the alignment a checkpoint to work on even in a first run; an existing one keeps its
  // status.
  if (!state.gps) state.gps = sfm::gps::Checkpoint::pending();

  GpsAlignmentRequest request{gathered.origin, std::move(gathered.records), model, std::nullopt,
                              std::nullopt};
  // An incremental plan also hands over the base model and a file of its camera ids, which
  // road_gps_alignment passes on as the frozen part. The file has to be written before apply_gps
  // is called.
  if (checkpoint.executionPlan && checkpoint.executionPlan->reconstruction.kind ==
                                      project::ReconstructionPlan::Kind::Incremental) {
    const stdfs::path base = run.paths.colmap / "base-model";
    const stdfs::path fixed = run.paths.colmap / "gps-fixed-cameras.txt";
    TZ_CHECK(run_blocking("{}", [&] { return write_model_camera_ids(base, fixed); }));
    request.base_model = base;
    request.fixed_cameras = fixed;
  }
  // Stays empty when there is no callback or the callback returns no folder; the incoming model is
  // then kept.
  std::optional<stdfs::path> aligned;
  if (apply_gps) {
    TZ_TRY(result, apply_gps(run, request, state));
    aligned = std::move(result);
  }
  const stdfs::path folder = aligned ? *aligned : model;

  // Read from the chosen folder and not from `model`, so the names are those of the reconstruction
  // that is returned.
  TZ_TRY(registered_images,
         run_blocking("{}", [&] { return sfm::read_registered_images(folder); }));
  std::set<std::string> registered;
  for (const auto& image : registered_images) registered.insert(image.name);
  // Read after the alignment, which may have changed the checkpoint. The view refers to state.gps,
  // so that must not be replaced before participating() has used it.
  std::optional<std::string_view> status;
  if (state.gps) status = state.gps->status;
  checkpoint.gpsAssistance =
      GpsAssistance::participating(checkpoint, gps_names, registered, status);
  // The checkpoint enters the state before the write, so one write saves the alignment's outcome
  // and the GPS assistance together.
  set_input_checkpoint(state, checkpoint);
  TZ_CHECK(run_blocking("{}", [&] { return run.write_state(state); }));
  return folder;
}

Result<std::optional<stdfs::path>> road_gps_alignment(const StageRun& run,
                                                      const GpsAlignmentRequest& request,
                                                      project::PipelineStateFile& state) {
  video_road::GpsStageInput input;
  input.origin = request.origin;
  input.records = request.records;
  input.model = request.model;
  // The frozen part needs both paths; with only one of them the alignment runs without it.
  if (request.base_model && request.fixed_cameras)
    input.frozen = video_road::FrozenGpsSource{*request.base_model, *request.fixed_cameras};
  return video_road::apply_gps(run.run, run.manager, run.paths, state, std::move(input));
}

// The similarity is converted to the engine's form first, and the exporter asks the token through
// the callback whether to stop.
Result<splat::PlyInfo> export_gps_transformed_ply(const stdfs::path& source,
                                                  const stdfs::path& target,
                                                  const sfm::gps::Similarity& transform,
                                                  const CancellationToken& cancel) {
  return splat::export_transformed_ply_to(source, target, transform.engine_transform(), {}, {},
                                          [cancel] { return cancel.cancelled(); });
}

}  // namespace tz::pipeline::collection
