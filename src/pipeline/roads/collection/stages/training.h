#pragma once
// The back half of a collection run around the trainer: the validation of the final sparse
// model (registered counts, adoption, the re-shoot counters), the trained attempt with its
// training fallback, the candidate's validated output, and the publication. The trainer run
// itself (dataset, initialisation, presets, out-of-memory retry) is the run's, reached through
// `TrainCollection`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/roads/collection/context.h"
#include "pipeline/roads/collection/stages/run.h"
#include "project/records/metadata.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::collection {

inline constexpr std::string_view kMissingBrushOutput = "Missing completed Brush output";
// The context of a write failure after a training fallback, before the earlier error's text.
inline constexpr std::string_view kPreviousAttemptContext = "previous_attempt_context_only=true";
inline constexpr size_t kPreviousAttemptChars = 2048;

// "brush/collection-training-N", N the recipe's training fallbacks.
stdfs::path collection_training_folder(const project::ProjectPaths& paths,
                                       const project::PipelineStateFile& state);

// The trainer's exit status when it refuses its command line (an option or value its build does
// not take).
inline constexpr int32_t kTrainerRefusedCommandLine = 2;

// Whether a training failure may be retried under the re-shoot's training fallback: a trainer
// run that ended with exit status 2 (its command line refused: a warm start's learning rates or
// initialisation degree, which a cold start does not pass), or a candidate whose PLY layout is
// not supported. Any other trainer failure (out of memory, a lost device, a dataset it cannot
// read, a crash) is not.
bool qualifies_for_training_fallback(const Error& error);

// Registered counts, adoption, re-shoot counters and the sparse-model check of `folder`; the
// state (stage "validatingReconstruction") and project.json are written.
Result<ValidatedReconstruction> validate_collection_reconstruction(
    const StageRun& run, project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    InputCheckpoint& checkpoint, const stdfs::path& folder);

// One trained attempt into the training folder: the candidate PLY.
using TrainCollection = std::function<Result<stdfs::path>(const stdfs::path& training_folder,
                                                          project::PipelineStateFile& state)>;

// The candidate of the run: the finished one when "brushComplete" is set, else trained (once
// more under the training fallback when the first failure qualifies and the fallback applies).
// Records "brushComplete" and "validatedOutput".
Result<stdfs::path> run_collection_training(const StageRun& run, project::PipelineStateFile& state,
                                            const ValidatedReconstruction& reconstruction,
                                            const TrainCollection& train);

// The sparse model the training continues with: the GPS-aligned model ("gps-v1/model" of the
// COLMAP folder) once the GPS checkpoint is complete, else the authoritative one.
stdfs::path collection_final_model(const project::ProjectPaths& paths,
                                   const project::PipelineStateFile& state);

// Publication of a completed candidate found by a later pass: the saved "validatedOutput", or
// one built now from the final model's validation and the candidate; the adoption warning of
// the checkpoint.
Result<PipelineResult> publish_collection_candidate(const StageRun& run,
                                                    project::ProjectMetadata& metadata,
                                                    project::PipelineStateFile& state,
                                                    const InputCheckpoint& checkpoint,
                                                    const stdfs::path& candidate);

// Training, then publication of the candidate as final.ply.
Result<PipelineResult> run_collection_training_and_publication(
    const StageRun& run, project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    const ValidatedReconstruction& reconstruction, const TrainCollection& train);

}  // namespace tz::pipeline::collection
