#include "project/mcp_settings.h"

#include <fmt/format.h>

namespace tz::project {

json::Value McpSettings::to_json() const {
  json::Value v = json::Value::object();
  v.set("enabled", enabled);
  v.set("port", port);
  json::Value roots = json::Value::array();
  for (const auto& r : input_roots) roots.push_back(r.string());
  v.set("inputRoots", std::move(roots));
  return v;
}

Result<McpSettings> McpSettings::from_json(const json::Value& v) {
  json::RecordReader r(v, "McpSettings", {"enabled", "port", "inputRoots"}, false);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  McpSettings s;
  TZ_TRY(enabled, r.or_default<bool>("enabled", false, false));
  TZ_TRY(port, r.or_default<uint16_t>("port", kDefaultPort, false));
  if (port == 0)
    return std::unexpected(json::error_at(
        "invalid value: integer `0`, expected a port from 1 to 65535", r.get("port")->pos));
  TZ_TRY(roots, r.or_default<std::vector<std::string>>("inputRoots", {}, false));
  s.enabled = enabled;
  s.port = port;
  for (auto& root : roots) {
    std::filesystem::path p(root);
    if (!p.is_absolute())
      return std::unexpected(json::error_at(
          fmt::format("invalid value: `{}`, expected an absolute input root", root), v.pos));
    s.input_roots.push_back(std::move(p));
  }
  return s;
}

}  // namespace tz::project
