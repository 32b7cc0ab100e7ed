#pragma once
// The resolved hardware plan of one run: which device the trainer opens (and its known memory),
// whether COLMAP runs on the GPU and with which CUDA index, whether the GPU bundle-adjustment
// backend may be considered, and a one-line summary. Made from the run's GpuSelection and the
// entry it names in a fresh inventory; saved in state.json and in task records.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/acceleration.h"
#include "engines/gpu/inventory.h"
#include "engines/gpu/selection.h"
#include "engines/paths.h"

namespace tz::engines {

enum class BaBackendPlan { Ceres, CasparEligible };
std::string_view to_json_string(BaBackendPlan p);  // "ceres" / "casparEligible"
Result<BaBackendPlan> ba_backend_plan_from_json(const json::Value& v);

struct ResolvedHardwarePlan {
  GpuSelection selection;
  std::string deviceName;
  std::string deviceVendor;
  std::string brushDevice;
  std::optional<uint64_t> brushTotalMemoryMb;
  ColmapBackend colmapBackend = ColmapBackend::Cpu;
  std::optional<uint32_t> colmapGpuIndex;
  BaBackendPlan baBackend = BaBackendPlan::Ceres;
  std::string deviceSummary;
  SelectionConfidence selectionConfidence = SelectionConfidence::UniqueModel;

  json::Value to_json() const;  // all ten keys; absent values as null
  static Result<ResolvedHardwarePlan> from_json(const json::Value& v);
  bool operator==(const ResolvedHardwarePlan&) const = default;
};

struct HardwareResolution {
  ResolvedHardwarePlan plan;
  ColmapAccelerationStatus acceleration;  // the run's status, derived from the entry
};

// The plan for `entry`. COLMAP goes on the GPU only when the entry is COLMAP-compatible and
// `colmap_status` (COLMAP's own fresh check) says it is a CUDA build that may use the GPU.
HardwareResolution plan_for_entry(const GpuDeviceOption& entry,
                                  const ColmapAccelerationStatus& colmap_status);

// Looks the selection up by id in `inv`: "GPU_SELECTION_UNAVAILABLE" when it is gone,
// "GPU_SELECTION_CHANGED" when its kind changed.
Result<const GpuDeviceOption*> resolve_selection_entry(const GpuInventory& inv,
                                                       const GpuSelection& selection);

// The runner's engine verification after the engine checks have passed: a fresh inventory, the
// lookup, a fresh COLMAP acceleration check (probe now) and the plan.
Result<HardwareResolution> resolve_hardware_plan(const EnginePaths& paths,
                                                 const GpuSelection& selection);

}  // namespace tz::engines
