#pragma once
// GpuSelection: the saved, portable choice of a trainer device (an inventory entry's local id,
// kind and confidence), and the lookups that find it again in a fresh inventory. A selection is
// never trusted by itself: the entry found in the fresh inventory supplies everything else.
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/gpu/inventory.h"

namespace tz::engines {

struct GpuSelection {
  std::string localDeviceId;
  BrushDeviceKind deviceKind = BrushDeviceKind::DiscreteGpu;
  SelectionConfidence selectionConfidence = SelectionConfidence::UniqueModel;

  json::Value to_json() const;
  static Result<GpuSelection> from_json(const json::Value& v);
  bool operator==(const GpuSelection&) const = default;
};

// The first entry with the selection's id and kind (confidence not compared).
const GpuDeviceOption* find_by_selection(const GpuInventory& inv, const GpuSelection& s);
// The first entry with the id (kind not compared).
const GpuDeviceOption* find_by_device_id(const GpuInventory& inv, std::string_view id);

// "CONFIRMATION_REQUIRED: multiple GPUs are available; pass --gpu <device-id>. Options: ..."
std::string confirmation_required_message(const GpuInventory& inv);

}  // namespace tz::engines
