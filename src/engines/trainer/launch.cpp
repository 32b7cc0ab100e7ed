/*
 * Translates a hardware plan into the variables the trainer is started with, and reads back from
 * its console which adapter it opened. The policy carries both the selector to impose and the name
 * to expect. The run passes environment() to the child, then feeds console lines to
 * observed_wgpu_device and compares the result through same_device_name.
 */
#include "engines/trainer/launch.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tz::engines {

// Without a plan the defaults stand: no selector and no expected name, so the device is neither
// imposed nor checked.
BrushGpuLaunchPolicy BrushGpuLaunchPolicy::from_hardware_plan(
    const std::optional<ResolvedHardwarePlan>& plan) {
  BrushGpuLaunchPolicy p;
  if (!plan) return p;
  p.source = "explicit_user_selection";
  p.expected_device = plan->deviceName;
  p.device_selector = plan->brushDevice;
  p.known_memory_mb = plan->brushTotalMemoryMb;
  return p;
}

process::Environment BrushGpuLaunchPolicy::environment() const {
  process::Environment env;
  // An explicit selector takes precedence; discrete_default counts only when there is none.
  if (device_selector) {
    env.emplace_back(kTrainerDeviceVariable, *device_selector);
  } else if (discrete_default) {
    env.emplace_back(kTrainerDeviceVariable, "DiscreteGpu(0)");
  }
  if (amd_switchable_layer_disabled)
    env.emplace_back("DISABLE_LAYER_AMD_SWITCHABLE_GRAPHICS_1", "1");
  // The caller's own filter is kept in front: "warn" becomes "warn,brush_cli=info,...". An empty
  // value is treated as unset, which avoids a leading comma.
  const char* rust_log = std::getenv("RUST_LOG");
  if (rust_log && *rust_log) {
    env.emplace_back("RUST_LOG", fmt::format("{},{}", rust_log, kTrainerLogFilter));
  } else {
    env.emplace_back("RUST_LOG", std::string(kTrainerLogFilter));
  }
  // Any existing value is respected, even an empty one.
  if (!std::getenv("RUST_BACKTRACE")) env.emplace_back("RUST_BACKTRACE", "1");
  return env;
}

// With a selector the plan's figure is returned as it is, possibly none. Otherwise the COLMAP
// status supplies it, provided it runs on a GPU whose name equals the expected one exactly; the
// loose comparison of same_device_name is not used here.
std::optional<uint64_t> BrushGpuLaunchPolicy::known_training_memory_mb(
    const ColmapAccelerationStatus& status) const {
  if (device_selector) return known_memory_mb;
  if (!expected_device) return std::nullopt;
  if (status.backend == ColmapBackend::Gpu && status.device &&
      status.device->name == *expected_device)
    return status.device->totalMemoryMb;
  return std::nullopt;
}

// Follows the same precedence as environment(), so the log shows the selector that is passed;
// "automatic" means none is added.
std::string BrushGpuLaunchPolicy::log_summary() const {
  std::string cubecl = device_selector    ? *device_selector
                       : discrete_default ? std::string("DiscreteGpu(0)")
                                          : std::string("automatic");
  return fmt::format(
      "backend=Vulkan selection={} expectedDevice={} cubeclDevice={} amdSwitchableLayerDisabled={}",
      source, expected_device.value_or("unverified"), cubecl,
      amd_switchable_layer_disabled ? "true" : "false");
}

std::optional<std::string> observed_wgpu_device(std::string_view line) {
  if (line.find("Created wgpu compute server on device AdapterInfo") == std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view kMarker = "AdapterInfo { name: \"";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + kMarker.size();
  // The name runs to the next quote: `AdapterInfo { name: "GPU 1", ...` gives `GPU 1`. A line cut
  // off before the closing quote gives nothing.
  const size_t end = line.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(begin, end - begin));
}

namespace {
// Drops spaces, punctuation and non-ASCII bytes, so "GPU-1 (X)" and "gpu 1 x" both become "gpu1x".
std::string reduced(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}
}  // namespace

bool same_device_name(std::string_view a, std::string_view b) {
  return reduced(a) == reduced(b);
}

}  // namespace tz::engines
