#pragma once
// The GPUs as an agent sees them (no adapter index, driver or COLMAP index), and the rule that
// pins every run an agent starts to one concrete GPU: the one the agent names, the one saved
// with the task, the only one, or the user's default; otherwise the agent must ask the user.
#include <optional>

#include "app/mcp/tool_state.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "engines/gpu/selection.h"

namespace tz::app::mcp {

// {"devices": [...], "recommended_device_id"}; the inventory's failure converted.
ServiceResult<json::Value> gpu_inventory_public(const McpTools& tools);

// One listed device's selection, or GPU_UNAVAILABLE, GPU_SELECTION_UNAVAILABLE or
// CONFIRMATION_REQUIRED with the question in its details. With several GPUs the stored hardware
// settings are first brought in line with the listed devices.
ServiceResult<engines::GpuSelection> resolve_gpu_selection(
    const McpTools& tools, const std::optional<engines::GpuSelection>& requested,
    const std::optional<engines::GpuSelection>& saved);

// Always an error: CONFIRMATION_REQUIRED with {"question": {...}}, or the inventory's error.
ServiceError gpu_confirmation_required(const McpTools& tools);

}  // namespace tz::app::mcp
