/*
 * Decides whether COLMAP runs on the GPU or the CPU, and converts that decision to and from JSON.
 * The probe service asks its hook for the device list, passes it to choose_acceleration and
 * remembers the decision with its time. Failed probes go through a table that maps each error to a
 * reason code, a detection state and a text. One lock lets a single probe run at a time, while a
 * second guards just the remembered decision, so reading it does not wait for a running probe.
 */
#include "engines/colmap/acceleration.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/records/record.h"
#include "engines/diagnostics.h"

namespace tz::engines {

namespace {

// Indexed by the numeric value of AccelerationReasonCode when writing, and cast back from the
// position when reading. The order must therefore match the enumerators; moving an entry on one
// side alone would silently change the meaning of stored text.
constexpr std::string_view kReasonCodeNames[] = {
    "gpuReady",
    "macOsCpuOnly",
    "colmapUnavailable",
    "colmapCudaUnavailable",
    "requirementsUnavailable",
    "nvidiaSmiNotFound",
    "probeFailed",
    "probeTimeout",
    "noNvidiaGpu",
    "driverVersionUnknown",
    "driverTooOld",
    "computeCapabilityUnknown",
    "computeCapabilityTooLow",
};

}  // namespace

std::string_view to_json_string(ColmapBackend b) {
  return b == ColmapBackend::Gpu ? "gpu" : "cpu";
}
std::string_view debug_name(ColmapBackend b) {
  return b == ColmapBackend::Gpu ? "Gpu" : "Cpu";
}
Result<ColmapBackend> colmap_backend_from_json(const json::Value& v) {
  // The decoded value is the position in this list, so the names must stand in the order of the
  // enumerators' values.
  TZ_TRY(i, json::decode_variant(v, {"cpu", "gpu"}));
  return static_cast<ColmapBackend>(i);
}

std::string_view to_json_string(GpuDetectionState s) {
  switch (s) {
    case GpuDetectionState::Ready:
      return "ready";
    case GpuDetectionState::TemporarilyUnavailable:
      return "temporarilyUnavailable";
    case GpuDetectionState::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}
Result<GpuDetectionState> gpu_detection_state_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"ready", "temporarilyUnavailable", "unavailable"}));
  return static_cast<GpuDetectionState>(i);
}

std::string_view to_json_string(AccelerationReasonCode c) {
  return kReasonCodeNames[static_cast<size_t>(c)];
}
Result<AccelerationReasonCode> reason_code_from_json(const json::Value& v) {
  // Each table entry is listed by hand, so a new reason code has to be added here as well as to
  // the table, or it could be written but not read back.
  TZ_TRY(i, json::decode_variant(v, {kReasonCodeNames[0], kReasonCodeNames[1], kReasonCodeNames[2],
                                     kReasonCodeNames[3], kReasonCodeNames[4], kReasonCodeNames[5],
                                     kReasonCodeNames[6], kReasonCodeNames[7], kReasonCodeNames[8],
                                     kReasonCodeNames[9], kReasonCodeNames[10],
                                     kReasonCodeNames[11], kReasonCodeNames[12]}));
  return static_cast<AccelerationReasonCode>(i);
}

// The array form may leave out the trailing device count.
constexpr auto kColmapAccelerationStatus = json::record<ColmapAccelerationStatus>(
    "ColmapAccelerationStatus", json::array_form,
    json::field("backend", &ColmapAccelerationStatus::backend, json::required,
                json::text_codec(&to_json_string, &colmap_backend_from_json)),
    json::field("detectionState", &ColmapAccelerationStatus::detectionState, json::required,
                json::text_codec(&to_json_string, &gpu_detection_state_from_json)),
    json::field("reasonCode", &ColmapAccelerationStatus::reasonCode, json::required,
                json::text_codec(&to_json_string, &reason_code_from_json)),
    json::field("reason", &ColmapAccelerationStatus::reason),
    json::field("device", &ColmapAccelerationStatus::device, json::nullable),
    json::field("requirements", &ColmapAccelerationStatus::requirements),
    json::field("detectedNvidiaDeviceCount", &ColmapAccelerationStatus::detectedNvidiaDeviceCount,
                json::defaulted));
TZ_JSON_RECORD(ColmapAccelerationStatus, kColmapAccelerationStatus)
TZ_JSON_RECORD_COMPACT(ColmapAccelerationStatus, kColmapAccelerationStatus)

ColmapAccelerationStatus cpu_status(AccelerationReasonCode code, std::string reason,
                                    AccelerationRequirements requirements) {
  ColmapAccelerationStatus s;
  s.backend = ColmapBackend::Cpu;
  // The default for a CPU answer; probe_error_status overwrites it when the error may pass.
  s.detectionState = GpuDetectionState::Unavailable;
  s.reasonCode = code;
  s.reason = std::move(reason);
  s.requirements = std::move(requirements);
  return s;
}

