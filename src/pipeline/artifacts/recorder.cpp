/*
 * Builds the manifests of a run's completed stages and reuses earlier captures when file stamps
 * show that nothing changed. ArtifactRecorder guards one CaptureCache with a mutex and binds it to
 * the project root and attempt before capture_with_cache goes through the stages in order. The
 * artifact identity of one stage becomes the upstream of the next, so a change early in the chain
 * reaches the later cache keys. Features and matching share one database capture, while the other
 * stages go through CaptureCache::stage. Both cache paths stamp the files before and after a
 * capture and refuse the result if the stamps differ.
 */
#include "pipeline/artifacts/recorder.h"

#include <cerrno>

#include "core/records/json.h"
#include "pipeline/artifacts/capture.h"
#include "pipeline/artifacts/checks/database_validation.h"
#include "pipeline/artifacts/identities.h"
#include "pipeline/artifacts/input_checkpoint.h"
#include "presets/config_scope.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// Reuse needs stamps that can prove a file unchanged: a file system without inode numbers
// never lets an entry be reused.
bool provable(const std::vector<FileStamp>& stamps) {
  if (stamps.empty()) return false;
  for (const FileStamp& s : stamps)
    if (!s.change) return false;
  return true;
}

// Compares by component, so a doubled slash makes no difference: "/a//b" equals "/a/b". No link is
// resolved.
bool same_root(const stdfs::path& a, const stdfs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Error database_changed() {
  return Error::io(IoError::custom("COLMAP database changed during validation", EWOULDBLOCK));
}

}  // namespace

// Cached manifests carry the label of their attempt, so they must not outlive a change of attempt
// or root. With the same binding the cache is kept, which is what makes repeated records cheap.
void CaptureCache::bind(const stdfs::path& root, const std::optional<std::string>& attempt) {
  if (binding_ && same_root(binding_->root, root) && binding_->attempt == attempt) return;
  stages_.clear();
  database_.reset();
  binding_ = Binding{root, attempt};
}

Result<DatabaseCapture> CaptureCache::database(const project::ProjectPaths& paths,
                                               const CancellationToken& cancel) {
  const stdfs::path db = paths.colmap / "database.db";
  TZ_TRY(before, database_stamps(db, cancel));
  // A hit needs equal stamps that also carry change identities; validation and hashing of the
  // database are then skipped.
  if (database_ && provable(before) && before == database_->stamps) return database_->capture;
  // Counted before the work starts, so a read that later fails or is cancelled is included.
  ++counts_.database_reads;
  TZ_TRY(summary, validate_database_cancellable(db, cancel));
  TZ_TRY(file, describe_file_cancellable(paths.root, db, true, cancel));
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(after, database_stamps(db, cancel));
  // The summary and the digest come from two separate reads. Equal stamps on both sides show that
  // they describe the same database; otherwise the older entry is dropped too and the caller gets
  // a would-block error.
  if (after != before) {
    database_.reset();
    return fail(database_changed());
  }
  DatabaseCapture capture{std::move(summary), std::move(file)};
  database_ = CachedDatabase{std::move(before), capture};
  return capture;
}

// The key stands for inputs that the stamps cannot show, such as the upstream identity, so key and
// stamps must both match for reuse. Roots that are all missing give an empty stamp list, which
// provable rejects, so such a stage is captured again each time.
Result<ArtifactManifest> CaptureCache::stage(
    std::string_view name, std::string key, const std::vector<stdfs::path>& roots,
    const CancellationToken& cancel, const std::function<Result<ArtifactManifest>()>& capture) {
  TZ_TRY(before, file_stamps(roots, cancel));
  if (auto it = stages_.find(name); it != stages_.end() && it->second.key == key &&
                                    provable(before) && before == it->second.stamps)
    return it->second.manifest;
  if (cancel.cancelled()) return fail(Error::cancelled());
  ++counts_.stage_captures;
  TZ_TRY(manifest, capture());
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(after, file_stamps(roots, cancel));
  if (after != before) {
    // The stored entry describes files that have since changed, so it goes together with the
    // failed capture.
    if (auto it = stages_.find(name); it != stages_.end()) stages_.erase(it);
    return fail(sfm::untrusted_artifact());
  }
  // The stamps taken before the capture are stored; they equal those taken after it, so the next
  // call can compare against them.
  stages_[std::string(name)] = CachedStage{std::move(key), std::move(before), manifest};
  return manifest;
}

