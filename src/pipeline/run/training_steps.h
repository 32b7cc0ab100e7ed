#pragma once
// The training steps as a run calls them: the dataset, the fine splat budget and the trainer run
// with the run's engine paths, process manager (so cancelling the run stops every engine),
// hardware plan, event sink with its training substages, and the project manager's state write.
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "media/panorama/cache.h"
#include "pipeline/run/runner.h"
#include "pipeline/training/fine_budget.h"
#include "pipeline/training/input_dataset.h"
#include "pipeline/training/trainer_run.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// The training dataset of a sparse model, the native flag asked of the run's trainer.
Result<Dataset> input_dataset(const PipelineRunner& runner,
                              const std::filesystem::path& sparse_folder,
                              std::vector<media::PanoramaFrameRecord> panorama_frames,
                              std::vector<std::string> reference_candidates,
                              const project::ProjectPaths& paths, presets::Quality quality);

Status prepare_fine_splat_budget(const PipelineRunner& runner, const FineBudgetRequest& request,
                                 project::PipelineStateFile& state);

Result<std::filesystem::path> train_brush_with_oom_retry(const PipelineRunner& runner,
                                                         const project::ProjectManager& manager,
                                                         const project::ProjectPaths& paths,
                                                         project::PipelineStateFile& state,
                                                         TrainerRunInputs inputs);

// The diagnostic lines of a failed capture.
inline constexpr std::string_view kArtifactDiagnostic =
    "artifact_operation=validate_and_capture\npath_role=work_artifacts";

// Captures the artifact manifests of a multi-source collection (the stages its state says are
// complete) with the run's capture cache, and stores them in `state` (memory only: the caller
// writes state.json).
Status record_collection_artifacts(const PipelineRunner& runner, const project::ProjectPaths& paths,
                                   project::PipelineStateFile& state);

// A training step's event as a report of the run's sink (its substage set first).
void send_training_event(const PipelineRunner& runner, const PipelineEvent& event);

}  // namespace tz::pipeline
