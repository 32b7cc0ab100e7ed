#pragma once
// The stored GPU preference brought in line with a fresh device inventory, one rule for the
// desktop's GPU settings view and the agents' GPU choice.
#include "engines/gpu/inventory.h"
#include "project/settings/settings.h"

namespace tz::project {

// A default GPU that the inventory lists takes the listed device's selection (its current
// confidence). One that this probe did not find is kept as it is: a single probe that misses a
// device (busy, a driver reload) must not throw away the user's choice, and callers see it
// unmatched. Without a default GPU the user is asked whenever several are present. True when
// anything changed.
bool reconcile_gpu_preference(HardwareSettings& hardware, const engines::GpuInventory& inventory);

}  // namespace tz::project
