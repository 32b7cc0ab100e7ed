/*
 * Turns manifest text into checked records and works out what they offer a given platform and
 * version. Text passes through ManifestSax, which builds a value tree and refuses repeated record
 * keys, then through the field tables below into Manifest or CachedManifest. Parsing settles only
 * the shape: versions and links are judged by validate_manifest, which evaluate runs itself before
 * it compares anything. The functions keep no state between calls, so evaluate treats a fresh and
 * a stored manifest alike.
 */
#include "app/updates/manifest.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "core/net/maker_endpoints.h"
#include "core/records/key_index.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::app::updates {

namespace {

constexpr auto kNotes = json::record<ReleaseNotes>(
    "ReleaseNotes", json::skip_unknown, json::field("zh-CN", &ReleaseNotes::zhCN, json::required),
    json::field("en", &ReleaseNotes::en, json::required));
constexpr auto kLinks = json::record<DownloadLinks>(
    "DownloadLinks", json::skip_unknown,
    json::field("website", &DownloadLinks::website, json::required),
    json::field("quark", &DownloadLinks::quark, json::nullable),
    json::field("quarkCode", &DownloadLinks::quarkCode, json::nullable));
constexpr auto kRelease = json::record<UpdateRelease>(
    "UpdateRelease", json::skip_unknown,
    json::field("version", &UpdateRelease::version, json::required),
    json::field("publishedAt", &UpdateRelease::publishedAt, json::required, json::datetime_codec),
    json::field("notes", &UpdateRelease::notes, json::required),
    json::field("downloads", &UpdateRelease::downloads, json::required));
constexpr auto kManifest =
    json::record<Manifest>("Manifest", json::skip_unknown,
                           json::field("schemaVersion", &Manifest::schemaVersion, json::required),
                           json::field("releases", &Manifest::releases, json::required));
// The stored form nests the manifest under its own key, one level deeper than the published form,
// so parse_cached_manifest has to pass a longer map path than parse_manifest.
constexpr auto kCached = json::record<CachedManifest>(
    "CachedManifest", json::skip_unknown,
    json::field("checkedAt", &CachedManifest::checkedAt, json::required, json::datetime_codec),
    json::field("manifest", &CachedManifest::manifest, json::required));

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}
// One numeric part of a version: "0" and "10" pass, "01" and "" do not. A value beyond uint64_t
// fails in from_chars instead of wrapping.
std::optional<uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
// The pieces are views into the caller's text, which must outlive them. Empty pieces are kept, so
// "1..2" gives "1", "" and "2", and empty text gives one empty piece; SemVer::parse relies on this
// to refuse doubled dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Builds the value tree of a manifest document. A key given twice in one object refuses the
// document, except in the releases object (at `map_path`), whose platform keys are map keys:
// there the later entry replaces the earlier.
class ManifestSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ManifestSax(std::vector<std::string> map_path) : map_path_(std::move(map_path)) {}
  bool null() override { return add(json::Value()); }
  bool boolean(bool b) override { return add(json::Value(b)); }
  bool number_integer(number_integer_t i) override {
    return add(json::Value(static_cast<int64_t>(i)));
  }
  bool number_unsigned(number_unsigned_t u) override {
    return add(json::Value(static_cast<uint64_t>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override { return add(json::Value(d)); }
  bool string(string_t& s) override { return add(json::Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // path_ holds the keys and array marks that lead to this object, so with the map path
    // {"releases"} only the value of a top-level "releases" key matches.
    bool is_map = path_ == map_path_;
    frames_.push_back({json::Value::object(), {}, is_map, {}});
    // Returning false stops the parser: 64 open containers are accepted, the 65th refuses the
    // document.
    return frames_.size() <= 64;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // Refused before the value is read, because add would overwrite the earlier member.
    if (!f.is_map && f.index.find(f.value.members(), k) != json::KeyIndex::npos) return false;
    f.key = std::move(k);
    path_.push_back(f.key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    frames_.push_back({json::Value::array(), {}, false, {}});
    // Marks the array level, so an object in an array under "releases" is not taken for the map
    // itself. The elements share this one mark, which end_array removes.
    path_.push_back("[]");
    return frames_.size() <= 64;
  }
  bool end_array() override {
    // The mark must go before close, whose add then takes the array's own key off path_ when the
    // parent is an object.
    path_.pop_back();
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  std::optional<json::Value> result;

 private:
  // One container still open. key waits here until add stores its value, and index must be told of
  // each member appended so that later lookups find it.
  struct Frame {
    json::Value value;
    std::string key;
    bool is_map = false;
    json::KeyIndex index;
  };
  // Takes each finished value, scalar or container, into the innermost open container; with none
  // open, the value is the whole document. Storing an object member also drops its key from path_,
  // ready for the next key.
  bool add(json::Value v) {
    if (frames_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
    } else {
      auto& members = f.value.members();
      // Only a map can hold the key already, since key() refused it elsewhere. The new value takes
      // the earlier member's place, so two entries for one platform leave a single member with the
      // second release.
      if (size_t at = f.index.find(members, f.key); at != json::KeyIndex::npos) {
        members[at].value = std::move(v);
      } else {
        members.push_back(json::Member{std::move(f.key), std::move(v), {}});
        f.index.added(members);
      }
      path_.pop_back();
    }
    return true;
  }
  bool close() {
    // The frame is popped first so that add sees the parent, or no frame at all for the outermost
    // container.
    json::Value v = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(v));
  }
  std::vector<std::string> map_path_;
  std::vector<std::string> path_;
  std::vector<Frame> frames_;
};

std::optional<json::Value> parse_tree(std::string_view text, std::vector<std::string> map_path) {
  ManifestSax sax(std::move(map_path));
  bool ok = false;
  try {
    // The final true refuses text left over after the first value. A refusal by the handler, a
    // syntax error and an exception all end in the same empty result.
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return std::move(sax.result);
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view text) {
  auto tree = parse_tree(text, {"releases"});
  if (!tree) return std::nullopt;
  auto m = Manifest::from_json(*tree);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::optional<CachedManifest> parse_cached_manifest(std::string_view text) {
  auto tree = parse_tree(text, {"manifest", "releases"});
  if (!tree) return std::nullopt;
  auto m = CachedManifest::from_json(*tree);
  if (!m) return std::nullopt;
  return std::move(*m);
}

TZ_JSON_RECORD(ReleaseNotes, kNotes)
TZ_JSON_RECORD(DownloadLinks, kLinks)
TZ_JSON_RECORD(UpdateRelease, kRelease)
TZ_JSON_RECORD(Manifest, kManifest)
TZ_JSON_RECORD(CachedManifest, kCached)

Hosts Hosts::from_build() {
  Hosts h;
  const maker::Endpoints& maker = maker::endpoints();
  // Without a website host the list stays empty, and allowed_download_url then refuses every
  // website link.
  if (!maker.website_host.empty()) h.website = {maker.website_host, "www." + maker.website_host};
  h.quark_share = maker.quark_share_host;
  return h;
}

std::string_view to_json_string(UpdateStatus s) {
  switch (s) {
    case UpdateStatus::UpdateAvailable:
      return "updateAvailable";
    case UpdateStatus::UpToDate:
      return "upToDate";
    case UpdateStatus::PlatformUnavailable:
      break;
  }
  return "platformUnavailable";
}

json::Value UpdateCheckResult::to_json() const {
  json::Value v = json::Value::object();
  v.set("currentVersion", currentVersion);
  v.set("status", std::string(to_json_string(status)));
  // Written as null when there is no release, so the key is present in each answer.
  v.set("release", release ? release->to_json() : json::Value());
  v.set("checkedAt", json::write_datetime(checkedAt));
  v.set("fromCache", fromCache);
  return v;
}

json::Value UpdateCheckError::to_json() const {
  json::Value v = json::Value::object();
  v.set("code", code);
  return v;
}

// Cuts the text from its end towards the core: "v1.2.3-rc.1+b7" loses the "v", then "+b7", then
// "-rc.1", which fills pre with "rc" and "1", and leaves "1.2.3" for the three numbers.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" a dash search before
  // this cut would take "b" for a pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier(part)) return std::nullopt;
      // compare depends on this rule: without leading zeros, the numeric identifier with more
      // digits is the larger number.
      if (numeric(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // With equal cores, the version without pre-release identifiers ranks higher: 1.0.0 is above
  // 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Compared as text, since parse sets no upper limit on these numbers: 10 beats 9 by length,
      // and equal lengths compare digit by digit.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters or hyphens: alpha.1 is below alpha.beta.
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: alpha is below
  // alpha.1.
  return three(a.pre.size(), b.pre.size());
}

// Does not judge the host; allowed_download_url and the update client's redirect check each
// compare it with their own list.
std::optional<https::Url> safe_https_url(std::string_view text) {
  auto url = https::parse_url(text);
  if (!url || url->scheme != "https" || url->has_user || url->has_password || url->port)
    return std::nullopt;
  return url;
}

bool allowed_download_url(std::string_view text, LinkKind kind, const Hosts& hosts) {
  auto url = safe_https_url(text);
  if (!url) return false;
  std::vector<std::string_view> segments;
  // Dropping empty pieces keeps the leading slash and doubled slashes from counting as segments.
  for (auto s : split(url->path, '/'))
    if (!s.empty()) segments.push_back(s);
  if (kind == LinkKind::Website) {
    if (std::find(hosts.website.begin(), hosts.website.end(), url->host) == hosts.website.end())
      return false;
    // "/download/app" and deeper paths pass, "/download" alone does not.
    return segments.size() >= 2 && segments[0] == "download";
  }
  // An unset share host refuses every Quark link, and with it any manifest that carries one.
  if (hosts.quark_share.empty() || url->host != hosts.quark_share) return false;
  return segments.size() == 2 && segments[0] == "s" &&
         std::all_of(segments[1].begin(), segments[1].end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// One bad release refuses the manifest for all platforms, even those whose own entry is good. A
// manifest with no releases passes.
std::expected<void, UpdateCheckError> validate_manifest(const Manifest& manifest,
                                                        const Hosts& hosts) {
  if (manifest.schemaVersion != 1) return std::unexpected(kInvalidManifest);
  for (const auto& [key, release] : manifest.releases) {
    if (!SemVer::parse(release.version)) return std::unexpected(kInvalidManifest);
    if (!allowed_download_url(release.downloads.website, LinkKind::Website, hosts))
      return std::unexpected(kInvalidManifest);
    if (release.downloads.quark &&
        !allowed_download_url(*release.downloads.quark, LinkKind::Quark, hosts))
      return std::unexpected(kInvalidManifest);
    if (release.downloads.quarkCode && release.downloads.quarkCode->size() > 64)
      return std::unexpected(kInvalidManifest);
  }
  return {};
}

std::expected<UpdateCheckResult, UpdateCheckError> evaluate(const CachedManifest& cached,
                                                            std::string_view platform_key,
                                                            std::string_view current_version,
                                                            bool from_cache, const Hosts& hosts) {
  if (auto valid = validate_manifest(cached.manifest, hosts); !valid)
    return std::unexpected(valid.error());
  auto current = SemVer::parse(current_version);
  if (!current) return std::unexpected(kInvalidManifest);
  UpdateCheckResult result;
  result.currentVersion = std::string(current_version);
  result.checkedAt = cached.checkedAt;
  result.fromCache = from_cache;
  auto it = cached.manifest.releases.find(std::string(platform_key));
  // A platform without an entry is an answer, not an error, and leaves release empty.
  if (it == cached.manifest.releases.end()) {
    result.status = UpdateStatus::PlatformUnavailable;
    return result;
  }
  auto offered = SemVer::parse(it->second.version);
  if (!offered) return std::unexpected(kInvalidManifest);
  // Set before the status is known, so an up-to-date answer carries the release too.
  result.release = it->second;
  // A pre-release is never announced: 2.0.0-rc.1 gives UpToDate even to a program at 1.0.0.
  // Otherwise only a strictly higher version counts, so 1.10.0 is an update for 1.9.0 but not for
  // itself.
  if (!offered->pre.empty())
    result.status = UpdateStatus::UpToDate;
  else
    result.status =
        compare(*offered, *current) > 0 ? UpdateStatus::UpdateAvailable : UpdateStatus::UpToDate;
  return result;
}

}  // namespace tz::app::updates
