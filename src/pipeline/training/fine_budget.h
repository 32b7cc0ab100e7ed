#pragma once
// Preparing the fine splat budget of a training: whether the run trains under a budget of its
// own sparse reconstruction, and when it does, the budget computed from the dataset's model and
// images (or the saved one checked against this run) put into the trainer checkpoint. Only the
// in-memory state changes; the caller writes state.json next.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline {

// Receives the step's info log line (stage trainingSplats, engine system).
using TrainingLog = std::function<void(const std::string& line)>;

struct FineBudgetRequest {
  std::filesystem::path model_folder;   // the dataset's sparse/0
  std::filesystem::path images_folder;  // the dataset's images
  uint32_t training_resolution = 0;
  presets::Quality quality = presets::Quality::Balanced;
  bool skip = false;
};

// The policy version a quality needs before it trains under a detailed budget: above 1 for
// High, above 6 for Fast and Balanced.
bool policy_uses_fine_budget(uint32_t policy_version, presets::Quality quality);

Status prepare_fine_splat_budget(const FineBudgetRequest& request,
                                 project::PipelineStateFile& state, const CancellationToken& token,
                                 const TrainingLog& log);

// "[SplatBudget] version=… k=… effectivePixels=… registeredImages=… meanTrackLength=…
// maxSplats=…".
std::string splat_budget_log_line(const project::FineSplatBudget& b);

}  // namespace tz::pipeline