// Scope 0 drops the database capture and every stage but "prepared". Scope 1 keeps the database as
// well, and 2 or more also keeps "reconstruction". The training dataset and the candidate are
// dropped in each case.
void CaptureCache::invalidate_colmap(uint8_t scope) {
  if (scope == 0) database_.reset();
  for (auto it = stages_.begin(); it != stages_.end();) {
    const bool keep = it->first == "prepared" || (scope >= 2 && it->first == "reconstruction");
    it = keep ? std::next(it) : stages_.erase(it);
  }
}

Result<ArtifactManifestSet> capture_with_cache(const project::ProjectPaths& paths,
                                               const project::PipelineStateFile& state,
                                               const std::optional<std::string>& attempt,
                                               CaptureCache& cache,
                                               const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  // While a retry still has caches pending, the state is refused before any output is read.
  if (!state.retry_cache_pending.empty()) return fail(sfm::untrusted_artifact());
  ArtifactManifestSet set;
  set.version = 2;
  // Without an input checkpoint there is no source identity to start the chain, so the set stays
  // empty whatever the completion flags say.
  if (!state.inputs) return set;
  TZ_TRY(inputs, read_input_checkpoint(*state.inputs));
  const std::string label = attempt_label(attempt);
  TZ_TRY(source, source_identity(state, inputs));
  auto& entries = set.entries;
  auto entry = [&](const char* name) -> const ArtifactManifest* {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  };

  if (inputs.prepared) {
    // The names go into the key so that a renamed, reordered or reassigned image forces a new
    // capture even when the files are untouched. One source "a" with x.png gives
    // [source,[["a",["x.png"]]]].
    json::Value names = json::Value::array();
    for (const SourceView& s : inputs.sources) {
      json::Value list = json::Value::array();
      for (const std::string& n : s.names) list.push_back(json::Value(n));
      names.push_back(json::Value::array({json::Value(s.id), std::move(list)}));
    }
    std::vector<stdfs::path> roots{paths.frames, paths.colmap_frames, paths.masks};
    // A re-shoot also builds on its snapshot and the base database and model, so a change in those
    // must end reuse too.
    if (state.reshoot) {
      roots.push_back(paths.work / "reshoot-snapshot-v3");
      roots.push_back(paths.colmap / "base-database.db");
      roots.push_back(paths.colmap / "base-model");
    }
    TZ_TRY(prepared, cache.stage("prepared",
                                 json::Value::array({json::Value(source), std::move(names)}).dump(),
                                 roots, cancel, [&] {
                                   return capture_prepared_cancellable(paths, state, inputs.sources,
                                                                       label, source, cancel);
                                 }));
    entries["prepared"] = std::move(prepared);
  }

  std::optional<DatabaseCapture> database;
  // Fetches the database at most once per call, so the features and matching manifests describe
  // the same file and summary.
  auto obtain_database = [&]() -> Status {
    if (database) return {};
    TZ_TRY(d, cache.database(paths, cancel));
    database = std::move(d);
    return {};
  };
  if (state.features_complete) {
    const ArtifactManifest* prepared = entry("prepared");
    // A stage marked complete without its predecessor in the set has no upstream identity, so the
    // state is refused. The later stages follow the same rule.
    if (!prepared) return fail(sfm::untrusted_artifact());
    TZ_CHECK(obtain_database());
    // Features and matching differ in what they count: images here, match rows below. With 40
    // images the expected count of this manifest is 40.
    TZ_TRY(features, database_manifest_for_file(database->file, label, prepared->artifact_identity,
                                                database->summary.features_digest,
                                                database->summary.images.size()));
    entries["features"] = std::move(features);
  }
  if (state.matching_complete) {
    const ArtifactManifest* features = entry("features");
    if (!features) return fail(sfm::untrusted_artifact());
    TZ_CHECK(obtain_database());
    TZ_TRY(matching, database_manifest_for_file(database->file, label, features->artifact_identity,
                                                database->summary.matching_identity,
                                                database->summary.match_rows));
    entries["matching"] = std::move(matching);
  }

  const bool dataset_expected = inputs.reference_image || state.brush_complete;
  if (state.reconstruction_complete) {
    // An imported reconstruction did not come from matching, so its chain continues directly from
    // the prepared images.
    const ArtifactManifest* up = entry(inputs.imported_reconstruction ? "prepared" : "matching");
    if (!up) return fail(sfm::untrusted_artifact());
    const std::string upstream = up->artifact_identity;
    // Stays empty when neither features nor matching was complete, because the database was then
    // not read in this call.
    std::optional<sfm::DatabaseSummary> summary;
    if (database) summary = database->summary;
    TZ_TRY(reconstruction, cache.stage("reconstruction", json::Value(upstream).dump(),
                                       {paths.colmap / "authoritative"}, cancel, [&] {
                                         return capture_reconstruction_cancellable(
                                             paths, label, upstream, summary, cancel);
                                       }));
    entries["reconstruction"] = std::move(reconstruction);

    if (dataset_expected) {
      const std::string recon = entries["reconstruction"].artifact_identity;
      const stdfs::path dataset = paths.brush / "dataset";
      TZ_TRY(training,
             cache.stage("trainingDataset", json::Value(recon).dump(),
                         {dataset / "inputs-dataset.json", dataset / "images", dataset / "sparse"},
                         cancel, [&] {
                           return capture_training_dataset_cancellable(paths, label, recon, cancel);
                         }));
      entries["trainingDataset"] = std::move(training);
    }
    if (state.brush_complete) {
      const ArtifactManifest* training = entry("trainingDataset");
      if (!training) return fail(sfm::untrusted_artifact());
      const std::string dataset_identity = training->artifact_identity;
      TZ_TRY(recipe, candidate_recipe_identity(state));
      const stdfs::path folder = candidate_folder(paths, state);
      // The fallback count and the recipe can change while the candidate files stay the same, so
      // they belong in the key next to the dataset identity.
      const std::string key = json::Value::array({json::Value(dataset_identity),
                                                  training_fallbacks(state), json::Value(recipe)})
                                  .dump();
      // Both possible output names are watched; a missing one adds no stamp, and its later
      // appearance changes the list and ends reuse.
      TZ_TRY(candidate,
             cache.stage("brushCandidate", key,
                         {folder / "final.ply.tmp", folder / "final.ply.tmp.ply"}, cancel, [&] {
                           return capture_candidate_cancellable(paths, state, label,
                                                                dataset_identity, cancel);
                         }));
      entries["brushCandidate"] = std::move(candidate);
    }
  } else if (dataset_expected) {
    // A reference image or a finished training calls for a dataset, which in turn needs a
    // reconstruction as its upstream.
    return fail(sfm::untrusted_artifact());
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  return set;
}

ArtifactRecorder::ArtifactRecorder() : shared_(std::make_shared<Shared>()) {}

// Replaces the whole cache, so the binding and the counters start afresh too.
void ArtifactRecorder::invalidate() const {
  std::lock_guard lock(shared_->mutex);
  shared_->cache = CaptureCache{};
}

void ArtifactRecorder::invalidate_colmap(uint8_t scope) const {
  std::lock_guard lock(shared_->mutex);
  shared_->cache.invalidate_colmap(scope);
}

Result<ArtifactManifestSet> ArtifactRecorder::record(const project::ProjectPaths& paths,
                                                     const project::PipelineStateFile& state,
                                                     const std::optional<std::string>& attempt,
                                                     const CancellationToken& cancel) const {
  if (cancel.cancelled()) return fail(Error::cancelled());
  // The lock is held for the whole capture, because binding and reuse must see one consistent
  // cache. Concurrent records therefore run one after another, and invalidate and counts wait for
  // them. A cancellation during the wait is noticed at the start of capture_with_cache.
  std::lock_guard lock(shared_->mutex);
  shared_->cache.bind(paths.root, attempt);
  return capture_with_cache(paths, state, attempt, shared_->cache, cancel);
}

std::future<Result<ArtifactManifestSet>> ArtifactRecorder::spawn_record(
    project::ProjectPaths paths, project::PipelineStateFile state,
    std::optional<std::string> attempt, CancellationToken cancel) const {
  // The job owns copies of its arguments and of the recorder, whose shared pointer keeps the cache
  // alive even if the original recorder is destroyed first.
  return presets::spawn_pipeline_blocking(
      [recorder = *this, paths = std::move(paths), state = std::move(state),
       attempt = std::move(attempt),
       cancel = std::move(cancel)] { return recorder.record(paths, state, attempt, cancel); });
}

CaptureCounts ArtifactRecorder::counts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cache.counts();
}

}  // namespace tz::pipeline
