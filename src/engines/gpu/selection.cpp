/*
 * Maps a GPU choice to and from JSON and finds it again by linear scans of an inventory. The
 * lookups return pointers into the caller's inv.devices, so a result must not be used after that
 * list is changed or destroyed.
 */
#include "engines/gpu/selection.h"

#include <fmt/format.h>

#include "core/records/record.h"
namespace tz::engines {

constexpr auto kGpuSelection = json::record<GpuSelection>(
    "GpuSelection", json::array_form, json::field("localDeviceId", &GpuSelection::localDeviceId),
    json::field("deviceKind", &GpuSelection::deviceKind, json::required,
                json::text_codec(&to_json_string, &brush_device_kind_from_json)),
    json::field("selectionConfidence", &GpuSelection::selectionConfidence, json::required,
                json::text_codec(&to_json_string, &selection_confidence_from_json)));
TZ_JSON_RECORD(GpuSelection, kGpuSelection)

const GpuDeviceOption* find_by_selection(const GpuInventory& inv, const GpuSelection& s) {
  for (const auto& d : inv.devices)
    if (d.localDeviceId == s.localDeviceId && d.deviceKind == s.deviceKind) return &d;
  // A device whose id matches but whose kind has changed also ends here, as null.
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
    // For ids a and b with b recommended, the list reads "a (X), b (Y) [recommended]"; without a
    // recommendation no entry is marked.
    if (inv.recommendedDeviceId && d.localDeviceId == *inv.recommendedDeviceId)
      items += " [recommended]";
  }
  return "CONFIRMATION_REQUIRED: multiple GPUs are available; pass --gpu <device-id>. Options: " +
         items;
}

}  // namespace tz::engines
