/*
 * Compares a saved project state with what is on disk and keeps the completion flags and manifests
 * that still hold. The stages form a chain: each fresh manifest is built on the identity of the
 * stage before it, so a stage that fails takes the later ones with it, except that a matching
 * trained candidate may outlive its dataset. Flags are cleared along the way, while the input
 * checkpoint and the manifest set are replaced at the end. The remaining functions rebind the
 * prepared manifest after a base restore and recover or record a candidate tied to a legacy
 * dataset identity.
 */
#include "pipeline/artifacts/checks/normalization.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "pipeline/artifacts/capture.h"
#include "pipeline/artifacts/checks/database_validation.h"
#include "pipeline/artifacts/checks/invalidation.h"
#include "pipeline/artifacts/checks/validation.h"
#include "pipeline/artifacts/identities.h"
#include "pipeline/artifacts/input_checkpoint.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

using Entries = std::map<std::string, ArtifactManifest>;

const ArtifactManifest* find(const Entries& entries, const char* stage) {
  auto it = entries.find(stage);
  return it == entries.end() ? nullptr : &it->second;
}

// Component-wise: `p` lies below `folder`, or equals `file`.
bool below(const stdfs::path& p, const stdfs::path& folder) {
  // Whole components are compared, so "colmap/base-model-2/x" is not below "colmap/base-model",
  // though the text begins alike. The folder itself is not below itself, because the last line
  // needs at least one more component.
  auto q = p.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++q)
    if (q == p.end() || *f != *q) return false;
  return q != p.end();
}
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Result<stdfs::path> colmap_relative(const project::ProjectPaths& paths) {
  std::error_code ec;
  // Both paths are resolved through symbolic links first, so a folder that only looks to be inside
  // the project but leads out of it is refused.
  const stdfs::path root = stdfs::weakly_canonical(paths.root, ec);
  if (ec) return fail_errno(ec.value());
  const stdfs::path colmap = stdfs::weakly_canonical(paths.colmap, ec);
  if (ec) return fail_errno(ec.value());
  if (!below(colmap, root)) return fail(sfm::untrusted_artifact());
  return colmap.lexically_relative(root);
}

// The earliest unfinished stage wins. With features done and matching not, the answer is Matching;
// an imported reconstruction skips both checks and goes by the reconstruction flag alone. A
// finished training still gives TrainingSplats, as brush_complete is not consulted.
project::PipelineStage stage_from_flags(const project::PipelineStateFile& state, bool prepared,
                                        bool imported) {
  using S = project::PipelineStage;
  if (!prepared) return S::Created;
  if (!imported && !state.features_complete) return S::ExtractingFeatures;
  if (!imported && !state.matching_complete) return S::Matching;
  return state.reconstruction_complete ? S::TrainingSplats : S::Reconstructing;
}

}  // namespace

// Joins the state and the given checkpoint into one text, so that two moments can be compared as
// strings. The checkpoint is passed separately because the normalization edits a working copy of
// it.
std::string normalization_state(const project::PipelineStateFile& state,
                                const json::Value& inputs) {
  std::string out = "[";
  out += state.compact();
  out += ",";
  out += inputs.dump();
  out += "]";
  return out;
}

// Files are compared index by index, so both lists must be in the same order. Path, size and
// digest must agree for each pair. The modification time may differ only for files below
// "base-model" and for "base-database.db"; a new time on another file is a mismatch.
bool restored_base_files_match(const std::vector<ArtifactFile>& saved,
                               const std::vector<ArtifactFile>& fresh, const stdfs::path& colmap) {
  if (saved.size() != fresh.size()) return false;
  const stdfs::path model = colmap / "base-model";
  const stdfs::path database = colmap / "base-database.db";
  for (size_t i = 0; i < saved.size(); ++i) {
    const ArtifactFile& a = saved[i];
    const ArtifactFile& b = fresh[i];
    const stdfs::path p(a.relative_path);
    const bool base = below(p, model) || same_path(p, database);
    if (a.relative_path != b.relative_path || a.file_size != b.file_size || a.sha256 != b.sha256)
      return false;
    if (!base && a.modified_nanos != b.modified_nanos) return false;
  }
  return true;
}

