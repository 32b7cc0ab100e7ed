/*
 * Answers an update check from a stored manifest while that is fresh, and otherwise from the
 * network. A check runs under one lock from start to end: it loads the cache file once, tries the
 * stored copy, applies the attempt spacing, then fetches and evaluates. Only a manifest that
 * evaluates without error replaces the copy in memory and on disk. Copies of an UpdateService
 * share one State, and with it the lock, the cache and the spacing.
 */
#include "app/updates/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/net/maker_endpoints.h"
#include "project/store/roots.h"

namespace tz::app::updates {

UpdateSettings UpdateSettings::from_build() {
  UpdateSettings s;
  s.hosts = Hosts::from_build();
  const maker::Endpoints& maker = maker::endpoints();
  // With no website host the URL stays empty, so the constructor sets no client and fetch answers
  // unavailable.
  if (!maker.website_host.empty())
    s.manifest_url = fmt::format("https://{}{}", maker.website_host, kManifestPath);
  s.transport = maker.transport;
  if (auto root = project::app_data_root()) s.cache_path = *root / "update-notice.json";
  return s;
}

struct UpdateService::State {
  UpdateSettings settings;
  bool has_client = false;
  std::mutex mutex;  // held for a whole check
  std::optional<std::expected<UpdateCheckResult, UpdateCheckError>> last_result;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::optional<CachedManifest> cached;
  bool cache_loaded = false;

  // Steady time serves the attempt spacing only; the age of the cache needs wall time, because
  // checkedAt is stored in a file and outlives the process.
  std::chrono::steady_clock::time_point now() const {
    return settings.monotonic_now ? settings.monotonic_now() : std::chrono::steady_clock::now();
  }

  std::expected<CachedManifest, UpdateCheckError> fetch() const {
    if (!has_client) return std::unexpected(kUnavailable);
    https::Request request;
    request.url = settings.manifest_url;
    request.headers = {"Accept: application/json", "Accept-Encoding: identity"};
    request.connect_timeout = settings.connect_timeout;
    request.total_timeout = settings.total_timeout;
    request.body_limit = kManifestLimit;
    request.max_redirects = 3;
    const Hosts& hosts = settings.hosts;
    request.redirect_allowed = [&hosts](const https::Url& next) {
      return safe_https_url(next.text) && std::find(hosts.website.begin(), hosts.website.end(),
                                                    next.host) != hosts.website.end();
    };
    auto answer = https::perform(request, settings.transport);
    // A body over the limit counts as an invalid manifest; other transport failures count as
    // unavailable, as does a status outside 200 to 299.
    if (!answer)
      return std::unexpected(answer.error().kind == https::Failure::TooLarge ? kInvalidManifest
                                                                             : kUnavailable);
    if (answer->status < 200 || answer->status > 299) return std::unexpected(kUnavailable);
    auto manifest = parse_manifest(answer->body);
    if (!manifest) return std::unexpected(kInvalidManifest);
    if (auto valid = validate_manifest(*manifest, hosts); !valid)
      return std::unexpected(valid.error());
    return CachedManifest{std::chrono::system_clock::now(), std::move(*manifest)};
  }
};

std::optional<CachedManifest> read_cache(const std::filesystem::path& path, const Hosts& hosts) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each block, so an oversized file is given up early instead of being read
    // whole; exactly kCacheLimit bytes still pass.
    if (bytes.size() > kCacheLimit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  auto cached = parse_cached_manifest(bytes);
  // Validated again because the file may hold links that the present hosts do not allow.
  if (!cached || !validate_manifest(cached->manifest, hosts)) return std::nullopt;
  return cached;
}

UpdateService::UpdateService() : UpdateService(UpdateSettings::from_build()) {}

UpdateService::UpdateService(UpdateSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  auto url = https::parse_url(state_->settings.manifest_url);
  state_->has_client = url && url->scheme == "https";
}

std::expected<UpdateCheckResult, UpdateCheckError> UpdateService::check(bool force) const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const UpdateSettings& cfg = s.settings;
  if (!s.cache_loaded) {
    // Set before the read, so a missing or refused file is not tried again by later checks.
    s.cache_loaded = true;
    if (cfg.cache_path) s.cached = read_cache(*cfg.cache_path, cfg.hosts);
  }
  if (!force && s.cached) {
    auto age = std::chrono::system_clock::now() - s.cached->checkedAt;
    // A negative age, after the wall clock was set back, counts as stale; otherwise the copy could
    // stay fresh far beyond a day.
    if (age >= std::chrono::seconds(0) && age < std::chrono::seconds(86400)) {
      auto result = evaluate(*s.cached, cfg.platform_key, cfg.current_version, true, cfg.hosts);
      if (result) return result;
    }
  }
  // Applies to forced checks too: one made 10 s after an attempt, with the default 30 s spacing,
  // gets that attempt's result again, even an error.
  if (s.last_attempt && s.now() - *s.last_attempt < cfg.attempt_spacing) {
    if (s.last_result) return *s.last_result;
    return std::unexpected(kUnavailable);
  }
  // Recorded before the fetch, so failed attempts are spaced as well and the wait counts from the
  // start of the attempt.
  s.last_attempt = s.now();
  auto fetched = s.fetch();
  if (!fetched) {
    s.last_result = std::unexpected(fetched.error());
    return std::unexpected(fetched.error());
  }
  auto result = evaluate(*fetched, cfg.platform_key, cfg.current_version, false, cfg.hosts);
  if (result) {
    // The file is written before fetched is moved from. A failed write is ignored, and the copy in
    // memory still serves later checks.
    if (cfg.cache_path) {
      std::error_code ec;
      std::filesystem::create_directories(cfg.cache_path->parent_path(), ec);
      if (!ec) (void)fs::atomic_write_json(*cfg.cache_path, fetched->to_json());
    }
    s.cached = std::move(*fetched);
  }
  s.last_result = result;
  return result;
}

}  // namespace tz::app::updates
