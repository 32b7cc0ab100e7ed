#include "project/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/atomic_write.h"
#include "core/fs.h"
#include "project/record_fields.h"
#include "project/roots.h"
#include "project/set_aside.h"

namespace tz::project {

namespace {
std::mutex SETTINGS_LOCK;

constexpr uint64_t kMaxSettingsBytes = 16u << 20;

Result<HardwareSettings> hardware_from(const json::Value* v) {
  if (!v) return HardwareSettings{};
  return HardwareSettings::from_json(*v);
}
}  // namespace

json::Value HardwareSettings::to_json() const {
  json::Value v = json::Value::object();
  if (default_gpu) v.set("defaultGpu", default_gpu->to_json());
  v.set("askOnMultipleGpus", ask_on_multiple_gpus);
  return v;
}

Result<HardwareSettings> HardwareSettings::from_json(const json::Value& v) {
  HardwareSettings h;
  const json::Value* gpu = nullptr;
  const json::Value* ask = nullptr;
  if (v.is_object()) {
    gpu = v.find("defaultGpu");
    ask = v.find("askOnMultipleGpus");
  } else if (v.is_array()) {
    if (v.items().size() > 2)
      return std::unexpected(json::error_at(
          fmt::format("invalid length {}, expected struct HardwareSettings with 2 elements",
                      v.items().size()),
          v.pos));
    if (v.items().size() > 0) gpu = &v.items()[0];
    if (v.items().size() > 1) ask = &v.items()[1];
  } else {
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected struct HardwareSettings", json::unexpected(v)),
        v.pos));
  }
  if (gpu && !gpu->is_null()) {
    TZ_TRY(g, GpuSelection::from_json(*gpu));
    h.default_gpu = std::move(g);
  }
  if (ask) {
    TZ_TRY(a, json::decode<bool>(*ask));
    h.ask_on_multiple_gpus = a;
  }
  return h;
}

Result<AppSettings> AppSettings::defaults() {
  TZ_TRY(root, default_projects_root());
  AppSettings s;
  s.projects_root = std::move(root);
  return s;
}

json::Value AppSettings::to_json() const {
  json::Value v = json::Value::object();
  v.set("mcp", mcp.to_json());
  v.set("schemaVersion", schema_version);
  v.set("projectsRoot", path_json(projects_root));
  v.set("plannerEnabled", planner_enabled);
  v.set("hardware", hardware.to_json());
  return v;
}

Result<AppSettings> AppSettings::from_json(const json::Value& v) {
  const json::Value* mcp = nullptr;
  const json::Value* version = nullptr;
  const json::Value* root = nullptr;
  const json::Value* planner = nullptr;
  const json::Value* hardware = nullptr;
  if (v.is_object()) {
    mcp = v.find("mcp");
    version = v.find("schemaVersion");
    root = v.find("projectsRoot");
    planner = v.find("plannerEnabled");
    hardware = v.find("hardware");
  } else if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() < 3 || items.size() > 5)
      return std::unexpected(json::error_at(
          fmt::format("invalid length {}, expected struct AppSettings with 5 elements",
                      items.size()),
          v.pos));
    mcp = &items[0];
    version = &items[1];
    root = &items[2];
    if (items.size() > 3) planner = &items[3];
    if (items.size() > 4) hardware = &items[4];
  } else {
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected struct AppSettings", json::unexpected(v)), v.pos));
  }
  AppSettings s;
  if (mcp) {
    TZ_TRY(m, McpSettings::from_json(*mcp));
    s.mcp = std::move(m);
  }
  if (!version) return std::unexpected(json::error_at("missing field `schemaVersion`", v.pos));
  TZ_TRY(ver, json::decode<uint32_t>(*version));
  if (!root) return std::unexpected(json::error_at("missing field `projectsRoot`", v.pos));
  TZ_TRY(r, decode_path(*root));
  if (planner) {
    TZ_TRY(p, json::decode<bool>(*planner));
    s.planner_enabled = p;
  }
  TZ_TRY(h, hardware_from(hardware));
  s.schema_version = ver;
  s.projects_root = std::move(r);
  s.hardware = std::move(h);
  return s;
}

Result<AppSettings> AppSettings::parse(std::string_view text) {
  return json::from_text<AppSettings>(text);
}

Result<std::filesystem::path> settings_path() {
  TZ_TRY(root, app_data_root());
  return root / "settings.json";
}

Result<AppSettings> load_settings_from(const std::filesystem::path& file) {
  TZ_TRY(path, shared_file_target(file));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means defaults; any other failure keeps the file from being replaced.
    if (errno == ENOENT) return AppSettings::defaults();
    return fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode)) return AppSettings::defaults();
  TZ_TRY(text, fs::read_file(path, kMaxSettingsBytes));
  auto parsed = AppSettings::parse(text);
  if (!parsed) {
    TZ_CHECK(set_aside_damaged(path, "settings file", parsed.error().display()));
    return AppSettings::defaults();
  }
  AppSettings s = std::move(*parsed);
  if (auto legacy = legacy_default_projects_root()) {
    std::error_code ec;
    if (s.projects_root == *legacy && std::filesystem::exists(*legacy, ec)) {
      TZ_TRY(def, default_projects_root());
      s.projects_root = std::move(def);
    }
  }
  return s;
}

Result<AppSettings> load_settings() {
  TZ_TRY(path, settings_path());
  return load_settings_from(path);
}

Result<SharedFileGuard> lock_settings_at(const std::filesystem::path& path) {
  return SharedFileGuard::acquire(SETTINGS_LOCK, path);
}

Result<SharedFileGuard> lock_settings() {
  TZ_TRY(path, settings_path());
  return lock_settings_at(path);
}

Status save_settings_to(const std::filesystem::path& path, const AppSettings& settings) {
  TZ_CHECK(fs::make_dirs(path.parent_path()));
  TZ_TRY(target, shared_file_target(path));
  return fs::atomic_write_json(target, settings.to_json());
}

Status save_settings_unlocked(const AppSettings& settings) {
  TZ_TRY(path, settings_path());
  return save_settings_to(path, settings);
}

Result<AppSettings> update_settings_at(const std::filesystem::path& path,
                                       const std::function<Status(AppSettings&)>& change) {
  TZ_TRY(guard, lock_settings_at(path));
  TZ_TRY(s, load_settings_from(path));
  TZ_CHECK(change(s));
  TZ_CHECK(save_settings_to(path, s));
  return s;
}

Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& change) {
  TZ_TRY(path, settings_path());
  return update_settings_at(path, change);
}

}  // namespace tz::project
