#include "project/settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/record_codecs.h"
#include "project/settings/projects_root.h"
#include "project/shared/set_aside.h"
#include "project/store/roots.h"

namespace tz::project {

namespace {
std::mutex SETTINGS_LOCK;

constexpr uint64_t kMaxSettingsBytes = 16u << 20;

// The projects root as its text; a root that could not serve (projects_root.h) does not read.
json::Value write_root(const std::filesystem::path& root) {
  return json::write_path(root);
}
Result<std::filesystem::path> read_root(const json::Value& v) {
  TZ_TRY(root, json::read_path(v));
  if (auto refusal = projects_root_refusal(root))
    return std::unexpected(json::error_at(
        fmt::format("invalid value: {}, expected an absolute projects root", *refusal), v.pos));
  return root;
}
}  // namespace

constexpr auto kHardwareSettings = json::record<HardwareSettings>(
    "HardwareSettings", json::array_form,
    json::field("defaultGpu", &HardwareSettings::default_gpu, json::omitted),
    json::field("askOnMultipleGpus", &HardwareSettings::ask_on_multiple_gpus, json::defaulted));
TZ_JSON_RECORD(HardwareSettings, kHardwareSettings)

Result<AppSettings> AppSettings::defaults() {
  TZ_TRY(root, default_projects_root());
  AppSettings s;
  s.projects_root = std::move(root);
  return s;
}

constexpr auto kAppSettings = json::record<AppSettings>(
    "AppSettings", json::array_form, json::field("mcp", &AppSettings::mcp, json::defaulted),
    json::field("schemaVersion", &AppSettings::schema_version),
    json::field("projectsRoot", &AppSettings::projects_root, json::required,
                json::codec(&write_root, &read_root)),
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

namespace {

// The entries that take their default when they alone do not read, in key order (the
// positions of the array form). The schema version has no default to fall back on.
struct Entry {
  std::string_view key;
  Status (*check)(const json::Value&);
};
template <class T>
Status reads_as(const json::Value& v) {
  TZ_TRY(read, json::decode<T>(v));
  (void)read;
  return {};
}
Status reads_as_root(const json::Value& v) {
  TZ_TRY(root, read_root(v));
  (void)root;
  return {};
}
constexpr Entry kEntries[] = {{"mcp", &reads_as<McpSettings>},
                              {"schemaVersion", nullptr},
                              {"projectsRoot", &reads_as_root},
                              {"plannerEnabled", &reads_as<bool>},
                              {"hardware", &reads_as<HardwareSettings>}};

struct Salvaged {
  AppSettings settings;
  std::vector<std::string> replaced;  // the keys that took their defaults
};

// A settings value that does not read as a whole, read again with each entry that does not read
// on its own replaced by its default: one bad entry does not cost the others. None when it still
// does not read (the schema version, the shape, or too many values).
std::optional<Salvaged> salvage(json::Value v) {
  auto defaults = AppSettings::defaults();
  if (!defaults) return std::nullopt;
  const json::Value fresh = defaults->to_json();
  std::vector<std::string> replaced;
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    const Entry& entry = kEntries[i];
    if (!entry.check) continue;
    json::Value* value = nullptr;
    if (v.is_object())
      value = v.find(entry.key);
    else if (v.is_array() && i < v.items().size())
      value = &v.items()[i];
    if (!value || entry.check(*value)) continue;
    *value = *fresh.find(entry.key);
    replaced.emplace_back(entry.key);
  }
  if (replaced.empty()) return std::nullopt;
  auto read = AppSettings::from_json(v);
  if (!read) return std::nullopt;
  return Salvaged{std::move(*read), std::move(replaced)};
}

// A settings.json that is not a regular file (a FIFO, a folder, a device) is never read as
// settings and never replaced.
Error not_a_regular_file(const std::filesystem::path& path) {
  return Error::io(IoError::custom(
      fmt::format("{}: not a regular file; the settings file is left as it is", path.string()),
      EINVAL));
}

}  // namespace

Result<AppSettings> load_settings_from(const std::filesystem::path& file) {
  TZ_TRY(path, shared_file_target(file));
  // Another user's settings, or settings another user may write, could move the projects root
  // or open the MCP server: refused, and set aside so that the next save writes this user's own.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    if (auto foreign = foreign_record_refusal(st, path, "设置文件")) {
      TZ_TRY(aside, set_aside_damaged(path, "settings file", *foreign));
      return fail_message(fmt::format("{}（已移至 {}）", *foreign, aside.string()));
    }
  // Opened once, without following a link, without waiting on a FIFO; only that open file is
  // read. Only a missing file means defaults; any other failure keeps the file from being
  // replaced.
  auto text = fs::read_file_nofollow(path, kMaxSettingsBytes);
  if (!text) {
    const IoError* io = text.error().io_error();
    if (io && io->code == ENOENT) return AppSettings::defaults();
    if (io && (io->code == EINVAL || io->code == EISDIR)) return fail(not_a_regular_file(path));
    return std::unexpected(text.error());
  }
  // A key repeated inside one entry costs only that entry (the entry's reader refuses it).
  auto value = json::parse_keeping_repeated_keys(*text);
  if (!value) {
    TZ_CHECK(set_aside_damaged(path, "settings file", value.error().display()));
    return AppSettings::defaults();
  }
  auto parsed = AppSettings::from_json(*value);
  if (!parsed) {
    if (auto kept = salvage(std::move(*value))) {
      spdlog::warn("settings file {}: {} did not read ({}); using the default for it",
                   path.string(), fmt::join(kept->replaced, ", "), parsed.error().display());
      parsed = std::move(kept->settings);
    } else {
      TZ_CHECK(set_aside_damaged(path, "settings file", parsed.error().display()));
      return AppSettings::defaults();
    }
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
  // What is there now is replaced only when it is a regular file; one holding values that did
  // not read (their defaults were used) is copied aside first, so the user's text is kept.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(target));
    auto text = fs::read_file_nofollow(target, kMaxSettingsBytes);
    if (!text) return std::unexpected(text.error());
    if (auto current = AppSettings::parse(*text); !current)
      TZ_CHECK(keep_copy_of_damaged(target, "settings file", current.error().display()));
  } else if (errno != ENOENT) {
    return fail_errno(errno);
  }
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
  const AppSettings loaded = s;
  TZ_CHECK(change(s));
  // A change that changes nothing writes nothing: reading the settings leaves the file as it is.
  if (s != loaded) TZ_CHECK(save_settings_to(path, s));
  return s;
}

Result<AppSettings> update_settings(const std::function<Status(AppSettings&)>& change) {
  TZ_TRY(path, settings_path());
  return update_settings_at(path, change);
}

}  // namespace tz::project