std::optional<ArtifactManifest> verified_candidate(const std::optional<ArtifactManifest>& fresh,
                                                   const ArtifactManifest& saved,
                                                   uint64_t expected_count,
                                                   uint64_t expected_size) {
  // The count and size come from the validated output, so the candidate must agree with that
  // record as well as with its own manifest. The test for exactly one file comes before files[0]
  // is read.
  if (!fresh || !candidate_manifest_match(saved, *fresh) ||
      fresh->expected_count != expected_count || fresh->files.size() != 1 ||
      fresh->files[0].file_size != expected_size)
    return std::nullopt;
  return fresh;
}

Result<std::optional<stdfs::path>> verified_collection_candidate(
    const project::ProjectPaths& paths, const project::PipelineStateFile& state,
    const CancellationToken& cancel) {
  using Found = std::optional<stdfs::path>;
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (!state.inputs) return Found();
  TZ_TRY(inputs, read_input_checkpoint(*state.inputs));
  TZ_CHECK(validate_collection_camera_policy(state, inputs));
  const Entries& saved = state.artifact_manifests.entries;
  const ArtifactManifest* candidate = find(saved, "brushCandidate");
  const ArtifactManifest* dataset = find(saved, "trainingDataset");
  // The candidate can stand alone only if nothing is waiting to be redone and its upstream is the
  // saved dataset manifest. A condition that does not hold gives an empty result, not an error,
  // and the caller goes on to the full check.
  if (state.artifact_manifests.version != 2 || !state.brush_complete ||
      !state.retry_cache_pending.empty() || state.database_recovery_pending ||
      inputs.has_focal_pending_records || !state.brush_training.dataset_identity ||
      !state.validated_output || !candidate || !dataset || !candidate->semantic_identity ||
      candidate->upstream_identity != dataset->artifact_identity)
    return Found();
  // The capture reuses the saved attempt and upstream identity, so a difference found afterwards
  // comes from the candidate or its recipe and not from new labels.
  TZ_TRY(fresh,
         usable_validation(capture_candidate_cancellable(paths, state, candidate->attempt_id,
                                                         candidate->upstream_identity, cancel),
                           cancel));
  auto verified = verified_candidate(fresh, *candidate, state.validated_output->splat_count,
                                     state.validated_output->file_size);
  if (!verified) return Found();
  return Found(paths.root / verified->files[0].relative_path);
}

