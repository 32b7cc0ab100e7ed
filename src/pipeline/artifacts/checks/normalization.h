#pragma once
// What a resumed or retried multi-source run may still trust: each stage is captured again from
// disk and a saved manifest is kept only when the fresh capture matches it; everything after the
// first mismatch is cleared, and a working database that no longer backs the saved features and
// matching is scheduled for a rebuild. Also the checks of a restored database base and of saved
// trainer candidates. Everything here is blocking and edits only the caller's copy of the state.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/artifacts/manifest.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// "[" + state + "," + input checkpoint + "]", compact: compared before and after a
// normalisation to tell whether it changed anything.
std::string normalization_state(const project::PipelineStateFile& state, const json::Value& inputs);

// The restored base's files may carry new modification times; every other file must be equal
// in every field. `colmap` is the COLMAP folder relative to the project root.
bool restored_base_files_match(const std::vector<ArtifactFile>& saved,
                               const std::vector<ArtifactFile>& fresh,
                               const std::filesystem::path& colmap);

// The recaptured candidate, when it matches the saved one and lists exactly one file of the
// published size and splat count.
std::optional<ArtifactManifest> verified_candidate(const std::optional<ArtifactManifest>& fresh,
                                                   const ArtifactManifest& saved,
                                                   uint64_t expected_count, uint64_t expected_size);

// The path of a saved collection candidate that still verifies against the published output.
Result<std::optional<std::filesystem::path>> verified_collection_candidate(
    const project::ProjectPaths& paths, const project::PipelineStateFile& state,
    const CancellationToken& cancel);

// Normalises `state` in place; true when it changed. On an error the state may be half edited,
// which is why normalize_collection_cancellable works on a copy.
Result<bool> normalize_collection_inner(const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state,
                                        const std::optional<std::string>& attempt,
                                        const CancellationToken& cancel);

// The caller's copy of the state, normalised, and whether it changed.
Result<std::pair<project::PipelineStateFile, bool>> normalize_collection_cancellable(
    const project::ProjectPaths& paths, project::PipelineStateFile state,
    const std::optional<std::string>& attempt, const CancellationToken& cancel);

// After a database base was restored, the saved "prepared" entry is captured again; the capture
// replaces it when only the base files' times differ.
Status rebind_restored_focal_base(const project::ProjectPaths& paths,
                                  project::PipelineStateFile& state,
                                  const CancellationToken& cancel);

// A trainer candidate saved before the collection manifests: its path when it still verifies.
Result<std::optional<std::filesystem::path>> recover_saved_legacy_candidate(
    const std::filesystem::path& root, const ArtifactManifest& saved,
    const project::PipelineStateFile& state, const CancellationToken& cancel);
Result<ArtifactManifest> record_saved_legacy_candidate(const project::ProjectPaths& paths,
                                                       const project::PipelineStateFile& state,
                                                       const std::optional<std::string>& attempt,
                                                       const std::filesystem::path& candidate,
                                                       const CancellationToken& cancel);

}  // namespace tz::pipeline
