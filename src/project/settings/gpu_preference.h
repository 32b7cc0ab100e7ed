#pragma once
// The stored GPU preference brought in line with a fresh device inventory, one rule for the
// desktop's GPU settings view, the agents' GPU choice and the command line.
#include "engines/gpu/inventory.h"
#include "project/settings/settings.h"

namespace tz::project {

// A default GPU that the inventory lists takes the listed device's selection (its current
// confidence). One that the inventory does not list is forgotten and the user is asked again
// whenever several devices are present; so is a user without a default GPU. True when anything
// changed (the caller then saves the settings).
bool reconcile_gpu_preference(HardwareSettings& hardware, const engines::GpuInventory& inventory);

}  // namespace tz::project
