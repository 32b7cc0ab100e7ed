#pragma once
// The update manifest the maker publishes (the newest release per platform, its notes and its
// download links), the rules that decide whether a manifest may be shown at all, the safe https
// URL rule the update client's redirects also follow, strict semantic versions, and the
// evaluation of a manifest against the running platform and version. Pure computation.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/net/https_client.h"
#include "core/records/json.h"
#include "core/text/time.h"

namespace tz::app::updates {

// The hosts a download link and the manifest may live on (settings of the build).
struct Hosts {
  std::vector<std::string> website;  // the domain and its "www." name
  std::string quark_share;
  static Hosts from_build();
};

struct ReleaseNotes {
  std::vector<std::string> zhCN;
  std::vector<std::string> en;
  json::Value to_json() const;
  static Result<ReleaseNotes> from_json(const json::Value& v);
  bool operator==(const ReleaseNotes&) const = default;
};

struct DownloadLinks {
  std::string website;
  std::optional<std::string> quark;
  std::optional<std::string> quarkCode;
  json::Value to_json() const;
  static Result<DownloadLinks> from_json(const json::Value& v);
  bool operator==(const DownloadLinks&) const = default;
};

struct UpdateRelease {
  std::string version;
  timefmt::SystemTime publishedAt{};
  ReleaseNotes notes;
  DownloadLinks downloads;
  json::Value to_json() const;
  static Result<UpdateRelease> from_json(const json::Value& v);
  bool operator==(const UpdateRelease&) const = default;
};

struct Manifest {
  uint32_t schemaVersion = 1;
  std::map<std::string, UpdateRelease> releases;  // by platform key, byte order
  json::Value to_json() const;
  static Result<Manifest> from_json(const json::Value& v);
  bool operator==(const Manifest&) const = default;
};

struct CachedManifest {
  timefmt::SystemTime checkedAt{};
  Manifest manifest;
  json::Value to_json() const;
  static Result<CachedManifest> from_json(const json::Value& v);
  bool operator==(const CachedManifest&) const = default;
};

enum class UpdateStatus { UpdateAvailable, UpToDate, PlatformUnavailable };
std::string_view to_json_string(UpdateStatus s);

struct UpdateCheckResult {
  std::string currentVersion;
  UpdateStatus status = UpdateStatus::UpToDate;
  std::optional<UpdateRelease> release;
  timefmt::SystemTime checkedAt{};
  bool fromCache = false;
  json::Value to_json() const;
  bool operator==(const UpdateCheckResult&) const = default;
};

struct UpdateCheckError {
  std::string code;  // "invalidManifest" or "unavailable"
  json::Value to_json() const;
  bool operator==(const UpdateCheckError&) const = default;
};
inline const UpdateCheckError kInvalidManifest{"invalidManifest"};
inline const UpdateCheckError kUnavailable{"unavailable"};

// A strict Semantic Versioning 2.0.0 version, with one optional leading lower-case "v".
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
  static std::optional<SemVer> parse(std::string_view text);
};
// Precedence: <0, 0 or >0.
int compare(const SemVer& a, const SemVer& b);

// One manifest document (or the cache file's document): exactly one JSON value, no key twice in
// a record; a platform key given twice keeps its later release. Nothing when unreadable.
std::optional<Manifest> parse_manifest(std::string_view text);
std::optional<CachedManifest> parse_cached_manifest(std::string_view text);

std::optional<https::Url> safe_https_url(std::string_view text);
enum class LinkKind { Website, Quark };
bool allowed_download_url(std::string_view text, LinkKind kind, const Hosts& hosts);
std::expected<void, UpdateCheckError> validate_manifest(const Manifest& manifest,
                                                        const Hosts& hosts);
std::expected<UpdateCheckResult, UpdateCheckError> evaluate(const CachedManifest& cached,
                                                            std::string_view platform_key,
                                                            std::string_view current_version,
                                                            bool from_cache, const Hosts& hosts);

}  // namespace tz::app::updates
