#pragma once
// The GPU inventory: the graphics devices the trainer can open (from its adapter listing), each
// merged with what nvidia-smi reports, given a stable local identifier, marked COLMAP-compatible
// or not, and one recommended. Kept in one process-wide cache entry for 600 s.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/acceleration.h"
#include "engines/gpu/probe.h"
#include "engines/paths.h"

namespace tz::engines {

enum class BrushDeviceKind { DiscreteGpu, IntegratedGpu };
std::string_view to_json_string(BrushDeviceKind k);  // "discreteGpu" / "integratedGpu"
Result<BrushDeviceKind> brush_device_kind_from_json(const json::Value& v);

enum class SelectionConfidence { PciIdentity, UniqueModel, Ordered };
std::string_view to_json_string(SelectionConfidence c);  // "pciIdentity", "uniqueModel", "ordered"
Result<SelectionConfidence> selection_confidence_from_json(const json::Value& v);

struct AdapterRecord {
  std::string name;
  std::optional<std::string> devicePciBusId;
  std::optional<std::string> driver;
  uint64_t adapterIndex = 0;
  uint32_t vendor = 0;
  uint32_t device = 0;
  BrushDeviceKind kind = BrushDeviceKind::DiscreteGpu;
  bool operator==(const AdapterRecord&) const = default;
};

struct GpuSelection;

struct GpuDeviceOption {
  std::string localDeviceId;
  std::string name;
  std::string vendor;
  BrushDeviceKind deviceKind = BrushDeviceKind::DiscreteGpu;
  uint64_t adapterIndex = 0;
  std::optional<uint64_t> totalMemoryMb;
  std::optional<std::string> driver;
  bool colmapCompatible = false;
  std::optional<uint32_t> colmapGpuIndex;
  bool recommended = false;
  SelectionConfidence selectionConfidence = SelectionConfidence::UniqueModel;
  bool duplicateModel = false;
  std::optional<std::string> computeCapability;  // not written to JSON

  json::Value to_json() const;  // all twelve keys
  // The saved form of choosing this entry, and the trainer's device string ("DiscreteGpu(0)").
  GpuSelection selection() const;
  std::string cubecl_device() const;
  bool operator==(const GpuDeviceOption&) const = default;
};

struct GpuInventory {
  std::vector<GpuDeviceOption> devices;
  std::optional<std::string> recommendedDeviceId;
  json::Value to_json() const;
  bool operator==(const GpuInventory&) const = default;
};

// The trainer, GPU index and environment the adapter listing is taken with.
inline constexpr std::string_view kAdapterProbeDevice = "DiscreteGpu(4294967295)";
inline constexpr std::string_view kAdapterProbeRustLog =
    "brush_cli=info,brush_process=info,cubecl_wgpu=info,burn_wgpu=info";
inline constexpr std::chrono::seconds kAdapterProbeLimit{8};

// Everything the inventory runs, in order: the trainer listing, the NVIDIA queries, then the
// COLMAP acceleration check (probe now).
Result<GpuInventory> inventory(const EnginePaths& paths, bool refresh);
Result<std::vector<AdapterRecord>> probe_brush_adapters(const std::filesystem::path& brush);
std::vector<AdapterRecord> parse_adapter_records(std::string_view text);
std::optional<std::string> quoted(std::string_view text, std::string_view marker);
std::optional<std::string> scalar(std::string_view text, std::string_view marker);
std::string normalize_name(std::string_view name);
std::string normalize_bus_id(std::string_view bus_id);
bool version_at_least(std::string_view actual, std::string_view minimum);
std::string_view vendor_name(uint32_t vendor_id);
// The merge. A device counts as COLMAP-compatible only when COLMAP's own check found a CUDA
// build that may use the GPU (status backend gpu) and the device meets both minimums.
GpuInventory build_inventory(std::vector<AdapterRecord> adapters,
                             std::vector<GpuDeviceInfo> devices,
                             std::vector<LocalGpuIdentity> identities,
                             const ColmapAccelerationStatus& status);

}  // namespace tz::engines
