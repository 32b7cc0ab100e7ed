/*
 * Takes a collection run from its mapped sparse model to a published Gaussian PLY. Validation
 * turns a model folder into a checked reconstruction, whose report and adoption warning later
 * steps carry along. Training then obtains a candidate through the supplied callback, or picks up
 * a finished one, and records it in the state before it is published. The state is the shared
 * thread: its completion flag decides whether training is skipped, and its attempt number names
 * the training folder. Progress is written to disk at each stage so that a resumed run continues
 * from there.
 */
#include "pipeline/roads/collection/stages/training.h"

#include <fmt/format.h>
#include <set>

#include "core/errors/failure.h"
#include "core/text/redact.h"
#include "core/text/utf8.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "presets/await_blocking.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

constexpr std::string_view kValidationDiagnostic =
    "training_preparation_operation=validate_gaussian\npath_role=brush_candidate\n"
    "io_substep=read_and_validate";
constexpr std::string_view kCandidateDiagnostic =
    "training_preparation_operation=validate_brush_output\npath_role=brush_candidate\n"
    "io_substep=read_and_validate";

// The candidate's facts; an I/O failure carries the step's diagnostic.
Result<splat::PlyInfo> inspect_candidate(const stdfs::path& candidate) {
  auto ply = splat::inspect_gaussian_ply(candidate);
  if (!ply) return fail(std::move(ply.error()).with_io_diagnostic(kCandidateDiagnostic));
  return ply;
}

// The refusal of a PLY that is not one of the supported Gaussian layouts (splat::unsupported).
bool unsupported_layout(const Error& error) {
  // The prefix comes from the error builder itself, so this test follows its wording; it is built
  // once, on the first call.
  static const std::string prefix = *splat::unsupported("").text();
  const std::string* text = error.innermost().text();
  return error.innermost().is(Error::Kind::Message) && text && text->starts_with(prefix);
}

// The candidate must be a complete training output (every row present, every value finite)
// before it is recorded; a layout this program cannot read comes back as the PLY layout error.
Status validate_candidate(const StageRun& run, const stdfs::path& candidate) {
  const CancellationToken token = run.run.cancel.child();
  // The lambda borrows the path and token by reference, which holds because the result is awaited
  // before either leaves scope.
  auto checked = presets::await_blocking([&]() -> Result<splat::TrainingPly> {
    return splat::validate_training_ply(candidate, token);
  });
  if (!checked) return fail(std::move(checked.error()).with_io_diagnostic(kValidationDiagnostic));
  return {};
}

// Two writes happen on success: the completion flag first, then the validated output. A failure
// between them leaves the flag set, which the training loop clears if it falls back.
Status record_candidate(const StageRun& run, project::PipelineStateFile& state,
                        const stdfs::path& candidate, const ValidatedReconstruction& r) {
  TZ_CHECK(validate_candidate(run, candidate));
  // A complete training output is recorded before its facts are read: a run that stops at the
  // inspection resumes with this output instead of training again.
  state.brush_complete = true;
  TZ_CHECK(run.save_for_training(state));
  TZ_TRY(ply, inspect_candidate(candidate));
  state.validated_output = video_road::validated_output(candidate, ply, r.report);
  state.validated_output->final_ply = video_road::publication_destination(run.paths);
  return run.manager.write_state_for_training(run.paths.state_json, state);
}

}  // namespace

stdfs::path collection_training_folder(const project::ProjectPaths& paths,
                                       const project::PipelineStateFile& state) {
  return paths.brush / fmt::format("collection-training-{}", trainer_attempt(state));
}

bool qualifies_for_training_fallback(const Error& error) {
  const Error& inner = error.innermost();
  // An engine failure is settled here by engine and exit code and never reaches the layout test:
  // trainer exit 2 qualifies, trainer exit 1 does not.
  if (const EngineProcessFailure* failure = inner.engine_failure())
    return failure->engine == kEngineTrainer &&
           failure->termination.exit_code == kTrainerRefusedCommandLine;
  return unsupported_layout(inner);
}

Result<ValidatedReconstruction> validate_collection_reconstruction(
    const StageRun& run, project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    InputCheckpoint& checkpoint, const stdfs::path& folder) {
  TZ_TRY(model, sfm::read_model_with_observation_policy(folder, sfm::ObservationPolicy::Strict));
  // A set, so an image name listed twice counts once. Adoption is recorded from it before the
  // loops below read the adoption results.
  std::set<std::string> registered;
  for (const auto& image : model.first.images) registered.insert(image.name);
  record_source_adoption(checkpoint, registered);
  // Rebuilt from scratch, so validating the same checkpoint again does not list a source twice.
  checkpoint.unused.clear();
  for (const SourceAdoption& adoption : checkpoint.sourceAdoption)
    if (!adoption.adopted) checkpoint.unused.push_back(adoption.sourceId);
  // Sources with 100 and 40 names give 140 input images, registered or not. The re-shoot count
  // instead adds the adopted value of each source except the one whose id is kReshootSourceId.
  uint64_t input_images = 0, reshoot_registered = 0;
  for (const SourceCheckpoint& source : checkpoint.sources) {
    input_images += source.names.size();
    if (source.id != kReshootSourceId) reshoot_registered += source.adopted;
  }
  if (state.reshoot) {
    state.reshoot->registered_reshoot_count = reshoot_registered;
    state.reshoot->incremental_matching_complete = true;
    state.reshoot->incremental_reconstruction_complete = true;
    if (metadata.reshoot) metadata.reshoot->registered_reshoot_count = reshoot_registered;
  }
  ValidatedReconstruction out{folder, {}, source_adoption_warning(checkpoint)};
  if (out.adoption_warning)
    run.run.warn(PipelineStage::ValidatingReconstruction, *out.adoption_warning);
  // An error here returns before the writes below, so the counters set above stay in memory only.
  TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(input_images, folder));
  out.report = report;
  if (run.run.metrics.collection)
    run.run.metrics.collection(checkpoint, state.preset, state.generation_policy);
  set_input_checkpoint(state, checkpoint);
  state.stage = PipelineStage::ValidatingReconstruction;
  TZ_CHECK(run.write_state(state));
  TZ_CHECK(project::ProjectManager::write_metadata(run.paths.project_json, metadata));
  return out;
}

