/*
 * Lists the graphics devices for agents and settles which one a generation uses. The public view
 * may come from a cached inventory, while a selection is resolved against a fresh one, so that a
 * device since removed is not chosen. When no choice can be settled, the answer is an error that
 * carries the question and the device list for the user. The stored settings are read, and perhaps
 * rewritten, only when several devices are present and neither the request nor the saved task
 * names one.
 */
#include "app/mcp/agent/gpu.h"

#include "engines/gpu/inventory.h"
#include "project/settings/gpu_preference.h"
#include "project/settings/settings.h"

namespace tz::app::mcp {

namespace {

using json::Value;

// The status view may take a recent cached inventory; starting or resuming a task asks anew.
ServiceResult<engines::GpuInventory> inventory(const McpTools& tools, bool refresh) {
  auto inv = engines::inventory(tools.engines(), refresh);
  if (!inv) return std::unexpected(ServiceError::from_error(std::move(inv).error()));
  return std::move(*inv);
}

// An unknown memory size is set to an empty value, so the key is present for each device. The
// colmap field tells an agent whether that step can use CUDA on this device or falls to the CPU.
Value device_entry(const engines::GpuDeviceOption& d) {
  Value v = Value::object();
  v.set("colmap", d.colmapCompatible ? "cuda" : "cpu");
  v.set("device_id", d.localDeviceId);
  v.set("device_kind", Value(engines::to_json_string(d.deviceKind)));
  v.set("memory_mb", d.totalMemoryMb ? Value(*d.totalMemoryMb) : Value());
  v.set("name", d.name);
  v.set("recommended", d.recommended);
  v.set("same_model_order_only", d.duplicateModel);
  v.set("vendor", d.vendor);
  return v;
}

Value public_view(const engines::GpuInventory& inv) {
  Value devices = Value::array();
  for (const auto& d : inv.devices) devices.push_back(device_entry(d));
  Value v = Value::object();
  v.set("devices", std::move(devices));
  v.set("recommended_device_id",
        inv.recommendedDeviceId ? Value(*inv.recommendedDeviceId) : Value());
  return v;
}

// Under the settings lock, from the read to the end of the write (made only when something
// changed), the desktop's rule (project/settings/gpu_preference.h).
ServiceResult<project::HardwareSettings> reconcile_hardware(const engines::GpuInventory& inv) {
  auto lock = project::lock_settings();
  if (!lock) return std::unexpected(ServiceError::from_error(std::move(lock).error()));
  auto settings = project::load_settings();
  if (!settings) return std::unexpected(ServiceError::from_error(std::move(settings).error()));
  // The check may alter the settings in memory, and a failed save fails the whole call, so no
  // selection rests on a preference that was not stored.
  if (project::reconcile_gpu_preference(settings->hardware, inv))
    if (auto written = project::save_settings_unlocked(*settings); !written)
      return std::unexpected(ServiceError::from_error(std::move(written).error()));
  return settings->hardware;
}

}  // namespace

ServiceResult<Value> gpu_inventory_public(const McpTools& tools) {
  auto inv = inventory(tools, false);
  if (!inv) return std::unexpected(inv.error());
  return public_view(*inv);
}

// If the device list cannot be read, that error is returned in place of the question, since a
// question without options could not be answered.
ServiceError gpu_confirmation_required(const McpTools& tools) {
  auto options = gpu_inventory_public(tools);
  if (!options) return options.error();
  ServiceError error("CONFIRMATION_REQUIRED",
                     "Ask the user to choose a concrete GPU before starting generation.");
  Value title = Value::object();
  title.set("en", "Choose a GPU for generation");
  title.set("zh-CN", "选择生成使用的显卡");
  Value question = Value::object();
  question.set("key", "gpu_selection");
  question.set("options", std::move(*options));
  question.set("title", std::move(title));
  Value details = Value::object();
  details.set("question", std::move(question));
  error.details = std::move(details);
  return error;
}

// The order is the request, the saved selection, a single device, then the stored preference. A
// requested device that is gone is an error, while a saved one that is gone leads to the question;
// neither falls through to another device.
ServiceResult<engines::GpuSelection> resolve_gpu_selection(
    const McpTools& tools, const std::optional<engines::GpuSelection>& requested,
    const std::optional<engines::GpuSelection>& saved) {
  auto inv = inventory(tools, true);
  if (!inv) return std::unexpected(inv.error());
  // Has to come first: the steps below would otherwise ask the user to choose from an empty list.
  if (inv->devices.empty())
    return service_fail("GPU_UNAVAILABLE",
                        "No Brush-compatible hardware graphics device is available");
  if (requested) {
    // Answers the selection of the device as listed now, not the caller's copy.
    if (const auto* d = engines::find_by_selection(*inv, *requested)) return d->selection();
    return service_fail("GPU_SELECTION_UNAVAILABLE", "The selected GPU is no longer available");
  }
  if (saved) {
    if (const auto* d = engines::find_by_selection(*inv, *saved)) return d->selection();
    return std::unexpected(gpu_confirmation_required(tools));
  }
  // With one device there is nothing to ask, so the settings are neither read nor changed, even if
  // they say to ask.
  if (inv->devices.size() == 1) return inv->devices.front().selection();

  // Several devices: the stored preference brought in line with what is listed now.
  auto reconciled = reconcile_hardware(*inv);
  if (!reconciled) return std::unexpected(reconciled.error());
  const project::HardwareSettings& hw = *reconciled;
  // The wish to be asked outweighs a stored default, which is used only when that flag is off.
  if (hw.ask_on_multiple_gpus || !hw.default_gpu)
    return std::unexpected(gpu_confirmation_required(tools));
  if (const auto* d = engines::find_by_selection(*inv, *hw.default_gpu)) return d->selection();
  return std::unexpected(gpu_confirmation_required(tools));
}

}  // namespace tz::app::mcp
