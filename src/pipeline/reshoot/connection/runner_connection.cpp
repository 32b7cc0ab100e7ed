/*
 * Connects the connection proof to a running re-shoot: it picks the model to be proven, has the
 * proof computed on the blocking pool and puts the result into the pipeline state. Recording takes
 * the model from its caller and writes the state file, while the check before publication first
 * tries the stored proof and looks for a model on disk only when that one does not count. Both
 * leave a state that is not a re-shoot's untouched. The PLY checks forward to the shared Gaussian
 * validation, and the file copy stands alone.
 */
#include "pipeline/reshoot/connection/runner_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files/fs.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/reshoot/connection/connection.h"
#include "pipeline/reshoot/snapshot/frozen_source.h"
#include "pipeline/road_run/gaussian_validation.h"
#include "presets/await_blocking.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;

namespace {

constexpr size_t kChunk = 262144;

Error incomplete() {
  return Error::message(std::string(reshoot_connection::kIncompleteHistory));
}

// The proof of `model` for a copy of the state, computed on the blocking pool.
Result<std::optional<project::ConnectionProof>> fresh_proof(const PipelineStateFile& state,
                                                            const stdfs::path& model,
                                                            const CancellationToken& cancel) {
  // The job holds its own copies of the state and the path, so it does not depend on the caller's
  // objects, and its token is a child of the caller's.
  return presets::await_blocking([state, model, token = cancel.child()] {
    return reshoot_connection::validate_model(state, model, token);
  });
}

// The model whose proof decides a publication without a stored proof.
Result<stdfs::path> authoritative_model(const project::ProjectPaths& paths,
                                        const PipelineStateFile& state,
                                        const CancellationToken& cancel) {
  if (state.gps && (state.gps->status == "complete" || state.gps->status == "matching")) {
    const stdfs::path folder = paths.colmap / "gps-v1" / "model";
    // The GPS model is accepted only if its identity, computed again from the folder, equals the
    // one recorded in the state. A missing record or a changed folder refuses and does not fall
    // back to another model.
    if (!state.gps->output_identity) return fail(incomplete());
    TZ_TRY(identity, presets::await_blocking([folder, token = cancel.child()] {
             return video_road::model_identity(folder, token);
           }));
    if (identity != *state.gps->output_identity) return fail(incomplete());
    return folder;
  }
  TZ_TRY(inputs, input_checkpoint_of(state));
  if (inputs) return paths.colmap / "authoritative";
  const project::ReshootRecipe* recipe =
      state.reshoot && state.reshoot->recipe ? &*state.reshoot->recipe : nullptr;
  // A single fallback is enough to select "sparse-full", even when the recipe's reconstruction
  // mode is not Full.
  const bool full = recipe && (recipe->reconstruction_fallbacks > 0 ||
                               recipe->actual.reconstruction == project::ReconstructionMode::Full);
  if (!state.frames || !state.frames->extracted_frames)
    return fail_message("Reshoot state has no expected input image count");
  const stdfs::path sparse = paths.colmap / (full ? "sparse-full" : "sparse");
  // The extracted frame count is passed in as the expected number of input images, which is why a
  // state without it is refused above.
  auto best =
      video_road::best_sparse_model_with_input_count(sparse, *state.frames->extracted_frames);
  if (!best) {
    // A real I/O error reaches the caller as it is; other reasons for finding no model become the
    // incomplete-history message.
    if (best.error().io_error()) return fail(std::move(best).error());
    return fail(incomplete());
  }
  return best->folder;
}

}  // namespace

Result<bool> is_reshoot_state(const PipelineStateFile& state) {
  if (state.reshoot) return true;
  TZ_TRY(inputs, input_checkpoint_of(state));
  if (!inputs) return false;
  for (const SourceCheckpoint& s : inputs->sources)
    if (s.id == kFrozenSourceId) return true;
  return false;
}

Status record_reshoot_connection_model(const stdfs::path& model, PipelineStateFile& state,
                                       const project::ProjectManager& manager,
                                       const project::ProjectPaths& paths,
                                       const CancellationToken& cancel) {
  TZ_TRY(reshoot, is_reshoot_state(state));
  if (!reshoot) return {};
  TZ_TRY(proof, fresh_proof(state, model, cancel));
  if (!proof) return {};
  // is_reshoot_state() can be true through the frozen source alone, so the re-shoot section may
  // still be absent and must be checked before it is written to.
  if (!state.reshoot) return fail(incomplete());
  // The state in memory changes before the write, so after a failed write it already holds the new
  // proof while the call reports the error.
  state.reshoot->connection_proof = std::move(*proof);
  return manager.write_state(paths.state_json, state);
}

Status ensure_reshoot_candidate_connection(const project::ProjectPaths& paths,
                                           PipelineStateFile& state,
                                           std::string_view candidate_identity,
                                           const CancellationToken& cancel) {
  TZ_TRY(reshoot, is_reshoot_state(state));
  if (!reshoot) return {};
  // False leads on to a fresh proof, but an error ends the call here, for instance when the stored
  // proof matches and has a zero count.
  TZ_TRY(proven, reshoot_connection::candidate_is_proven(state, candidate_identity));
  if (proven) return {};
  TZ_TRY(model, authoritative_model(paths, state, cancel));
  TZ_TRY(proof, fresh_proof(state, model, cancel));
  if (!state.reshoot) return fail(incomplete());
  // The fresh proof replaces the stored one and comes without a candidate hash. Until the caller
  // adds it, another call with the same candidate computes the proof again.
  if (proof) state.reshoot->connection_proof = std::move(*proof);
  return {};
}

std::expected<splat::TrainingPly, splat::TrainingPlyValidationError> check_training_candidate(
    const stdfs::path& path, const CancellationToken& cancel) {
  return check_gaussian_ply(path, cancel);
}

Result<splat::TrainingPly> validate_ply(const stdfs::path& path, const CancellationToken& cancel) {
  return validate_gaussian_ply(path, cancel);
}

Status copy_reshoot_file(const stdfs::path& from, const stdfs::path& to,
                         const CancellationToken& cancel) {
  auto in = fs::open(from, O_RDONLY);
  if (!in) return fs::fail_at(from, in.error());
  // A link planted at the destination must not redirect the copy onto a file elsewhere.
  auto out = fs::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!out) return fs::fail_at(to, out.error());
  std::vector<char> buffer(kChunk, 0);
  while (true) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is repeated from the top of the loop, so the token is
      // checked again first.
      if (errno == EINTR) continue;
      return fs::fail_at(from, errno);
    }
    if (n == 0) break;
    size_t done = 0;
    // write() may take less than it was given: if 100000 of 262144 bytes go out, the next call
    // starts at offset 100000 with 162144 left.
    while (done < static_cast<size_t>(n)) {
      const ssize_t w = ::write(out->get(), buffer.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fs::fail_at(to, errno);
      }
      // Without this exit a write that accepts nothing would repeat forever, as done would not
      // advance.
      if (w == 0) return fail(Error::io(IoError::custom("failed to write whole buffer")));
      done += static_cast<size_t>(w);
    }
  }
  // The sync must come before the close, since it needs the open descriptor. A failing close is
  // reported too, so success means that both went through.
  if (auto synced = fs::fsync_fd(out->get()); !synced) return fs::fail_at(to, synced.error());
  if (auto closed = out->close(); !closed) return fs::fail_at(to, closed.error());
  return {};
}

}  // namespace tz::pipeline::reshoot_runner
