#include "engines/gpu/hardware_plan.h"

#include <fmt/format.h>

#include "engines/colmap/check.h"

namespace tz::engines {

std::string_view to_json_string(BaBackendPlan p) {
  return p == BaBackendPlan::CasparEligible ? "casparEligible" : "ceres";
}
Result<BaBackendPlan> ba_backend_plan_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"ceres", "casparEligible"}));
  return static_cast<BaBackendPlan>(i);
}

json::Value ResolvedHardwarePlan::to_json() const {
  json::Value v = json::Value::object();
  v.set("selection", selection.to_json());
  v.set("deviceName", deviceName);
  v.set("deviceVendor", deviceVendor);
  v.set("brushDevice", brushDevice);
  v.set("brushTotalMemoryMb",
        brushTotalMemoryMb ? json::Value(*brushTotalMemoryMb) : json::Value());
  v.set("colmapBackend", to_json_string(colmapBackend));
  v.set("colmapGpuIndex", colmapGpuIndex ? json::Value(*colmapGpuIndex) : json::Value());
  v.set("baBackend", to_json_string(baBackend));
  v.set("deviceSummary", deviceSummary);
  v.set("selectionConfidence", to_json_string(selectionConfidence));
  return v;
}

Result<ResolvedHardwarePlan> ResolvedHardwarePlan::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "ResolvedHardwarePlan",
      {"selection", "deviceName", "deviceVendor", "brushDevice", "brushTotalMemoryMb",
       "colmapBackend", "colmapGpuIndex", "baBackend", "deviceSummary", "selectionConfidence"},
      true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  auto field = [&](std::string_view key) -> Result<const json::Value*> {
    const json::Value* f = r.get(key);
    if (!f) return std::unexpected(r.missing(key));
    return f;
  };
  ResolvedHardwarePlan p;
  TZ_TRY(selection, r.req<GpuSelection>("selection"));
  TZ_TRY(name, r.req<std::string>("deviceName"));
  TZ_TRY(vendor, r.req<std::string>("deviceVendor"));
  TZ_TRY(device, r.req<std::string>("brushDevice"));
  TZ_TRY(memory, r.opt<uint64_t>("brushTotalMemoryMb"));
  TZ_TRY(backend_v, field("colmapBackend"));
  TZ_TRY(backend, colmap_backend_from_json(*backend_v));
  TZ_TRY(index, r.opt<uint32_t>("colmapGpuIndex"));
  TZ_TRY(ba_v, field("baBackend"));
  TZ_TRY(ba, ba_backend_plan_from_json(*ba_v));
  TZ_TRY(summary, r.req<std::string>("deviceSummary"));
  TZ_TRY(conf_v, field("selectionConfidence"));
  TZ_TRY(conf, selection_confidence_from_json(*conf_v));
  p.selection = std::move(selection);
  p.deviceName = std::move(name);
  p.deviceVendor = std::move(vendor);
  p.brushDevice = std::move(device);
  p.brushTotalMemoryMb = memory;
  p.colmapBackend = backend;
  p.colmapGpuIndex = index;
  p.baBackend = ba;
  p.deviceSummary = std::move(summary);
  p.selectionConfidence = conf;
  return p;
}

HardwareResolution plan_for_entry(const GpuDeviceOption& entry,
                                  const ColmapAccelerationStatus& colmap_status) {
  const bool gpu = entry.colmapCompatible && colmap_status.backend == ColmapBackend::Gpu;
  HardwareResolution out;
  ResolvedHardwarePlan& p = out.plan;
  p.selection = entry.selection();
  p.deviceName = entry.name;
  p.deviceVendor = entry.vendor;
  p.brushDevice = entry.cubecl_device();
  p.brushTotalMemoryMb = entry.totalMemoryMb;
  p.colmapBackend = gpu ? ColmapBackend::Gpu : ColmapBackend::Cpu;
  p.colmapGpuIndex = gpu ? entry.colmapGpuIndex : std::nullopt;
  p.baBackend = gpu ? BaBackendPlan::CasparEligible : BaBackendPlan::Ceres;
  p.deviceSummary = fmt::format("{} \u00b7 {} \u00b7 {}", entry.name, entry.vendor, p.brushDevice);
  p.selectionConfidence = entry.selectionConfidence;

  ColmapAccelerationStatus& s = out.acceleration;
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
  TZ_TRY(inv, inventory(paths, true));
  TZ_TRY(entry, resolve_selection_entry(inv, selection));
  ColmapAccelerationStatus status = check_colmap_acceleration(paths);
  return plan_for_entry(*entry, status);
}

}  // namespace tz::engines
