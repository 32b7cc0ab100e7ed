#include "project/settings/mcp_settings.h"

#include <fmt/format.h>

#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::project {

namespace {
// Input roots are stored as their texts. Every port from 0 to 65535 and every root reads:
// configuring the server refuses port 0 and makes each root canonical and absolute, and one
// stored value it would refuse never makes the rest of the settings unreadable. A root holding
// a NUL does not read (the system would see a shorter path).
json::Value write_roots(const std::vector<std::filesystem::path>& roots) {
  json::Value out = json::Value::array();
  for (const auto& r : roots) out.push_back(r.string());
  return out;
}
Result<std::vector<std::filesystem::path>> read_roots(const json::Value& v) {
  if (!v.is_array())
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected a sequence", json::unexpected(v)), v.pos));
  std::vector<std::filesystem::path> roots;
  roots.reserve(v.items().size());
  for (const json::Value& item : v.items()) {
    TZ_TRY(root, json::read_path(item));
    roots.push_back(std::move(root));
  }
  return roots;
}
}  // namespace

constexpr auto kMcpSettings =
    json::record<McpSettings>("McpSettings", json::skip_unknown | json::array_form,
                              json::field("enabled", &McpSettings::enabled, json::defaulted),
                              json::field("port", &McpSettings::port, json::defaulted),
                              json::field("inputRoots", &McpSettings::input_roots, json::defaulted,
                                          json::codec(&write_roots, &read_roots)));
TZ_JSON_RECORD_WRITER(McpSettings, kMcpSettings)

// Read by hand around its description: an array form with more values than the three fields
// says so, where the shared reader only says "trailing characters", which names no fault a user
// editing settings.json could find.
Result<McpSettings> McpSettings::from_json(const json::Value& v) {
  constexpr size_t kFields = 3;
  if (v.is_array() && v.items().size() > kFields)
    return std::unexpected(json::error_at(
        fmt::format("invalid length {}, expected struct McpSettings with at most {} elements "
                    "(enabled, port, inputRoots)",
                    v.items().size(), kFields),
        v.items()[kFields].pos));
  return kMcpSettings.read(v);
}

}  // namespace tz::project
