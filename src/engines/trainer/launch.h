#pragma once
// The trainer's graphics-device launch policy: the run's hardware plan turned into the
// trainer's environment (its device selector and log settings), the device it is expected to
// report, and the known memory of that device. Also the two readers of the trainer's console
// that the run uses to stop a trainer that opened the wrong adapter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/process.h"
#include "engines/colmap/acceleration.h"
#include "engines/gpu/hardware_plan.h"

namespace tz::engines {

inline constexpr std::string_view kTrainerDeviceVariable = "CUBECL_WGPU_DEFAULT_DEVICE";
inline constexpr std::string_view kTrainerLogFilter =
    "brush_cli=info,brush_process=info,cubecl_wgpu=info,burn_wgpu=info";

struct BrushGpuLaunchPolicy {
  std::string_view source = "non_windows_default";  // or "explicit_user_selection"
  std::optional<std::string> expected_device;
  std::optional<std::string> device_selector;  // value of CUBECL_WGPU_DEFAULT_DEVICE
  std::optional<uint64_t> known_memory_mb;
  bool discrete_default = false;
  bool amd_switchable_layer_disabled = false;

  static BrushGpuLaunchPolicy from_hardware_plan(const std::optional<ResolvedHardwarePlan>& plan);

  // Pairs added to the inherited environment, read against the system's own environment.
  process::Environment environment() const;
  std::optional<uint64_t> known_training_memory_mb(const ColmapAccelerationStatus& status) const;
  // "backend=Vulkan selection=... expectedDevice=... cubeclDevice=...
  // amdSwitchableLayerDisabled=..."
  std::string log_summary() const;
};

// The adapter name in a "Created wgpu compute server on device AdapterInfo { name: \"...\" ..."
// line, verbatim.
std::optional<std::string> observed_wgpu_device(std::string_view line);

// Names equal after keeping only ASCII letters and digits, lower-cased.
bool same_device_name(std::string_view a, std::string_view b);

}  // namespace tz::engines
