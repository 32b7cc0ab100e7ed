#pragma once
// The fixed catalogue of the MCP tools that the desktop program offers to local agents: names,
// descriptions, read-only flags, input schemas, output schemas and annotations. Every call builds
// fresh values; nothing is cached, so every listing reflects the tables in catalogue.cpp.
#include <string_view>
#include <vector>

#include "core/records/json.h"

namespace tz::app::mcp {

// The fourteen tool names in catalogue order.
const std::vector<std::string_view>& tool_names();

// The MCP tool records in catalogue order: {"name", "description", "inputSchema",
// "outputSchema", "annotations"}.
std::vector<json::Value> definitions();

// The output schema of a tool: {"type": "object", "anyOf": [data schema, error alternative]}; a
// name outside the catalogue gets {"type": "object"} as its data schema.
json::Value output_schema(std::string_view tool_name);

// The schema of the multi-input "inputs" argument of the two generation tools.
json::Value materials_schema();

// Adds the "inputs" alternative to a generation tool's input schema: "inputs" beside
// "input_path", exactly one of the two required, and per-input answers.
void extend_with_materials(json::Value& input_schema);

// Most items an "inputs" list may hold; the schema states it and the reader keeps it.
inline constexpr size_t kMaxMaterials = 64;
// The bounds of an "images" source's list of paths.
inline constexpr size_t kMinListedImages = 2;
inline constexpr size_t kMaxListedImages = 100000;

}  // namespace tz::app::mcp
