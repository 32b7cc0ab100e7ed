#pragma once
// The re-shoot runner's side of the connection proof: recording the proof of a reconstructed
// model into state.json, enforcing it before a re-shoot result is published, validating trained
// Gaussian models on the blocking pool, and copying files in cancellable chunks.
#include <filesystem>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline::reshoot_runner {

// A state that needs a connection proof: it has a re-shoot section, or an input checkpoint that
// carries the frozen source "__source". A state that cannot be read as either refuses.
Result<bool> is_reshoot_state(const project::PipelineStateFile& state);

// Computes the proof of `model` on the blocking pool and stores it in the state's re-shoot
// section, then writes state.json. Does nothing for a state that is not a re-shoot's.
Status record_reshoot_connection_model(const std::filesystem::path& model,
                                       project::PipelineStateFile& state,
                                       const project::ProjectManager& manager,
                                       const project::ProjectPaths& paths,
                                       const CancellationToken& cancel);

// Before a re-shoot result is published: a stored proof that covers `candidate_identity` is
// accepted; otherwise a fresh proof is computed from the authoritative model (the GPS model when
// georeferencing finished, the collection's "authoritative" model, else the legacy sparse model)
// and put into the state in memory. Disconnected captures refuse the publication.
Status ensure_reshoot_candidate_connection(const project::ProjectPaths& paths,
                                           project::PipelineStateFile& state,
                                           std::string_view candidate_identity,
                                           const CancellationToken& cancel);

// The full check of a trained Gaussian model on the blocking pool; a defect is the
// unsupported-PLY error, and I/O errors carry the validation's diagnostic block.
Result<splat::TrainingPly> validate_ply(const std::filesystem::path& path,
                                        const CancellationToken& cancel);
// The same check with a defect of the model returned to the caller as such.
std::expected<splat::TrainingPly, splat::TrainingPlyValidationError> check_training_candidate(
    const std::filesystem::path& path, const CancellationToken& cancel);

// Copies `from` to `to` (created or truncated) through one 256 KiB buffer, checking the token
// before every chunk. The copy is synced to disk before success is returned, so a step flag
// saved after its copies never names files that a crash could still lose; a failure or a
// cancellation leaves the bytes written so far. Metadata is not copied.
Status copy_reshoot_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const CancellationToken& cancel);

}  // namespace tz::pipeline::reshoot_runner