// Returns whether the state was changed. Flags are edited in place as each stage is judged, so
// after an error the state may be half edited.
Result<bool> normalize_collection_inner(const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state,
                                        const std::optional<std::string>& attempt,
                                        const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (!state.inputs) return false;
  json::Value checkpoint = *state.inputs;
  TZ_TRY(inputs, read_input_checkpoint(checkpoint));
  TZ_CHECK(validate_collection_camera_policy(state, inputs));
  // Taken before the first edit, since the last line compares against it to tell whether there is
  // anything to save.
  const std::string before = normalization_state(state, checkpoint);
  // The entry pointers below point into this copy, so they stay valid while the state is edited.
  const ArtifactManifestSet saved = state.artifact_manifests;
  Entries result;
  const std::string label = attempt_label(attempt);

  TZ_TRY(verified, verified_collection_candidate(paths, state, cancel));
  // A verified candidate ends the work here with the state untouched; the files of earlier stages
  // are not captured in this case.
  if (verified) return false;
  // This identity is the upstream of the prepared manifest, so changed sources break the match
  // even if the prepared files are the same.
  TZ_TRY(source, source_identity(state, inputs));

  // Prepared images, then the working database they were fed to.
  bool prepared_kept = false;
  if (inputs.prepared) {
    TZ_TRY(fresh, usable_validation(capture_prepared_cancellable(paths, state, inputs.sources,
                                                                 label, source, cancel),
                                    cancel));
    const ArtifactManifest* entry = find(saved.entries, "prepared");
    // The saved entry is carried over, not the fresh one, so it keeps the attempt it was made
    // under. The same is done for the later stages.
    if (saved.version == 2 && fresh && entry && exact_manifest_match(*entry, *fresh)) {
      result["prepared"] = *entry;
      prepared_kept = true;
    }
  }
  const stdfs::path database = paths.colmap / "database.db";
  std::optional<sfm::DatabaseSummary> summary;
  if (prepared_kept) {
    TZ_TRY(s, usable_validation(validate_database_cancellable(database, cancel), cancel));
    summary = std::move(s);
  } else {
    // This also clears the completion flags, so none of the later stages can be kept. The edit
    // goes to the working copy of the checkpoint, which reaches the state at the end.
    invalidate_prepared(state, checkpoint);
  }
  std::optional<ArtifactFile> file;
  if (summary) {
    TZ_TRY(f, usable_validation(describe_file_cancellable(paths.root, database, true, cancel),
                                cancel));
    file = std::move(f);
  }

  const bool features_were_complete = state.features_complete;
  const bool matching_was_complete = state.matching_complete;
  bool features_kept = false;
  if (summary && file && prepared_kept && state.features_complete) {
    // Features and matching are both judged from the one database file; what differs is the
    // upstream, the digest and the count. Here the count is the number of images, for matching it
    // is the number of match rows.
    TZ_TRY(fresh, database_manifest_for_file(*file, label, result["prepared"].artifact_identity,
                                             summary->features_digest, summary->images.size()));
    const ArtifactManifest* entry = find(saved.entries, "features");
    if (entry && semantic_manifest_match(*entry, fresh)) {
      result["features"] = *entry;
      features_kept = true;
    }
  }
  if (!features_kept) state.features_complete = false;
  bool matching_kept = false;
  if (summary && file && features_kept && state.matching_complete) {
    TZ_TRY(fresh, database_manifest_for_file(*file, label, result["features"].artifact_identity,
                                             summary->matching_identity, summary->match_rows));
    const ArtifactManifest* entry = find(saved.entries, "matching");
    if (entry && matching_manifest_match(*entry, fresh)) {
      result["matching"] = *entry;
      matching_kept = true;
    }
  }
  if (!matching_kept) state.matching_complete = false;

  // A database that backs neither the saved features nor the saved matching is rebuilt.
  const char* upstream_key = inputs.imported_reconstruction ? "prepared" : "matching";
  if (prepared_kept && !inputs.imported_reconstruction) {
    // A stage that was complete must have been kept. Features kept with matching never done is
    // consistent, and so is neither done; matching marked complete without features is not, since
    // matching is kept only on top of kept features.
    const bool consistent =
        (!features_were_complete || features_kept) && (matching_kept || !matching_was_complete);
    bool rebuild = !consistent;
    // With no summary, consistent means that neither stage was complete. A database that exists
    // but could not be validated is then rebuilt, while a missing one needs no rebuild.
    if (consistent && !summary) {
      struct stat st {};
      if (::lstat(database.c_str(), &st) == 0)
        rebuild = true;
      else if (errno != ENOENT)
        return fail_errno(errno);
    }
    if (rebuild) {
      // The checkpoint must be moved in first, because the invalidation edits state.inputs. The
      // manifests gathered in result are dropped here: the invalidation itself reduces the saved
      // set to "prepared".
      state.inputs = std::move(checkpoint);
      invalidate_database_for_rebuild(state);
      return true;
    }
  }

  bool reconstruction_kept = false;
  // The upstream is looked up among the kept manifests, so a broken earlier stage gives null and
  // the reconstruction is not even captured.
  if (const ArtifactManifest* up = find(result, upstream_key);
      up && state.reconstruction_complete) {
    TZ_TRY(fresh, usable_validation(capture_reconstruction_cancellable(
                                        paths, label, up->artifact_identity, summary, cancel),
                                    cancel));
    const ArtifactManifest* entry = find(saved.entries, "reconstruction");
    if (fresh && entry && exact_manifest_match(*entry, *fresh)) {
      result["reconstruction"] = *entry;
      reconstruction_kept = true;
    }
  }
  if (!reconstruction_kept) state.reconstruction_complete = false;

  // The training dataset and the trainer candidate.
  const bool dataset_expected = inputs.reference_image || state.brush_complete;
  const ArtifactManifest* saved_dataset = find(saved.entries, "trainingDataset");
  // A dataset that is not expected counts as good. An expected one starts as bad and stays so when
  // the reconstruction was not kept.
  bool dataset_good = !dataset_expected;
  if (reconstruction_kept && dataset_expected) {
    TZ_TRY(fresh,
           usable_validation(capture_training_dataset_cancellable(
                                 paths, label, result["reconstruction"].artifact_identity, cancel),
                             cancel));
    dataset_good = fresh && saved_dataset && exact_manifest_match(*saved_dataset, *fresh);
  }
  const ArtifactManifest* saved_candidate = find(saved.entries, "brushCandidate");
  bool candidate_kept = false;
  // The candidate is tied to the saved dataset manifest, not to the dataset on disk, so it can
  // still be judged when the dataset files are gone or altered.
  if (reconstruction_kept && saved_dataset &&
      saved_dataset->upstream_identity == result["reconstruction"].artifact_identity &&
      state.brush_complete) {
    TZ_TRY(fresh,
           usable_validation(capture_candidate_cancellable(
                                 paths, state, label, saved_dataset->artifact_identity, cancel),
                             cancel));
    const bool matches =
        fresh && saved_candidate && candidate_manifest_match(*saved_candidate, *fresh);
    // For example, if the dataset no longer matches but the candidate does, the candidate is kept
    // when it has a semantic identity and no cache is waiting for a retry. With "brush" in that
    // list it would be dropped.
    candidate_kept =
        matches &&
        (dataset_good || (saved_candidate->semantic_identity && state.retry_cache_pending.empty()));
  }
  bool training_reset = false;
  if (dataset_expected) {
    if (dataset_good || candidate_kept) {
      // The saved dataset manifest stays even if only the candidate was kept, because the
      // candidate's upstream identity refers to it.
      if (saved_dataset) result["trainingDataset"] = *saved_dataset;
    } else {
      checkpoint.erase("referenceImage");
      mark_training_cache_invalid(state);
      state.brush_complete = false;
      training_reset = true;
    }
  }
  // With a good dataset and no usable candidate only the flag is cleared: training is repeated,
  // but the dataset manifest and reference image stay and "brush" is not queued.
  if (!training_reset) {
    if (candidate_kept)
      result["brushCandidate"] = *saved_candidate;
    else
      state.brush_complete = false;
  }

  // Must follow all the flag edits above, as the stage is derived from them.
  state.stage = stage_from_flags(state, prepared_kept, inputs.imported_reconstruction);
  if (cancel.cancelled()) return fail(Error::cancelled());
  state.inputs = std::move(checkpoint);
  state.artifact_manifests = ArtifactManifestSet{2, std::move(result)};
  return normalization_state(state, *state.inputs) != before;
}