// Tries the outcomes from best to worst: a device that meets both minimums, then one with too low
// a capability, an unreadable capability, an old driver, and finally no readable driver. Later
// steps rely on the earlier ones having found nothing, so their order matters.
ColmapAccelerationStatus choose_acceleration(const std::vector<GpuDeviceInfo>& devices,
                                             const AccelerationRequirements& requirements) {
  // Both minimums are validated when the requirements are loaded; a default of 0.0 only guards
  // against a programming error.
  const NumericVersion min_driver =
      parse_version(requirements.minimumDriverVersion).value_or(NumericVersion{});
  const NumericVersion min_cc =
      parse_version(requirements.minimumComputeCapability).value_or(NumericVersion{});
  // Points into `devices`, so it is valid just for this call. An empty optional means the version
  // text could not be parsed.
  struct Parsed {
    const GpuDeviceInfo* d;
    std::optional<NumericVersion> driver;
    std::optional<NumericVersion> cc;
  };
  std::vector<Parsed> parsed;
  for (const auto& d : devices)
    parsed.push_back({&d, parse_version(d.driverVersion), parse_version(d.computeCapability)});

  auto cpu = [&](AccelerationReasonCode code, std::string reason, const GpuDeviceInfo* device) {
    ColmapAccelerationStatus s = cpu_status(code, std::move(reason), requirements);
    if (device) s.device = *device;
    return s;
  };

  // Compatible: highest compute capability, then lowest index.
  const Parsed* best = nullptr;
  for (const auto& p : parsed) {
    // A version equal to the minimum passes; one that could not be read rules the device out.
    if (!p.driver || *p.driver < min_driver || !p.cc || *p.cc < min_cc) continue;
    // With capabilities 8.6, 8.9 and 8.9 at indexes 0, 1 and 2, index 1 wins: it beats 8.6, and
    // index 2 ties with it but has the higher index.
    if (!best || *p.cc > *best->cc || (*p.cc == *best->cc && p.d->index < best->d->index))
      best = &p;
  }
  if (best) {
    ColmapAccelerationStatus s;
    s.backend = ColmapBackend::Gpu;
    s.detectionState = GpuDetectionState::Ready;
    s.reasonCode = AccelerationReasonCode::GpuReady;
    s.reason = fmt::format("已启用 {}（驱动 {}，Compute Capability {}）", best->d->name,
                           best->d->driverVersion, best->d->computeCapability);
    s.device = *best->d;
    s.requirements = requirements;
    s.detectedNvidiaDeviceCount = devices.size();
    return s;
  }
  // Sufficient driver, capability too low: the highest capability, earliest first.
  const Parsed* low = nullptr;
  for (const auto& p : parsed) {
    if (!p.driver || *p.driver < min_driver || !p.cc || !(*p.cc < min_cc)) continue;
    // The strict comparison keeps the earliest of equal devices in list order; the index is not
    // consulted here.
    if (!low || *p.cc > *low->cc) low = &p;
  }
  if (low)
    return cpu(AccelerationReasonCode::ComputeCapabilityTooLow,
               fmt::format("{} 的 Compute Capability {} 低于最低要求 {}，已使用 CPU", low->d->name,
                           low->d->computeCapability, requirements.minimumComputeCapability),
               low->d);
  for (const auto& p : parsed) {
    if (p.driver && !(*p.driver < min_driver) && !p.cc)
      return cpu(AccelerationReasonCode::ComputeCapabilityUnknown,
                 fmt::format("无法读取 {} 的 Compute Capability，已使用 CPU", p.d->name), p.d);
  }
  // Any driver still readable here is below the minimum, because devices with a sufficient one
  // were dealt with above whatever their capability. The newest of them is reported, as the one
  // closest to the requirement.
  const Parsed* old = nullptr;
  for (const auto& p : parsed) {
    if (!p.driver) continue;
    if (!old || *p.driver > *old->driver) old = &p;
  }
  if (old)
    return cpu(AccelerationReasonCode::DriverTooOld,
               fmt::format("NVIDIA 驱动 {} 低于最低要求 {}，已使用 CPU", old->d->driverVersion,
                           requirements.minimumDriverVersion),
               old->d);
  // Reached with an empty list too, so front() is taken just when there is a device to name.
  return cpu(AccelerationReasonCode::DriverVersionUnknown, "无法读取 NVIDIA 驱动版本，已使用 CPU",
             devices.empty() ? nullptr : &devices.front());
}

namespace {

struct ProbeErrorRow {
  AccelerationReasonCode code;
  GpuDetectionState state;
  std::string_view reason;
};

// The state separates errors that a later probe may clear (TemporarilyUnavailable) from a missing
// driver tool or GPU (Unavailable).
ProbeErrorRow probe_error_row(ProbeError e) {
  using C = AccelerationReasonCode;
  using S = GpuDetectionState;
  switch (e) {
    case ProbeError::NotFound:
      return {C::NvidiaSmiNotFound, S::Unavailable, "未检测到 NVIDIA 驱动，已使用 CPU"};
    case ProbeError::Failed:
      return {C::ProbeFailed, S::TemporarilyUnavailable, "NVIDIA 显卡检测失败，已使用 CPU"};
    case ProbeError::Timeout:
      return {C::ProbeTimeout, S::TemporarilyUnavailable, "NVIDIA 显卡检测超时，已使用 CPU"};
    case ProbeError::NoGpu:
      return {C::NoNvidiaGpu, S::Unavailable, "未检测到 NVIDIA 显卡，已使用 CPU"};
    case ProbeError::InvalidOutput:
      return {C::ComputeCapabilityUnknown, S::TemporarilyUnavailable,
              "无法读取显卡驱动或 Compute Capability，已使用 CPU"};
  }
  return {C::ProbeFailed, S::TemporarilyUnavailable, "NVIDIA 显卡检测失败，已使用 CPU"};
}

}  // namespace

