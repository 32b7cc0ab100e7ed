/*
 * Describes how the MCP server settings are stored as JSON: a field table names the keys, and the
 * port and the input roots go through their own codecs, which check values on reading.
 */
#include "project/mcp_settings.h"

#include <fmt/format.h>

#include "core/record.h"
namespace tz::project {

namespace {
// Port 0 would ask the system for any free port; the server needs the one the user chose.
json::Value write_port(const uint16_t& port) {
  return json::Value(port);
}
// The type already bounds the port from above, so only 0 needs a test; the error carries the
// position of the value in the text.
Result<uint16_t> read_port(const json::Value& v) {
  TZ_TRY(port, json::decode<uint16_t>(v));
  if (port == 0)
    return std::unexpected(
        json::error_at("invalid value: integer `0`, expected a port from 1 to 65535", v.pos));
  return port;
}

// Input roots are absolute folders, written as their texts.
json::Value write_roots(const std::vector<std::filesystem::path>& roots) {
  json::Value out = json::Value::array();
  for (const auto& r : roots) out.push_back(r.string());
  return out;
}
Result<std::vector<std::filesystem::path>> read_roots(const json::Value& v) {
  TZ_TRY(texts, json::decode<std::vector<std::string>>(v));
  std::vector<std::filesystem::path> roots;
  roots.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::filesystem::path p(texts[i]);
    // One relative root rejects the whole list: ["/data", "clips"] fails at "clips". The texts
    // keep the order of the JSON items, so index i also finds the position to report.
    if (!p.is_absolute())
      return std::unexpected(json::error_at(
          fmt::format("invalid value: `{}`, expected an absolute input root", texts[i]),
          v.items()[i].pos));
    roots.push_back(std::move(p));
  }
  return roots;
}
}  // namespace

// A settings object may lack any of these keys, and unknown keys are skipped.
constexpr auto kMcpSettings = json::record<McpSettings>(
    "McpSettings", json::skip_unknown,
    json::field("enabled", &McpSettings::enabled, json::defaulted),
    json::field("port", &McpSettings::port, json::defaulted, json::codec(&write_port, &read_port)),
    json::field("inputRoots", &McpSettings::input_roots, json::defaulted,
                json::codec(&write_roots, &read_roots)));
TZ_JSON_RECORD(McpSettings, kMcpSettings)

}  // namespace tz::project
