/*
 * Lists the graphics devices the trainer can open and joins them with the NVIDIA device data.
 * inventory() runs the trainer, parses the adapter listing from its output, collects the NVIDIA
 * devices and identities, checks COLMAP and gives everything to build_inventory. The merge pairs
 * records by PCI bus first and by model name and order second, then computes each device's
 * identifier and picks the recommended one. The result is stored in a process-wide entry whose
 * mutex is held for the whole refresh.
 */
#include "engines/gpu/inventory.h"

#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "core/threads/pool.h"
#include "engines/colmap/check.h"
#include "engines/diagnostics.h"
#include "engines/gpu/selection.h"
#include "engines/health.h"

namespace tz::engines {

std::string_view to_json_string(BrushDeviceKind k) {
  return k == BrushDeviceKind::IntegratedGpu ? "integratedGpu" : "discreteGpu";
}
// The list position becomes the enum value, so it must follow the declaration order, discrete
// first.
Result<BrushDeviceKind> brush_device_kind_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"discreteGpu", "integratedGpu"}));
  return static_cast<BrushDeviceKind>(i);
}

std::string_view to_json_string(SelectionConfidence c) {
  switch (c) {
    case SelectionConfidence::PciIdentity:
      return "pciIdentity";
    case SelectionConfidence::UniqueModel:
      return "uniqueModel";
    case SelectionConfidence::Ordered:
      return "ordered";
  }
  // Reached only by a value outside the enumerators, which is written as the default confidence.
  return "uniqueModel";
}
// As above, the names must stay in the declaration order of SelectionConfidence.
Result<SelectionConfidence> selection_confidence_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"pciIdentity", "uniqueModel", "ordered"}));
  return static_cast<SelectionConfidence>(i);
}

json::Value GpuDeviceOption::to_json() const {
  json::Value v = json::Value::object();
  v.set("localDeviceId", localDeviceId);
  v.set("name", name);
  v.set("vendor", vendor);
  v.set("deviceKind", to_json_string(deviceKind));
  v.set("adapterIndex", adapterIndex);
  v.set("totalMemoryMb", totalMemoryMb ? json::Value(*totalMemoryMb) : json::Value());
  v.set("driver", driver ? json::Value(*driver) : json::Value());
  v.set("colmapCompatible", colmapCompatible);
  v.set("colmapGpuIndex", colmapGpuIndex ? json::Value(*colmapGpuIndex) : json::Value());
  v.set("recommended", recommended);
  v.set("selectionConfidence", to_json_string(selectionConfidence));
  v.set("duplicateModel", duplicateModel);
  return v;
}

GpuSelection GpuDeviceOption::selection() const {
  return GpuSelection{localDeviceId, deviceKind, selectionConfidence};
}

// The index counts within one kind, so "DiscreteGpu(0)" and "IntegratedGpu(0)" can both exist and
// name different devices.
std::string GpuDeviceOption::cubecl_device() const {
  return fmt::format("{}({})",
                     deviceKind == BrushDeviceKind::IntegratedGpu ? "IntegratedGpu" : "DiscreteGpu",
                     adapterIndex);
}

json::Value GpuInventory::to_json() const {
  json::Value v = json::Value::object();
  json::Value arr = json::Value::array();
  for (const auto& d : devices) arr.push_back(d.to_json());
  v.set("devices", std::move(arr));
  v.set("recommendedDeviceId",
        recommendedDeviceId ? json::Value(*recommendedDeviceId) : json::Value());
  return v;
}

// ---- Listing grammar ---------------------------------------------------------------------

