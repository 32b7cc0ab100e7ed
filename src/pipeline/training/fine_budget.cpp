/*
 * Gives a training checkpoint its splat budget, either by checking one saved earlier or by
 * computing it from the model and images in an awaited blocking job. Runs that are skipped, below
 * the policy version needed or already resolved return success with nothing changed. The
 * checkpoint is written last, so a failed calculation leaves it as it was.
 */
#include "pipeline/training/fine_budget.h"

#include <fmt/format.h>

#include "pipeline/planning/splat_budget.h"
#include "presets/await_blocking.h"

namespace tz::pipeline {

bool policy_uses_fine_budget(uint32_t policy_version, presets::Quality quality) {
  // Version 5 therefore qualifies for High but not for Balanced, which starts at 7.
  return policy_version > (quality == presets::Quality::High ? 1u : 6u);
}

std::string splat_budget_log_line(const project::FineSplatBudget& b) {
  return fmt::format(
      "[SplatBudget] version={} k={} effectivePixels={} registeredImages={} "
      "meanTrackLength={:.6f} maxSplats={}",
      b.version, b.coefficient, b.effectivePixels, b.registeredImages, b.meanTrackLength,
      b.requestedMaxSplats);
}

Status prepare_fine_splat_budget(const FineBudgetRequest& request,
                                 project::PipelineStateFile& state, const CancellationToken& token,
                                 const TrainingLog& log) {
  auto& checkpoint = state.brush_training;
  if (request.skip || !state.generation_policy ||
      !policy_uses_fine_budget(state.generation_policy->version, request.quality) ||
      checkpoint.resolved)
    return {};
  const bool high = request.quality == presets::Quality::High;
  if (checkpoint.fine_splat_budget) {
    // A resumed run keeps the budget it saved, provided it still describes this run.
    const auto& saved = *checkpoint.fine_splat_budget;
    // Only the success of this validation counts; the ceiling itself is dropped and the saved
    // budget stays as it is.
    auto ceiling = high ? validated_ceiling(saved, saved.sparsePoints)
                        : validated_ceiling_for_quality(saved, saved.sparsePoints, request.quality,
                                                        request.training_resolution);
    if (!ceiling) return fail(ceiling.error());
    return {};
  }
  // Only the other qualities pass the resolution into their calculation, so High may leave it at
  // zero.
  if (!high && request.training_resolution == 0) return fail(invalid_budget());
  const CancellationToken child = token.child();
  // The job holds the request by reference, so the request must stay alive until the job has
  // ended.
  auto budget =
      presets::await_blocking([&request, child, high]() -> Result<project::FineSplatBudget> {
        if (high) return calculate(request.model_folder, request.images_folder, child);
        return calculate_for_quality(request.model_folder, request.images_folder, child,
                                     request.quality, request.training_resolution);
      });
  if (!budget)
    return fail(std::move(budget).error().with_io_diagnostic(
        "training_preparation_operation=calculate_splat_budget\n"
        "path_role=training_images_and_model\n"
        "io_substep=read_and_validate"));
  if (log) log(splat_budget_log_line(*budget));
  checkpoint.fine_splat_budget = std::move(*budget);
  return {};
}

}  // namespace tz::pipeline