Result<std::pair<project::PipelineStateFile, bool>> normalize_collection_cancellable(
    const project::ProjectPaths& paths, project::PipelineStateFile state,
    const std::optional<std::string>& attempt, const CancellationToken& cancel) {
  // The inner function works on this function's own copy of the state, so an error or a
  // cancellation hands back no half-edited state.
  TZ_TRY(changed, normalize_collection_inner(paths, state, attempt, cancel));
  return std::pair{std::move(state), changed};
}

Status rebind_restored_focal_base(const project::ProjectPaths& paths,
                                  project::PipelineStateFile& state,
                                  const CancellationToken& cancel) {
  auto& entries = state.artifact_manifests.entries;
  auto entry = entries.find("prepared");
  // Without a prepared manifest there is nothing to rebind, and this counts as success.
  if (entry == entries.end()) return {};
  if (!state.inputs) return fail(sfm::untrusted_artifact());
  TZ_TRY(inputs, read_input_checkpoint(*state.inputs));
  TZ_TRY(source, source_identity(state, inputs));
  if (source != entry->second.upstream_identity) return fail(sfm::untrusted_artifact());
  TZ_TRY(colmap, colmap_relative(paths));
  // The saved attempt is reused, so the replacement differs from the old entry in what was
  // captured and not in its label.
  TZ_TRY(fresh, capture_prepared_cancellable(paths, state, inputs.sources, entry->second.attempt_id,
                                             source, cancel));
  if (fresh.expected_count != entry->second.expected_count ||
      !restored_base_files_match(entry->second.files, fresh.files, colmap))
    return fail(sfm::untrusted_artifact());
  // Replaced only after every comparison has passed, so a failure leaves the old entry in place.
  // The fresh manifest carries the new times of the restored base files.
  entry->second = std::move(fresh);
  return {};
}