Result<stdfs::path> run_collection_training(const StageRun& run, project::PipelineStateFile& state,
                                            const ValidatedReconstruction& reconstruction,
                                            const TrainCollection& train) {
  // A finished candidate is validated and recorded again, which rebuilds the validated output. A
  // missing file is an error here, not a reason to train again.
  if (state.brush_complete) {
    const auto candidate =
        video_road::reusable_brush_candidate(collection_training_folder(run.paths, state));
    if (!candidate) return fail_message(std::string(kMissingBrushOutput));
    TZ_CHECK(record_candidate(run, state, *candidate, reconstruction));
    return *candidate;
  }
  // Checked after the resume branch, which needs no trainer; calling an empty std::function would
  // throw.
  if (!train) return fail_message("Collection training is not available in this run");
  // Holds the first failure and also marks the fallback as used, so the loop makes at most two
  // attempts.
  std::optional<Error> previous;
  while (true) {
    TZ_CHECK(run.check_cancelled());
    // Computed on each pass because the name depends on the attempt number in the state, which the
    // fallback may change.
    const stdfs::path folder = collection_training_folder(run.paths, state);
    Result<stdfs::path> trained = train(folder, state);
    if (trained) {
      Status recorded = record_candidate(run, state, *trained, reconstruction);
      if (recorded) return *trained;
      // A candidate that cannot be recorded counts as a failed attempt, so an unsupported layout
      // found by validation can still lead to the fallback.
      trained = fail(std::move(recorded.error()));
    }
    Error failure = std::move(trained.error());
    // Cancellation leaves before the fallback can alter the state.
    if (failure.is_cancelled()) return fail(std::move(failure));
    // The order matters: applying the fallback changes the state, so it comes last and is reached
    // only for a first failure that qualifies.
    if (previous || !qualifies_for_training_fallback(failure) ||
        !apply_collection_fallback(state, CollectionFallback::Training)) {
      if (previous) return fail(std::move(failure).with_previous_attempt(std::move(*previous)));
      return fail(std::move(failure));
    }
    // The failed attempt may already have set the flag and saved a preset. Left in place, the flag
    // would make a resumed run look for a finished candidate, and the trainer would reuse the old
    // preset instead of choosing one.
    state.brush_complete = false;
    state.brush_training.resolved.reset();
    state.validated_output.reset();
    if (Status written = run.manager.write_state_for_training(run.paths.state_json, state);
        !written) {
      // The write error becomes the cause returned; the training failure survives only as context,
      // cut to 2048 characters and then sanitized.
      const std::string earlier =
          redact::sanitize(utf8::first_chars(failure.display(), kPreviousAttemptChars), {});
      return fail(Error::context(fmt::format("{}\n{}", kPreviousAttemptContext, earlier),
                                 std::move(written.error())));
    }
    if (run.services.on_algorithm_fallback) run.services.on_algorithm_fallback();
    run.run.stage(PipelineStage::TrainingSplats, kFallbackNotice, 0.0);
    previous = std::move(failure);
  }
}

stdfs::path collection_final_model(const project::ProjectPaths& paths,
                                   const project::PipelineStateFile& state) {
  if (state.gps && state.gps->status == "complete") return paths.colmap / "gps-v1" / "model";
  return paths.colmap / "authoritative";
}

Result<PipelineResult> publish_collection_candidate(const StageRun& run,
                                                    project::ProjectMetadata& metadata,
                                                    project::PipelineStateFile& state,
                                                    const InputCheckpoint& checkpoint,
                                                    const stdfs::path& candidate) {
  project::ProjectOutput output;
  if (state.validated_output) {
    output = *state.validated_output;
  } else {
    // The input count is summed as in the earlier validation, so the rebuilt report rests on the
    // same total.
    uint64_t input_images = 0;
    for (const SourceCheckpoint& source : checkpoint.sources) input_images += source.names.size();
    TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(
                       input_images, collection_final_model(run.paths, state)));
    TZ_TRY(ply, inspect_candidate(candidate));
    output = video_road::validated_output(candidate, ply, report);
    output.final_ply = video_road::publication_destination(run.paths);
  }
  return video_road::publish_work_order(
      run.run, run.manager, run.paths, metadata, state, candidate, output,
      fmt::format("collection-training-{}", trainer_attempt(state)),
      source_adoption_warning(checkpoint));
}

Result<PipelineResult> run_collection_training_and_publication(
    const StageRun& run, project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    const ValidatedReconstruction& reconstruction, const TrainCollection& train) {
  TZ_TRY(candidate, run_collection_training(run, state, reconstruction, train));
  // Set on both successful returns of the training call, since each follows a successful
  // recording. The copy keeps the output independent of the state, which is also passed on.
  const project::ProjectOutput output = *state.validated_output;
  return video_road::publish_work_order(
      run.run, run.manager, run.paths, metadata, state, candidate, output,
      fmt::format("collection-training-{}", trainer_attempt(state)),
      reconstruction.adoption_warning);
}

}  // namespace tz::pipeline::collection
