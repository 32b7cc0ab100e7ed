/*
 * Edits the hardware settings in place against the inventory, then compares them with a copy taken
 * beforehand to get the result.
 */
#include "project/settings/gpu_preference.h"

#include "engines/gpu/selection.h"

namespace tz::project {

bool reconcile_gpu_preference(HardwareSettings& hardware, const engines::GpuInventory& inventory) {
  const HardwareSettings before = hardware;
  if (hardware.default_gpu) {
    if (const auto* device = engines::find_by_selection(inventory, *hardware.default_gpu)) {
      hardware.default_gpu = device->selection();
    } else {
      hardware.default_gpu.reset();
      hardware.ask_on_multiple_gpus = true;
    }
  } else {
    // If the flag was already true, nothing differs and the result is false.
    hardware.ask_on_multiple_gpus = true;
  }
  return hardware != before;
}

}  // namespace tz::project
