#pragma once
// Whether COLMAP may run on an NVIDIA GPU, and why: the ColmapAccelerationStatus record with its
// reason codes and zh-CN sentences, the decision from the NVIDIA device list and the CUDA
// requirements, the statuses of failed probes, and the process-wide probe service that runs the
// device probe with retries, lets one probe run at a time and reuses a decision for 600 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/gpu/probe.h"
#include "engines/manifest.h"

namespace tz::engines {

enum class ColmapBackend { Cpu, Gpu };
std::string_view to_json_string(ColmapBackend b);  // "cpu" / "gpu"
std::string_view debug_name(ColmapBackend b);      // "Cpu" / "Gpu"
Result<ColmapBackend> colmap_backend_from_json(const json::Value& v);

enum class GpuDetectionState { Ready, TemporarilyUnavailable, Unavailable };
std::string_view to_json_string(GpuDetectionState s);
Result<GpuDetectionState> gpu_detection_state_from_json(const json::Value& v);

enum class AccelerationReasonCode {
  GpuReady,
  MacOsCpuOnly,
  ColmapUnavailable,
  ColmapCudaUnavailable,
  RequirementsUnavailable,
  NvidiaSmiNotFound,
  ProbeFailed,
  ProbeTimeout,
  NoNvidiaGpu,
  DriverVersionUnknown,
  DriverTooOld,
  ComputeCapabilityUnknown,
  ComputeCapabilityTooLow,
};
std::string_view to_json_string(AccelerationReasonCode c);
Result<AccelerationReasonCode> reason_code_from_json(const json::Value& v);

struct ColmapAccelerationStatus {
  ColmapBackend backend = ColmapBackend::Cpu;
  GpuDetectionState detectionState = GpuDetectionState::Unavailable;
  AccelerationReasonCode reasonCode = AccelerationReasonCode::ColmapUnavailable;
  std::string reason;
  std::optional<GpuDeviceInfo> device;
  AccelerationRequirements requirements;
  uint64_t detectedNvidiaDeviceCount = 0;

  json::Value to_json() const;
  void write_json(json::Writer& w) const;  // the compact text, streamed
  static Result<ColmapAccelerationStatus> from_json(const json::Value& v);
  bool operator==(const ColmapAccelerationStatus&) const = default;

  // Whether COLMAP runs on the GPU, and the index of its device (0 without one).
  bool on_gpu() const { return backend == ColmapBackend::Gpu; }
  uint32_t gpu_index() const { return device ? device->index : 0; }
};

// A CPU / unavailable status with no device and no detected devices.
ColmapAccelerationStatus cpu_status(AccelerationReasonCode code, std::string reason,
                                    AccelerationRequirements requirements);

enum class AccelerationProbePolicy { ReuseRecent, ProbeNow, FreshRequired };

ColmapAccelerationStatus choose_acceleration(const std::vector<GpuDeviceInfo>& devices,
                                             const AccelerationRequirements& requirements);
ColmapAccelerationStatus probe_error_status(ProbeError e,
                                            const AccelerationRequirements& requirements);
ColmapAccelerationStatus transient_probe_status(
    ProbeError e, const AccelerationRequirements& requirements,
    const std::optional<ColmapAccelerationStatus>& recent);

inline constexpr std::chrono::seconds kAccelerationReuseWindow{600};

class AccelerationProbeService {
 public:
  using Clock = std::chrono::steady_clock;
  // What the service does outside itself; replaced in tests.
  struct Hooks {
    std::function<ProbeResult<std::vector<GpuDeviceInfo>>()> probe_devices;
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::seconds)> sleep;
  };
  static Hooks default_hooks();

  AccelerationProbeService() : AccelerationProbeService(default_hooks()) {}
  explicit AccelerationProbeService(Hooks hooks) : hooks_(std::move(hooks)) {}
  AccelerationProbeService(const AccelerationProbeService&) = delete;
  AccelerationProbeService& operator=(const AccelerationProbeService&) = delete;

  // The stored decision when it is at most 600 s old.
  std::optional<ColmapAccelerationStatus> fresh_status();
  ColmapAccelerationStatus probe(const AccelerationRequirements& requirements,
                                 AccelerationProbePolicy policy);

 private:
  Hooks hooks_;
  std::mutex probe_lock_;  // always taken before state_lock_
  std::mutex state_lock_;
  std::optional<std::pair<Clock::time_point, ColmapAccelerationStatus>> state_;
};

// The process-wide service, created on first use.
AccelerationProbeService& acceleration_probe_service();

}  // namespace tz::engines
