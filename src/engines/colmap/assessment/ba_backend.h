#pragma once
// Bundle-adjustment backend selection: Ceres on the CPU, or Caspar on a CUDA GPU only after a
// real bundle adjustment on a tiny generated model has passed on this machine with this COLMAP.
// The answer is kept per (canonical executable, GPU index) for the life of the process; a Caspar
// mapper failure recorded for a key overrides every kept answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/process_records.h"

namespace tz::engines {

enum class BaBackend { Ceres, Caspar };

struct BaSelection {
  std::string reason;  // "BA: Ceres CPU; {}" or "BA: Caspar GPU {}; execution probe passed"
  BaBackend backend = BaBackend::Ceres;
  uint32_t gpu_index = 0;  // meaningful for Caspar only
  bool operator==(const BaSelection&) const = default;
};

using BaSelectionKey = std::pair<std::filesystem::path, uint32_t>;

BaSelection ceres_selection(std::string_view cause);
BaSelection select(const std::filesystem::path& colmap, std::optional<uint32_t> gpu_index);
void disable_after_runtime_failure(const std::filesystem::path& colmap, uint32_t gpu_index,
                                   std::string reason);
BaSelectionKey cache_key(const std::filesystem::path& colmap, uint32_t gpu_index);

inline constexpr std::chrono::seconds kCasparProbeLimit{15};

// One run of the program in its own folder with GLOG_v=2 and GLOG_logtostderr=1, bounded to
// 15 s ("Caspar probe timed out": the run is cancelled, SIGTERM then SIGKILL 3 s later, and
// awaited); a run error gives its display text.
std::expected<process::ProcessOutput, std::string> bounded_command(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = kCasparProbeLimit);
std::optional<std::string> validate_mapper_help(std::string_view help);
// The three-image text model used by the probe: cameras.txt, images.txt, points3D.txt.
std::vector<std::pair<std::string, std::string>> fixture();
// The Caspar execution probe: none when it passed, else the cause of the first failing step.
std::optional<std::string> caspar_probe(const std::filesystem::path& colmap, uint32_t gpu_index);

}  // namespace tz::engines
