#pragma once
// The trainer driver: runs the Gaussian-splat trainer (`brush_app`) once on a prepared training
// dataset and returns the path of the model it exported. It owns the trainer's command line, the
// removal of stale exports before the run, the watching of the console (failure evidence, the
// last reported splat count, the graphics device the trainer actually opened), the device check,
// and the verdict on whether the run produced a model. Retries are the caller's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/failure.h"
#include "core/process/process.h"
#include "engines/trainer/launch.h"
#include "presets/quality/quality.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kTrainerExportName = "final.ply.tmp";
inline constexpr std::string_view kTrainerAlternateExportName = "final.ply.tmp.ply";

// The trainer settings of a warm start (a re-shoot continuing from an earlier model).
struct TrainerWarmStart {
  uint32_t growth_start = 0;
  uint32_t sh_degree = 0;
  double lr_mean = 0;
  double lr_mean_end = 0;
  double lr_coeffs_dc = 0;
  double lr_opac = 0;
  double lr_scale = 0;
  double lr_rotation = 0;
  float mean_noise_weight = 0;
  bool operator==(const TrainerWarmStart&) const = default;
};

struct TrainRequest {
  stdfs::path trainer;     // the brush_app executable
  stdfs::path dataset;     // positional, last
  stdfs::path export_dir;  // created when missing; the trainer's working folder
  presets::BrushTrainingPreset preset;
  bool panorama = false;  // the resolved preset carries panorama settings
  std::optional<TrainerWarmStart> warm_start;
  std::optional<uint32_t> init_sh_degree;  // SH degree of the initial splat model
  std::optional<std::string> alpha_mode;   // "masked" or "transparent"
  BrushGpuLaunchPolicy policy;
  std::optional<stdfs::path> log_path;
  process::UpdateCallback progress;  // every update of the run, unchanged
};

// The base arguments: iteration, resolution, refinement, splat cap, densification, the panorama
// cache option, export settings, then the dataset folder.
std::vector<std::string> train_args_for_mode(const stdfs::path& dataset,
                                             const stdfs::path& export_dir,
                                             const presets::BrushTrainingPreset& preset,
                                             bool panorama);

// The complete command line of one run (warm start, initialisation degree and alpha mode
// applied); "Unsupported initialization SH degree" above 3.
Result<std::vector<std::string>> train_arguments(const TrainRequest& request);

// Runs the trainer. A device mismatch stops this run only (the caller's manager and its other
// runs carry on) and is reported as "Brush started on a different graphics device (expected {},
// actual {})".
Result<stdfs::path> train(const TrainRequest& request, const process::ProcessManager& manager);

// The verdict on a finished run: the exported file, "Brush 未生成预期文件：{}", or the classified
// trainer failure.
Result<stdfs::path> resolve_train_output(const process::ProcessOutput& output,
                                         const stdfs::path& candidate, const stdfs::path& alternate,
                                         const EngineFailureEvidence& evidence);

// The trainer check of the engine verification is `require_verified_cli` (colmap_runner.h): an
// existing regular file, else engine not found with the path.

// The splat count a trainer line announces ("Refine iter 200, 15000 splats ..." or "Initial
// splats initialized in 1.2s: 15000").
std::optional<uint64_t> brush_splat_count(std::string_view line);

// Numbers as the trainer's options take them: shortest round-trip decimal at the value's own
// precision, never in exponent form, whole values without a fraction.
std::string trainer_number(double v);
std::string trainer_number(float v);

}  // namespace tz::engines
