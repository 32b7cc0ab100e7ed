#pragma once
// The "mcp" block of settings.json: whether the local MCP server runs, its port and the folders
// agents may read inputs from. The MCP server module extends the checks of these values.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::project {

struct McpSettings {
  static constexpr uint16_t kDefaultPort = 39877;
  bool enabled = false;
  uint16_t port = kDefaultPort;                    // 0 reads; configuring refuses it
  std::vector<std::filesystem::path> input_roots;  // canonical once configured

  json::Value to_json() const;
  static Result<McpSettings> from_json(const json::Value& v);
  bool operator==(const McpSettings&) const = default;
};

}  // namespace tz::project