// Two kinds of refusal are kept apart: a saved record that contradicts the state is an error,
// while a candidate file that is unusable or no longer matches gives an empty result.
Result<std::optional<stdfs::path>> recover_saved_legacy_candidate(
    const stdfs::path& root, const ArtifactManifest& saved, const project::PipelineStateFile& state,
    const CancellationToken& cancel) {
  using Found = std::optional<stdfs::path>;
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (saved.files.empty()) return fail(sfm::untrusted_artifact());
  // The saved manifest comes from state.json: its path must stay inside the project.
  TZ_TRY(candidate, manifest_file_path(root, saved.files[0].relative_path));
  const auto& legacy = state.brush_training.legacy_dataset_identity;
  if (!state.validated_output || !saved.semantic_identity || !legacy ||
      *legacy != saved.upstream_identity)
    return fail(sfm::untrusted_artifact());
  TZ_TRY(recipe, candidate_recipe_identity(state));
  if (*saved.semantic_identity != recipe) return fail(sfm::untrusted_artifact());
  TZ_TRY(ply, usable_validation(splat::inspect_gaussian_ply(candidate), cancel));
  if (!ply) return Found();
  TZ_TRY(file, describe_file_cancellable(root, candidate, true, cancel));
  // The manifest is rebuilt from the file as it is now, with the saved attempt and the legacy
  // identity as upstream. An exact match then shows that the file is still the one recorded.
  TZ_TRY(rebuilt, make_manifest(saved.attempt_id, *legacy, ply->splat_count, recipe, {file}));
  if (!exact_manifest_match(saved, rebuilt) ||
      ply->splat_count != state.validated_output->splat_count ||
      ply->file_size != state.validated_output->file_size)
    return Found();
  return Found(candidate);
}

Result<ArtifactManifest> record_saved_legacy_candidate(const project::ProjectPaths& paths,
                                                       const project::PipelineStateFile& state,
                                                       const std::optional<std::string>& attempt,
                                                       const stdfs::path& candidate,
                                                       const CancellationToken& cancel) {
  // An unreadable PLY is an error here, whereas the recovery above turns an unusable one into an
  // empty result. The manifest is returned to the caller, and the state is not changed.
  TZ_TRY(ply, splat::inspect_gaussian_ply(candidate));
  const auto& legacy = state.brush_training.legacy_dataset_identity;
  if (!legacy) return fail(sfm::untrusted_artifact());
  TZ_TRY(recipe, candidate_recipe_identity(state));
  TZ_TRY(file, describe_file_cancellable(paths.root, candidate, true, cancel));
  return make_manifest(attempt_label(attempt), *legacy, ply.splat_count, std::move(recipe),
                       {std::move(file)});
}

}  // namespace tz::pipeline