ColmapAccelerationStatus probe_error_status(ProbeError e,
                                            const AccelerationRequirements& requirements) {
  ProbeErrorRow row = probe_error_row(e);
  ColmapAccelerationStatus s = cpu_status(row.code, std::string(row.reason), requirements);
  s.detectionState = row.state;
  return s;
}

// With a recent result, its backend, device and requirements are kept and just the state, code and
// reason change. After a GPU decision, a timeout thus still reports the Gpu backend, but as
// TemporarilyUnavailable with ProbeTimeout. Without one, the answer is a plain CPU status.
ColmapAccelerationStatus transient_probe_status(
    ProbeError e, const AccelerationRequirements& requirements,
    const std::optional<ColmapAccelerationStatus>& recent) {
  if (!recent) return probe_error_status(e, requirements);
  ProbeErrorRow row = probe_error_row(e);
  ColmapAccelerationStatus s = *recent;
  s.detectionState = GpuDetectionState::TemporarilyUnavailable;
  s.reasonCode = row.code;
  s.reason = std::string("NVIDIA 显卡暂时无法检测；继续显示本次运行中最近一次有效结果。") +
             std::string(row.reason);
  return s;
}

// Device query, clock and sleep are all reached through hooks, so the retry and expiry logic can
// run without hardware or real delays.
AccelerationProbeService::Hooks AccelerationProbeService::default_hooks() {
  Hooks h;
  h.probe_devices = [] { return probe_gpu_devices(); };
  h.now = [] { return Clock::now(); };
  h.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return h;
}

std::optional<ColmapAccelerationStatus> AccelerationProbeService::fresh_status() {
  std::lock_guard lock(state_lock_);
  if (!state_) return std::nullopt;
  auto elapsed = hooks_.now() - state_->first;
  // A decision exactly as old as the window still counts as fresh.
  if (elapsed > kAccelerationReuseWindow) return std::nullopt;
  return state_->second;
}

// ReuseRecent answers from the remembered decision when it can and never waits for another probe;
// the other policies queue for the probe lock and always query the devices.
ColmapAccelerationStatus AccelerationProbeService::probe(
    const AccelerationRequirements& requirements, AccelerationProbePolicy policy) {
  std::unique_lock<std::mutex> probe_lock(probe_lock_, std::defer_lock);
  if (policy == AccelerationProbePolicy::ReuseRecent) {
    if (auto fresh = fresh_status()) return *fresh;
    // Routine checks never queue behind a running probe.
    if (!probe_lock.try_lock()) return transient_probe_status(ProbeError::Failed, requirements, {});
    // Looked up again because another probe may have finished between the first look and taking
    // the lock.
    if (auto fresh = fresh_status()) return *fresh;
  } else {
    probe_lock.lock();
  }
  const int attempts = policy == AccelerationProbePolicy::ProbeNow ? 1 : 3;
  ProbeError last = ProbeError::Failed;
  for (int k = 1; k <= attempts; ++k) {
    auto devices = hooks_.probe_devices();
    if (devices) {
      ColmapAccelerationStatus decision = choose_acceleration(*devices, requirements);
      // A decision for the CPU is remembered as well: success means that the devices could be
      // read, not that one was suitable. The time is taken after the query, so a slow probe does
      // not shorten the reuse window.
      auto at = hooks_.now();
      {
        std::lock_guard lock(state_lock_);
        state_ = std::make_pair(at, decision);
      }
      append_acceleration_diagnostic(fmt::format("attempt={} outcome=success backend={} devices={}",
                                                 k, debug_name(decision.backend),
                                                 decision.detectedNvidiaDeviceCount));
      return decision;
    }
    last = devices.error();
    append_acceleration_diagnostic(fmt::format("attempt={} outcome={}", k, probe_error_name(last)));
    // Retrying cannot help here, so the error is answered at once and the remembered decision
    // stays as it was.
    if (!is_transient(last)) return probe_error_status(last, requirements);
    // The pause grows with the attempt: 1 second after the first, 2 after the second and none
    // after the third, as nothing follows it.
    if (k < attempts) hooks_.sleep(std::chrono::seconds(k));
  }
  std::optional<ColmapAccelerationStatus> recent;
  // FreshRequired must not be answered with an older decision, so it gets the CPU status for the
  // last error instead.
  if (policy != AccelerationProbePolicy::FreshRequired) recent = fresh_status();
  return transient_probe_status(last, requirements, recent);
}

AccelerationProbeService& acceleration_probe_service() {
  // One instance for the process, so that its callers share the probe lock and the remembered
  // decision.
  static AccelerationProbeService service;
  return service;
}

}  // namespace tz::engines
