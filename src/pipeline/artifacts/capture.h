#pragma once
// The stage captures: what one stage left in the project folder is checked for completeness and
// self-consistency, listed, and turned into that stage's manifest. Images and masks are
// described by size and time only; records, databases, models and the trained candidate are
// hashed. A failed capture yields no manifest, and nothing on disk is changed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/crypto.h"
#include "core/threads/cancel.h"
#include "pipeline/artifacts/input_checkpoint.h"
#include "pipeline/artifacts/manifest.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"
#include "sfm/database/database_summary.h"

namespace tz::pipeline {

// Verifies the frozen re-shoot snapshot folder; without one given, the snapshot's own full
// verification (every listed file hashed, the model and source PLY compared) is used.
using SnapshotVerifier =
    std::function<Status(const std::filesystem::path& folder, const CancellationToken& cancel)>;

Result<ArtifactManifest> capture_prepared_cancellable(const project::ProjectPaths& paths,
                                                      const project::PipelineStateFile& state,
                                                      const std::vector<SourceView>& sources,
                                                      std::string attempt, std::string upstream,
                                                      const CancellationToken& cancel,
                                                      const SnapshotVerifier& verify_snapshot = {});

Result<ArtifactManifest> capture_reconstruction_cancellable(
    const project::ProjectPaths& paths, std::string attempt, std::string upstream,
    const std::optional<sfm::DatabaseSummary>& summary, const CancellationToken& cancel);

Result<ArtifactManifest> capture_training_dataset_cancellable(const project::ProjectPaths& paths,
                                                              std::string attempt,
                                                              std::string upstream,
                                                              const CancellationToken& cancel);

// The candidate folder: work/brush/collection-training-{n}, n the re-shoot recipe's fallbacks.
std::filesystem::path candidate_folder(const project::ProjectPaths& paths,
                                       const project::PipelineStateFile& state);

Result<ArtifactManifest> capture_candidate_cancellable(const project::ProjectPaths& paths,
                                                       const project::PipelineStateFile& state,
                                                       std::string attempt, std::string upstream,
                                                       const CancellationToken& cancel);

// A non-empty identity of `a` equal to that of `b`, and equal upstream identities.
bool exact_manifest_match(const ArtifactManifest& a, const ArtifactManifest& b);

// Feeds a signed 64-bit value, little-endian.
void hash_i64(crypto::Sha256& h, int64_t value);

}  // namespace tz::pipeline
