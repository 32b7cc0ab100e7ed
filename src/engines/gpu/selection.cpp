#include "engines/gpu/selection.h"

#include <fmt/format.h>

namespace tz::engines {

json::Value GpuSelection::to_json() const {
  json::Value v = json::Value::object();
  v.set("localDeviceId", localDeviceId);
  v.set("deviceKind", to_json_string(deviceKind));
  v.set("selectionConfidence", to_json_string(selectionConfidence));
  return v;
}

Result<GpuSelection> GpuSelection::from_json(const json::Value& v) {
  json::RecordReader r(v, "GpuSelection", {"localDeviceId", "deviceKind", "selectionConfidence"},
                       true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  TZ_TRY(id, r.req<std::string>("localDeviceId"));
  const json::Value* kind_v = r.get("deviceKind");
  if (!kind_v) return std::unexpected(r.missing("deviceKind"));
  TZ_TRY(kind, brush_device_kind_from_json(*kind_v));
  const json::Value* conf_v = r.get("selectionConfidence");
  if (!conf_v) return std::unexpected(r.missing("selectionConfidence"));
  TZ_TRY(conf, selection_confidence_from_json(*conf_v));
  return GpuSelection{std::move(id), kind, conf};
}

const GpuDeviceOption* find_by_selection(const GpuInventory& inv, const GpuSelection& s) {
  for (const auto& d : inv.devices)
    if (d.localDeviceId == s.localDeviceId && d.deviceKind == s.deviceKind) return &d;
  return nullptr;
}

const GpuDeviceOption* find_by_device_id(const GpuInventory& inv, std::string_view id) {
  for (const auto& d : inv.devices)
    if (d.localDeviceId == id) return &d;
  return nullptr;
}

std::string confirmation_required_message(const GpuInventory& inv) {
  std::string items;
  for (const auto& d : inv.devices) {
    if (!items.empty()) items += ", ";
    items += fmt::format("{} ({})", d.localDeviceId, d.name);
    if (inv.recommendedDeviceId && d.localDeviceId == *inv.recommendedDeviceId)
      items += " [recommended]";
  }
  return "CONFIRMATION_REQUIRED: multiple GPUs are available; pass --gpu <device-id>. Options: " +
         items;
}

}  // namespace tz::engines
