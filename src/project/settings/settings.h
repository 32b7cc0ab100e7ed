#pragma once
// settings.json in the application-data folder: the projects root, the planner switch, the GPU
// preferences and the local MCP server settings. Only a missing file means defaults: a damaged
// file is set aside before defaults are used, and an unreadable one is an error, so a save
// never overwrites settings it could not read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/records/neighbour_types.h"
#include "project/settings/mcp_settings.h"
#include "project/shared/shared_file.h"

namespace tz::project {

inline constexpr uint32_t kSettingsSchemaVersion = 2;

struct HardwareSettings {
  std::optional<GpuSelection> default_gpu;  // left out when none
  bool ask_on_multiple_gpus = true;

  json::Value to_json() const;
  // Object, or the array [defaultGpu, askOnMultipleGpus] of at most two values.
  static Result<HardwareSettings> from_json(const json::Value& v);
  bool operator==(const HardwareSettings&) const = default;
};

struct AppSettings {
  McpSettings mcp;
  uint32_t schema_version = kSettingsSchemaVersion;
  std::filesystem::path projects_root;
  bool planner_enabled = true;
  HardwareSettings hardware;

  // The default record, with the default projects root.
  static Result<AppSettings> defaults();

  json::Value to_json() const;
  // Object, or the array of the five values in key order (trailing defaults may be left off).
  static Result<AppSettings> from_json(const json::Value& v);
  static Result<AppSettings> parse(std::string_view text);
  bool operator==(const AppSettings&) const = default;
};

Result<std::filesystem::path> settings_path();
// Held by every read-modify-write of the settings, from the load to the end of the save: the
// process-wide SETTINGS_LOCK and the advisory lock that the other program takes too.
Result<SharedFileGuard> lock_settings();
Result<SharedFileGuard> lock_settings_at(const std::filesystem::path& path);

Result<AppSettings> load_settings();
Result<AppSettings> load_settings_from(const std::filesystem::path& path);
// The caller holds lock_settings(). The replaced file keeps its permission bits (the atomic
// write's rule); a settings.json that is a symbolic link is written through only into its own
// folder (shared_file.h).
Status save_settings_unlocked(const AppSettings& settings);
Status save_settings_to(const std::filesystem::path& path, const AppSettings& settings);
// Load, change and save under the settings lock; returns the saved settings.
Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& change);
Result<AppSettings> update_settings_at(const std::filesystem::path& path,
                                       const std::function<Status(AppSettings&)>& change);

}  // namespace tz::project
