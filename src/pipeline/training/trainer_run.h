#pragma once
// The one place a run starts the Gaussian-splat trainer: at most two attempts on the same
// dataset and initialisation. Before each attempt the profile is logged and the initialisation
// re-verified; when the first attempt runs out of GPU memory and the run allows it, a smaller
// preset is derived, recorded in state.json ("brushTraining": oomRetryUsed, the last reported
// splat count, the retry preset) before the retry starts, and announced with a "[BrushRetry]"
// warning. A resumed run that already spent its retry trains once more under the saved budget and
// never retries again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/threads/cancel.h"
#include "engines/trainer/trainer.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/training/brush_initialization/contract.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// What the run lends the trainer step. The process manager is the run's, so cancelling the run
// stops the trainer; `write_state` replaces state.json crash-safely.
struct TrainerRunContext {
  const process::ProcessManager* processes = nullptr;
  project::ProjectPaths paths;
  std::filesystem::path trainer;
  std::optional<engines::ResolvedHardwarePlan> hardware;
  CancellationToken token;
  std::function<void(PipelineEvent)> events;
  std::function<Status(const project::PipelineStateFile&)> write_state;
  // Optional runner hooks: an attempt was prepared (with the checkpoint in force), the retry's
  // trainer process started, and the trainer's output observer for an attempt of `total_steps`.
  std::function<void(const project::BrushTrainingCheckpoint&)> attempt_prepared;
  std::function<void()> retry_started;
  std::function<process::UpdateCallback(uint64_t total_steps)> process_observer;
};

struct TrainerRunInputs {
  std::filesystem::path dataset;
  std::optional<InitializationContract> contract;
  uint64_t initial_points = 0;
  presets::Quality quality = presets::Quality::Balanced;
  presets::ResolvedBrushTrainingPreset preset;
};

// The candidate model's path, or the failure (a retry's failure carries the first one).
Result<std::filesystem::path> train_brush_with_oom_retry(const TrainerRunContext& context,
                                                         project::PipelineStateFile& state,
                                                         TrainerRunInputs inputs);

// "legacy", "fast", "balanced", "high-low", "high-standard", "high-large", "high-emergency".
std::string_view profile_display_name(presets::BrushTrainingProfile p);
// The "[PanoramaBrushRecipe]" line (panorama presets only) and the "[{label}] profile=…" line.
std::vector<std::string> brush_profile_lines(std::string_view label,
                                             const presets::ResolvedBrushTrainingPreset& preset);
// The retry preset of a run without a generation policy: one step down the High profile chain,
// or a halved panorama cap.
std::optional<presets::ResolvedBrushTrainingPreset> brush_oom_fallback(
    presets::Quality quality, bool planner_enabled, bool retry_used,
    const presets::ResolvedBrushTrainingPreset& failed, uint64_t initial_points);

}  // namespace tz::pipeline
