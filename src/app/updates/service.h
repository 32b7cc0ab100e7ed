#pragma once
// UpdateService: whether a newer version of the program exists. It fetches the maker's update
// manifest over HTTPS (at most once per 30 s, three redirects within the website hosts, a body
// of at most 64 KiB), keeps the last good manifest in memory and in update-notice.json, and
// answers from that copy for a day unless asked to look again. It only reports: nothing is
// downloaded or installed, and no timer of its own runs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/updates/manifest.h"
#include "core/net/https_client.h"
#include "core/version.h"

namespace tz::app::updates {

inline constexpr size_t kManifestLimit = 65536;
inline constexpr size_t kCacheLimit = 131072;
inline constexpr std::string_view kManifestPath = "/updates/latest.json";

struct UpdateSettings {
  std::string manifest_url;  // empty: no client, every network check is unavailable
  std::string platform_key = "linux-x86_64";
  std::string current_version = kVersion;
  std::optional<std::filesystem::path> cache_path;
  Hosts hosts;
  https::Transport transport;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{10000};
  std::chrono::seconds attempt_spacing{30};
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;  // tests move it on

  // The desktop program's settings: the build's website host and the application-data root.
  static UpdateSettings from_build();
};

class UpdateService {
 public:
  UpdateService();
  explicit UpdateService(UpdateSettings settings);

  std::expected<UpdateCheckResult, UpdateCheckError> check(bool force) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// update-notice.json: nothing when missing, over 128 KiB, unreadable or invalid.
std::optional<CachedManifest> read_cache(const std::filesystem::path& path, const Hosts& hosts);

}  // namespace tz::app::updates
