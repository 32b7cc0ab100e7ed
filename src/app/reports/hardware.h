#pragma once
// The machine description of a diagnostic report: the operating system from /etc/os-release,
// the display controllers `lspci -k` lists and the NVIDIA devices the GPU probe finds. It runs
// only when the user prepares a report and never fails: a missing, slow or unreadable tool
// leaves its part of the record empty.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/json.h"
#include "pipeline/progress/runtime/brush_execution.h"

namespace tz::app::reports {

inline constexpr size_t kMaxGpus = 16;

struct SystemInfo {
  std::string name = "linux";
  std::optional<std::string> version;
  std::string arch = "x86_64";
};

struct GpuInfo {
  std::string name;
  std::optional<std::string> driverVersion;
  std::optional<uint64_t> totalMemoryMb;
  std::optional<std::string> computeCapability;
};

struct Environment {
  SystemInfo system;
  std::vector<GpuInfo> gpus;
  std::optional<std::string> actualDevice;
  json::Value to_json() const;
};

Environment blank_environment();

// The NAME and VERSION_ID lines of an os-release text (quotes stripped, last line wins).
void read_os_release(std::string_view text, SystemInfo& system);
// Appends the display controllers of an `lspci -k` listing.
void linux_gpus(std::string_view lspci, std::vector<GpuInfo>& gpus);
// Merges NVIDIA devices: one whose name matches an entry up to ASCII case replaces it.
void merge_device(std::vector<GpuInfo>& gpus, GpuInfo device);

struct ProbeSources {
  std::string os_release_path = "/etc/os-release";
  std::string lspci = "lspci";  // a name on PATH or a path
  bool nvidia = true;           // ask the GPU probe for NVIDIA devices
};
// Bounded by `limit` in all (each tool by 3 s); blank_environment() when the limit passes.
Environment collect(std::chrono::milliseconds limit = std::chrono::seconds(5),
                    const ProbeSources& sources = {});

// The environment finished for one failure: names and driver versions redacted, the device of
// the failed run last and named in "actualDevice", at most 16 GPUs.
Environment finish_environment(Environment env, const std::vector<std::string>& private_values,
                               const std::optional<pipeline::BrushDeviceSnapshot>& device);

}  // namespace tz::app::reports