std::optional<std::string> quoted(std::string_view text, std::string_view marker) {
  // The marker includes the opening quote, and the value runs to the next quote: marker `name: "`
  // on `name: "A", vendor: 5` gives `A`. A missing marker or closing quote gives nullopt.
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + marker.size();
  size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> scalar(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // Without a comma, find returns npos and substr keeps the whole rest, so the last field of a
  // block is read too.
  rest = rest.substr(0, rest.find(','));
  return std::string(utf8::trim(rest));
}

namespace {

// An absent or unreadable number becomes 0, which vendor_name later maps to "Other".
uint32_t decimal_u32(const std::optional<std::string>& s) {
  return s ? parse_plain_unsigned<uint32_t>(*s).value_or(0) : 0;
}

// "8.6" gives {8, 6}. A part that is not a plain number counts as 0, and an empty string still
// gives one part.
std::vector<uint64_t> version_parts(std::string_view s) {
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    out.push_back(parse_plain_unsigned<uint64_t>(part).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::vector<AdapterRecord> parse_adapter_records(std::string_view text) {
  std::vector<AdapterRecord> out;
  // Blocks before the "adapters [" marker are ignored, and a text without the marker gives an
  // empty list.
  size_t pos = text.find("adapters [");
  if (pos == std::string_view::npos) return out;
  uint64_t discrete = 0;
  uint64_t integrated = 0;
  constexpr std::string_view kOpen = "AdapterInfo {";
  while (true) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t body_start = open + kOpen.size();
    size_t close = text.find('}', body_start);
    if (close == std::string_view::npos) break;
    std::string_view body = text.substr(body_start, close - body_start);
    // The position moves past the block before any `continue`, otherwise a skipped block would be
    // found again without end.
    pos = close + 1;
    auto name = quoted(body, "name: \"");
    if (!name) continue;
    auto type = scalar(body, "device_type: ");
    // Other device types are dropped before the index is assigned, so they do not use up a number.
    if (!type || (*type != "DiscreteGpu" && *type != "IntegratedGpu")) continue;
    AdapterRecord r;
    r.name = std::move(*name);
    r.kind = *type == "DiscreteGpu" ? BrushDeviceKind::DiscreteGpu : BrushDeviceKind::IntegratedGpu;
    r.vendor = decimal_u32(scalar(body, "vendor: "));
    r.device = decimal_u32(scalar(body, "device: "));
    auto bus = quoted(body, "device_pci_bus_id: \"");
    // An empty or all-zero bus id is left unset, which keeps it out of the PCI match and out of
    // the identifier hash.
    if (bus && !bus->empty() && *bus != "0000:00:00.0") r.devicePciBusId = std::move(bus);
    r.driver = quoted(body, "driver: \"");
    // Each kind has its own counter: discrete, integrated, discrete are numbered 0, 0, 1.
    // cubecl_device depends on this numbering.
    r.adapterIndex = r.kind == BrushDeviceKind::DiscreteGpu ? discrete++ : integrated++;
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps ASCII letters and digits only, in lower case, so that spelling differences between two
// sources do not matter: "Model X-1 (TM)" becomes "modelx1tm".
std::string normalize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
      out += c;
    else if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalize_bus_id(std::string_view bus_id) {
  // Sources write the PCI domain with eight or four digits. "00000000:01:00.0" and "0000:01:00.0"
  // both become "01:00.0", while a non-zero domain stays in place.
  std::string_view s = utf8::trim(bus_id);
  while (s.starts_with("00000000:")) s.remove_prefix(9);
  while (s.starts_with("0000:")) s.remove_prefix(5);
  return utf8::ascii_lower(s);
}

// Compares part by part as numbers, so "10.0" is at least "9.5", which a text comparison would
// deny. The shorter version is padded with zeros, which makes "8" equal to "8.0".
bool version_at_least(std::string_view actual, std::string_view minimum) {
  auto a = version_parts(actual);
  auto m = version_parts(minimum);
  const size_t n = std::max(a.size(), m.size());
  a.resize(n, 0);
  m.resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != m[i]) return a[i] > m[i];
  return true;
}

std::string_view vendor_name(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE:
      return "NVIDIA";
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x8086:
      return "Intel";
    case 0x106B:
      return "Apple";
    default:
      return "Other";
  }
}

// ---- Merge -------------------------------------------------------------------------------

GpuInventory build_inventory(std::vector<AdapterRecord> adapters,
                             std::vector<GpuDeviceInfo> devices,
                             std::vector<LocalGpuIdentity> identities,
                             const ColmapAccelerationStatus& status) {
  // Names are counted in a pass of their own, because the first adapter of a model must already
  // know whether another one follows.
  std::map<std::string, size_t> counts;
  for (const auto& a : adapters) ++counts[normalize_name(a.name)];
  std::map<std::string, size_t> ordinals;
  const bool colmap_gpu = status.backend == ColmapBackend::Gpu;

  GpuInventory inv;
  for (const auto& a : adapters) {
    const std::string norm = normalize_name(a.name);
    // k is the number of earlier adapters of this model that were not matched by bus id. It
    // selects the k-th record of the same name in the fallbacks below.
    const size_t k = ordinals[norm];
    const bool duplicated = counts[norm] >= 2;

    const LocalGpuIdentity* identity = nullptr;
    bool pci_match = false;
    if (a.devicePciBusId && !identities.empty()) {
      const std::string bus = normalize_bus_id(*a.devicePciBusId);
      for (const auto& id : identities) {
        if (id.pciBusId && normalize_bus_id(*id.pciBusId) == bus) {
          identity = &id;
          pci_match = true;
          break;
        }
      }
    }
    // Without a bus match, order decides: of two adapters with the same name, the first takes the
    // first identity of that name and the second takes the second.
    if (!pci_match) {
      size_t seen = 0;
      for (const auto& id : identities) {
        if (normalize_name(id.name) != norm) continue;
        if (seen++ == k) {
          identity = &id;
          break;
        }
      }
    }
    // The identity's index leads to its device record. If there is no identity, or no device has
    // that index, the name and order rule is applied to the devices themselves.
    const GpuDeviceInfo* device = nullptr;
    if (identity) {
      for (const auto& d : devices)
        if (d.index == identity->index) {
          device = &d;
          break;
        }
    }
    if (!device) {
      size_t seen = 0;
      for (const auto& d : devices) {
        if (normalize_name(d.name) != norm) continue;
        if (seen++ == k) {
          device = &d;
          break;
        }
      }
    }
    if (!pci_match) ++ordinals[norm];

    GpuDeviceOption o;
    o.name = a.name;
    o.vendor = std::string(vendor_name(a.vendor));
    o.deviceKind = a.kind;
    o.adapterIndex = a.adapterIndex;
    o.duplicateModel = duplicated;
    // A bus match outranks everything, even for duplicated models. Otherwise a repeated name means
    // the pairing rests on order alone.
    o.selectionConfidence = pci_match    ? SelectionConfidence::PciIdentity
                            : duplicated ? SelectionConfidence::Ordered
                                         : SelectionConfidence::UniqueModel;
    if (device) {
      o.totalMemoryMb = device->totalMemoryMb;
      o.driver = device->driverVersion;
      o.computeCapability = device->computeCapability;
      o.colmapGpuIndex = device->index;
      // All three conditions are needed. A device that fails one still keeps its CUDA index, so
      // colmapGpuIndex alone does not mean that COLMAP may use it.
      o.colmapCompatible =
          colmap_gpu &&
          version_at_least(device->driverVersion, status.requirements.minimumDriverVersion) &&
          version_at_least(device->computeCapability, status.requirements.minimumComputeCapability);
    } else {
      // With no NVIDIA record, the driver text from the trainer's listing is the one available;
      // memory and compute capability stay unset.
      o.driver = a.driver;
    }

    // The uuid counts only for a model name that occurs once, since with duplicates the identity
    // may have been paired by order.
    const bool use_uuid = identity && !duplicated && identity->uuid;
    crypto::Sha256 h;
    // Writes the bytes lowest first whatever the machine's byte order, so 0x10DE is hashed as DE
    // 10 00 00.
    auto le32 = [&](uint32_t v) {
      uint8_t b[4];
      for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
      h.update(b, 4);
    };
    // The fields and their order define the identifier that saved selections hold. Changing either
    // gives every device a new id, and resolve_selection_entry then no longer finds the old ones.
    le32(a.vendor);
    le32(a.device);
    h.update(a.name);
    if (a.devicePciBusId) h.update(*a.devicePciBusId);
    if (use_uuid) h.update(*identity->uuid);
    const uint8_t kind_byte = a.kind == BrushDeviceKind::IntegratedGpu ? 1 : 0;
    h.update(&kind_byte, 1);
    // The listing position is hashed only when neither a bus id nor a uuid is there to tell
    // devices apart. Ids made without it do not depend on the listing order.
    if (!a.devicePciBusId && !use_uuid) h.update_u64_le(a.adapterIndex);
    // Keeps 16 hex digits, the first 64 bits of the digest.
    o.localDeviceId = "gpu-" + h.finish_hex().substr(0, 16);
    inv.devices.push_back(std::move(o));
  }

  const GpuDeviceOption* rec = nullptr;
  // The recommendation is tried in three steps: the compatible device COLMAP reported, the first
  // discrete one, then the first of the list. An unset colmapGpuIndex compares unequal to every
  // index, so such entries drop out of the first step.
  if (status.device) {
    for (const auto& o : inv.devices)
      if (o.colmapGpuIndex == status.device->index && o.colmapCompatible) {
        rec = &o;
        break;
      }
  }
  if (!rec)
    for (const auto& o : inv.devices)
      if (o.deviceKind == BrushDeviceKind::DiscreteGpu) {
        rec = &o;
        break;
      }
  if (!rec && !inv.devices.empty()) rec = &inv.devices.front();
  if (rec) {
    inv.recommendedDeviceId = rec->localDeviceId;
    for (auto& o : inv.devices) o.recommended = o.localDeviceId == *inv.recommendedDeviceId;
  }
  return inv;
}

// ---- Probe and cache ---------------------------------------------------------------------

Result<std::vector<AdapterRecord>> probe_brush_adapters(const std::filesystem::path& brush) {
  if (!names_regular_file(brush)) return std::unexpected(Error::engine_not_found(brush.string()));
  std::error_code ec;
  // The error_code overload reports failure without throwing, and /tmp then stands in.
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  process::ProcessManager manager;
  process::ProcessSpec spec;
  spec.program = brush;
  // The random uuid makes the path one that should not exist, so the trainer gets no real input to
  // work on.
  spec.args = {(tmp / ("quintavor-gpu-probe-missing-" + crypto::uuid_v4())).string()};
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAdapterProbeLimit);
  spec.stdin_null = true;
  // The exit status is not looked at afterwards; a run counts as successful when its text holds a
  // usable adapter list.
  auto out = manager.run_with_environment(
      std::move(spec), {{"CUBECL_WGPU_DEFAULT_DEVICE", std::string(kAdapterProbeDevice)},
                        {"RUST_LOG", std::string(kAdapterProbeRustLog)},
                        {"RUST_BACKTRACE", "0"}});
  if (!out) {
    // The deadline is tested first to get its own message; the remaining errors are all turned
    // into I/O errors.
    if (process::is_deadline_exceeded(out.error()))
      return std::unexpected(Error::message("GPU adapter detection timed out"));
    if (const IoError* io = out.error().io_error()) return std::unexpected(Error::io(*io));
    // A trainer that cannot be started is the I/O error with the system's own message.
    if (const auto* start = out.error().start_failed())
      return std::unexpected(Error::io(IoError::custom(start->os_error)));
    return std::unexpected(Error::io(IoError::custom(out.error().display())));
  }
  // The listing may come on either stream, so both are searched as one text, stdout first.
  auto records =
      parse_adapter_records(utf8::lossy(out->stdout_text) + utf8::lossy(out->stderr_text));
  // No adapters is an error here, so inventory() neither builds nor caches an empty result.
  if (records.empty())
    return std::unexpected(
        Error::message("No Brush-compatible hardware graphics device was detected"));
  return records;
}

namespace {

// The tuple holds the time of storing, the trainer path and the inventory; `lock` must be held to
// read or replace it.
struct InventoryCache {
  std::mutex lock;
  std::optional<
      std::tuple<std::chrono::steady_clock::time_point, std::filesystem::path, GpuInventory>>
      entry;
};

InventoryCache& inventory_cache() {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together.
  static InventoryCache cache;
  return cache;
}

}  // namespace

Result<GpuInventory> inventory(const EnginePaths& paths, bool refresh) {
  auto& cache = inventory_cache();
  // Held through the probes as well, so simultaneous callers wait and can then use the entry just
  // stored instead of starting the trainer again.
  std::lock_guard lock(cache.lock);
  const auto now = std::chrono::steady_clock::now();
  if (!refresh && cache.entry) {
    const auto& [at, brush, inv] = *cache.entry;
    // An entry exactly 600 s old still counts, and one made with another trainer path does not.
    if (brush == paths.brush && now - at <= std::chrono::seconds(600)) return inv;
  }
  // A failed listing returns here, before the cache is touched, so an earlier entry stays in
  // place.
  TZ_TRY(adapters, probe_brush_adapters(paths.brush));
  // The two queries are independent and are started together; the get() calls wait for both before
  // the merge.
  auto devices = pool::spawn([] { return diagnostic_gpu_devices(); });
  auto identities = pool::spawn([] { return diagnostic_gpu_identities(); });
  auto device_list = devices.get();
  auto identity_list = identities.get();
  ColmapAccelerationStatus status = check_colmap_acceleration(paths);
  GpuInventory inv = build_inventory(std::move(adapters), std::move(device_list),
                                     std::move(identity_list), status);
  // The clock is read again because the probes take time: the age counts from their end, not from
  // `now`.
  cache.entry.emplace(std::chrono::steady_clock::now(), paths.brush, inv);
  return inv;
}

}  // namespace tz::engines
