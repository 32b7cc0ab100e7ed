/*
 * Loads, changes and saves the application settings, one JSON file under the application data
 * root. Functions ending in _from, _to or _at take the path, and the others look it up and forward
 * to them. A change runs as lock, load, edit, save, with the guard held throughout, so that two
 * updates do not lose each other's edits. Loading gives defaults when there is no file and sets a
 * damaged file aside first.
 */
#include "project/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/atomic_write.h"
#include "core/fs.h"
#include "core/record_codecs.h"
#include "project/roots.h"
#include "project/set_aside.h"

namespace tz::project {

namespace {
// Shared by every guard taken in this file, whatever the settings path.
std::mutex SETTINGS_LOCK;

// 16 MiB, or 16,777,216 bytes, passed to the read as its limit.
constexpr uint64_t kMaxSettingsBytes = 16u << 20;
}  // namespace

constexpr auto kHardwareSettings = json::record<HardwareSettings>(
    "HardwareSettings", json::array_form,
    json::field("defaultGpu", &HardwareSettings::default_gpu, json::omitted),
    json::field("askOnMultipleGpus", &HardwareSettings::ask_on_multiple_gpus, json::defaulted));
TZ_JSON_RECORD(HardwareSettings, kHardwareSettings)

Result<AppSettings> AppSettings::defaults() {
  // Defaults need a projects folder, so this fails when no documents folder can be found. The
  // other members keep their initial values.
  TZ_TRY(root, default_projects_root());
  AppSettings s;
  s.projects_root = std::move(root);
  return s;
}

// "mcp", "plannerEnabled" and "hardware" may be missing and then take defaults, so files without
// those sections still load.
constexpr auto kAppSettings = json::record<AppSettings>(
    "AppSettings", json::array_form, json::field("mcp", &AppSettings::mcp, json::defaulted),
    json::field("schemaVersion", &AppSettings::schema_version),
    json::field("projectsRoot", &AppSettings::projects_root, json::required, json::path_codec),
    json::field("plannerEnabled", &AppSettings::planner_enabled, json::defaulted),
    json::field("hardware", &AppSettings::hardware, json::defaulted));
TZ_JSON_RECORD(AppSettings, kAppSettings)

Result<AppSettings> AppSettings::parse(std::string_view text) {
  return json::from_text<AppSettings>(text);
}

Result<std::filesystem::path> settings_path() {
  TZ_TRY(root, app_data_root());
  return root / "settings.json";
}

// Loading can change the disk: a file that does not parse is renamed. A caller that means to save
// afterwards should hold the lock from before the load.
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
    // If the damaged file cannot be moved, the error is returned instead of defaults, since a
    // later save would otherwise overwrite the content.
    TZ_CHECK(set_aside_damaged(path, "settings file", parsed.error().display()));
    return AppSettings::defaults();
  }
  AppSettings s = std::move(*parsed);
  if (auto legacy = legacy_default_projects_root()) {
    std::error_code ec;
    if (s.projects_root == *legacy && std::filesystem::exists(*legacy, ec)) {
      TZ_TRY(def, default_projects_root());
      // Changes the returned settings only; the file keeps the old folder until the next save.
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

// The folder is made first, because the file may never have been written. The target is resolved
// as in loading, so both reach the same file.
Status save_settings_to(const std::filesystem::path& path, const AppSettings& settings) {
  TZ_CHECK(fs::make_dirs(path.parent_path()));
  TZ_TRY(target, shared_file_target(path));
  return fs::atomic_write_json(target, settings.to_json());
}

// Takes no lock, so the caller should already hold the guard from lock_settings.
Status save_settings_unlocked(const AppSettings& settings) {
  TZ_TRY(path, settings_path());
  return save_settings_to(path, settings);
}

Result<AppSettings> update_settings_at(const std::filesystem::path& path,
                                       const std::function<Status(AppSettings&)>& change) {
  TZ_TRY(guard, lock_settings_at(path));
  TZ_TRY(s, load_settings_from(path));
  // An error from `change` returns before the save, leaving the file as it was. The guard is a
  // local, so it is released on this path too.
  TZ_CHECK(change(s));
  TZ_CHECK(save_settings_to(path, s));
  return s;
}

Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& change) {
  TZ_TRY(path, settings_path());
  return update_settings_at(path, change);
}

}  // namespace tz::project
