#pragma once
// The NVIDIA GPU probe: finds nvidia-smi on PATH, runs its device query (index, name, driver,
// compute capability, memory) or its identity query (index, name, PCI bus id, UUID) under a
// 5-second limit, parses the CSV rows and reduces every failure to one ProbeError. One call is
// one attempt; retries and caching belong to the acceleration probe service.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/process/sampler.h"
#include "core/records/json.h"

namespace tz::engines {

struct GpuDeviceInfo {
  uint32_t index = 0;
  std::string name;
  std::string driverVersion;
  std::string computeCapability;
  std::optional<uint64_t> totalMemoryMb;

  json::Value to_json() const;             // "totalMemoryMb" left out when absent
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<GpuDeviceInfo> from_json(const json::Value& v);
  bool operator==(const GpuDeviceInfo&) const = default;
};

struct LocalGpuIdentity {
  uint32_t index = 0;
  std::string name;
  std::optional<std::string> pciBusId;
  std::optional<std::string> uuid;
  bool operator==(const LocalGpuIdentity&) const = default;
};

enum class ProbeError { NotFound, Failed, Timeout, NoGpu, InvalidOutput };
std::string_view probe_error_name(ProbeError e);
// Failed, Timeout and InvalidOutput may clear on a later attempt.
bool is_transient(ProbeError e);

template <class T>
using ProbeResult = std::expected<T, ProbeError>;

inline constexpr std::chrono::milliseconds kGpuProbeTimeout{5000};

// The one lookup of nvidia-smi, shared with the resource sampler (see core/process/sampler.h).
using process::resources::find_nvidia_smi;
using process::resources::nvidia_smi_candidates;

ProbeResult<std::vector<GpuDeviceInfo>> probe_gpu_devices(
    std::chrono::milliseconds timeout = kGpuProbeTimeout);
ProbeResult<std::vector<LocalGpuIdentity>> probe_gpu_identities(
    std::chrono::milliseconds timeout = kGpuProbeTimeout);

ProbeResult<std::vector<GpuDeviceInfo>> parse_nvidia_smi_csv(std::string_view text);
ProbeResult<std::vector<LocalGpuIdentity>> parse_nvidia_smi_identity_csv(std::string_view text);

// The probes with every failure turned into an empty list.
std::vector<GpuDeviceInfo> diagnostic_gpu_devices();
std::vector<LocalGpuIdentity> diagnostic_gpu_identities();

}  // namespace tz::engines
