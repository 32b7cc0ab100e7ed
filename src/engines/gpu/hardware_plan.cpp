/*
 * Turns a saved GPU selection into the settings of one run. resolve_hardware_plan takes a fresh
 * inventory, finds the selected entry in it, asks COLMAP again what it can do, and passes both to
 * plan_for_entry. That function derives the plan and the acceleration status from a single
 * GPU-or-CPU decision, so the two agree on the backend. The rest reads and writes the plan as
 * JSON.
 */
#include "engines/gpu/hardware_plan.h"

#include <fmt/format.h>

#include "core/records/record.h"
#include "engines/colmap/check.h"

namespace tz::engines {

std::string_view to_json_string(BaBackendPlan p) {
  return p == BaBackendPlan::CasparEligible ? "casparEligible" : "ceres";
}
// The position in the list is cast straight to the enum, so the names must stay in the order
// BaBackendPlan declares them: "casparEligible" is position 1.
Result<BaBackendPlan> ba_backend_plan_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"ceres", "casparEligible"}));
  return static_cast<BaBackendPlan>(i);
}

// The two std::optional members are the nullable ones, and the three enums go through text codecs,
// so the JSON holds their names and not their numbers.
constexpr auto kResolvedHardwarePlan = json::record<ResolvedHardwarePlan>(
    "ResolvedHardwarePlan", json::array_form,
    json::field("selection", &ResolvedHardwarePlan::selection),
    json::field("deviceName", &ResolvedHardwarePlan::deviceName),
    json::field("deviceVendor", &ResolvedHardwarePlan::deviceVendor),
    json::field("brushDevice", &ResolvedHardwarePlan::brushDevice),
    json::field("brushTotalMemoryMb", &ResolvedHardwarePlan::brushTotalMemoryMb, json::nullable),
    json::field("colmapBackend", &ResolvedHardwarePlan::colmapBackend, json::required,
                json::text_codec(&to_json_string, &colmap_backend_from_json)),
    json::field("colmapGpuIndex", &ResolvedHardwarePlan::colmapGpuIndex, json::nullable),
    json::field("baBackend", &ResolvedHardwarePlan::baBackend, json::required,
                json::text_codec(&to_json_string, &ba_backend_plan_from_json)),
    json::field("deviceSummary", &ResolvedHardwarePlan::deviceSummary),
    json::field("selectionConfidence", &ResolvedHardwarePlan::selectionConfidence, json::required,
                json::text_codec(&to_json_string, &selection_confidence_from_json)));
TZ_JSON_RECORD_WRITER(ResolvedHardwarePlan, kResolvedHardwarePlan)

// Hand-written around the description: a too long array form is refused by its length
// ("invalid length"), where the description would call the extra values trailing characters.
Result<ResolvedHardwarePlan> ResolvedHardwarePlan::from_json(const json::Value& v) {
  // Arrays that are too long stop here; shorter arrays, objects and other values go on to the
  // description's own reader.
  if (v.is_array() && v.items().size() > kResolvedHardwarePlan.kSize)
    return std::unexpected(json::detail::invalid_length(
        v.items().size(), kResolvedHardwarePlan.name(), kResolvedHardwarePlan.kSize, v.pos));
  return kResolvedHardwarePlan.read(v);
}

HardwareResolution plan_for_entry(const GpuDeviceOption& entry,
                                  const ColmapAccelerationStatus& colmap_status) {
  // Both sides must agree: the entry has to be compatible and COLMAP's status has to name the GPU
  // backend. Every GPU-or-CPU choice below reads this one flag.
  const bool gpu = entry.colmapCompatible && colmap_status.backend == ColmapBackend::Gpu;
  HardwareResolution out;
  ResolvedHardwarePlan& p = out.plan;
  p.selection = entry.selection();
  p.deviceName = entry.name;
  p.deviceVendor = entry.vendor;
  p.brushDevice = entry.cubecl_device();
  p.brushTotalMemoryMb = entry.totalMemoryMb;
  p.colmapBackend = gpu ? ColmapBackend::Gpu : ColmapBackend::Cpu;
  // A CPU plan drops the CUDA index even when the entry has one, so the backend and the index
  // cannot contradict each other.
  p.colmapGpuIndex = gpu ? entry.colmapGpuIndex : std::nullopt;
  p.baBackend = gpu ? BaBackendPlan::CasparEligible : BaBackendPlan::Ceres;
  // The parts are joined by middle dots, for example "Model X · NVIDIA · DiscreteGpu(0)".
  p.deviceSummary = fmt::format("{} \u00b7 {} \u00b7 {}", entry.name, entry.vendor, p.brushDevice);
  p.selectionConfidence = entry.selectionConfidence;

  ColmapAccelerationStatus& s = out.acceleration;
  // The device is described whenever the entry has a CUDA index, so the status can carry a device
  // while its backend is Cpu.
  if (entry.colmapGpuIndex) {
    GpuDeviceInfo d;
    d.index = *entry.colmapGpuIndex;
    d.name = entry.name;
    d.driverVersion = entry.driver.value_or("");
    d.computeCapability = entry.computeCapability.value_or("");
    d.totalMemoryMb = entry.totalMemoryMb;
    s.device = std::move(d);
  }
  s.reason = gpu ? fmt::format("已启用 {}（驱动 {}，Compute Capability {}）", entry.name,
                               entry.driver.value_or(""), entry.computeCapability.value_or(""))
                 : fmt::format("{} is used for training; COLMAP uses CPU", entry.name);
  s.requirements = colmap_status.requirements;
  s.detectedNvidiaDeviceCount = colmap_status.detectedNvidiaDeviceCount;
  s.backend = gpu ? ColmapBackend::Gpu : ColmapBackend::Cpu;
  // Ready covers two cases. With gpu set, the reason is GpuReady. With COLMAP able to use a GPU
  // but this entry not compatible, detection did succeed and the reason is NoNvidiaGpu.
  if (gpu || colmap_status.backend == ColmapBackend::Gpu) {
    s.detectionState = GpuDetectionState::Ready;
    s.reasonCode = gpu ? AccelerationReasonCode::GpuReady : AccelerationReasonCode::NoNvidiaGpu;
  } else {
    // COLMAP itself cannot use the GPU (not a CUDA build, no usable device, ...): keep its reason.
    s.detectionState = colmap_status.detectionState;
    s.reasonCode = colmap_status.reasonCode;
  }
  return out;
}

// The returned pointer refers to an element of `inv`, so the inventory must outlive it and its
// device list must not change meanwhile.
Result<const GpuDeviceOption*> resolve_selection_entry(const GpuInventory& inv,
                                                       const GpuSelection& selection) {
  const GpuDeviceOption* entry = find_by_device_id(inv, selection.localDeviceId);
  if (!entry) return std::unexpected(Error::message("GPU_SELECTION_UNAVAILABLE"));
  if (entry->deviceKind != selection.deviceKind)
    return std::unexpected(Error::message("GPU_SELECTION_CHANGED"));
  return entry;
}

Result<HardwareResolution> resolve_hardware_plan(const EnginePaths& paths,
                                                 const GpuSelection& selection) {
  // Passing true skips the cached inventory, so a device that has gone since the selection was
  // made is noticed.
  TZ_TRY(inv, inventory(paths, true));
  TZ_TRY(entry, resolve_selection_entry(inv, selection));
  // The entry's compatibility comes from the check made inside inventory(), and this status from a
  // second one. If COLMAP has lost the GPU in between, plan_for_entry falls back to the CPU.
  ColmapAccelerationStatus status = check_colmap_acceleration(paths);
  return plan_for_entry(*entry, status);
}

}  // namespace tz::engines
