#pragma once
// Turns the trainer's console lines, one at a time, into the live RuntimeSnapshot of its process:
// phase, iteration and total, speed and remaining time, splat count, PSNR and SSIM, level of
// detail, GPU device, graphics backend and the trainer's configuration values. One tracker per
// observed process; its owner serialises the calls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engines/colmap/acceleration.h"
#include "engines/trainer/trainer.h"
#include "pipeline/progress/runtime/snapshot.h"

namespace tz::pipeline {

using MonoTime = std::chrono::steady_clock::time_point;

class RuntimeTracker {
 public:
  explicit RuntimeTracker(MonoTime now = std::chrono::steady_clock::now());

  // Applies one console line that arrived at `at`. Returns (iteration, total) for an accepted
  // training-progress line of the trainer, nothing for every other line. A line that is not
  // valid UTF-8 only counts as output.
  std::optional<std::pair<uint64_t, uint64_t>> line(std::string_view text, MonoTime at,
                                                    bool is_trainer = true);
  // A phase change clears the speed baseline.
  void set_phase(std::string_view phase);
  // Stamps the time fields and returns a copy of the snapshot.
  RuntimeSnapshot refresh(MonoTime now);
  // Completes the device's memory and driver from the COLMAP acceleration status when it names
  // exactly one NVIDIA device and that device is the trainer's.
  void enrich_device(const engines::ColmapAccelerationStatus& status);

  // For the owner: the process id, a resource sample, and read access.
  void set_process_id(uint32_t pid) { snapshot_.processId = pid; }
  void set_resources(process::ProcessResources r);
  const RuntimeSnapshot& snapshot() const { return snapshot_; }

 private:
  struct Baseline {
    MonoTime at;
    uint64_t iteration;
    uint32_t lod;
  };
  TrainingRuntime& ensure_training();
  std::optional<std::pair<uint64_t, uint64_t>> progress(std::string_view text, MonoTime at);

  RuntimeSnapshot snapshot_;
  MonoTime last_output_at_;
  std::optional<Baseline> baseline_;
};

// The value of the first white-space separated token of `line` of the form key=value.
std::optional<std::string_view> field(std::string_view line, std::string_view key);
// The splat count a trainer line announces (a refinement or an initial-splat line), if any; the
// trainer driver's own reader.
using engines::brush_splat_count;

}  // namespace tz::pipeline
