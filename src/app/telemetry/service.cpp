/*
 * Keeps the user's consent in a JSON file and sends telemetry payloads only while that consent
 * holds. Copies of the service and the tasks they start hold one Shared block, whose mutex guards
 * the cached config and whose atomics form a gate readable without it. Each send notes the consent
 * generation when it is requested, then runs on the pool, where the number is compared under the
 * lock and again just before delivery. A consent change raises the generation first, so work begun
 * under an earlier choice drops out. A failed load, or a failed save of a choice, shuts the gate
 * until a later choice is stored.
 */
#include "app/telemetry/service.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/net/maker_endpoints.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/threads/pool.h"
#include "project/store/roots.h"

namespace tz::app::telemetry {

namespace {

constexpr auto kConfig = json::record<TelemetryConfig>(
    "TelemetryConfig", json::array_form,
    json::field("schemaVersion", &TelemetryConfig::schemaVersion, json::required),
    json::field("installId", &TelemetryConfig::installId, json::required, json::uuid_codec),
    json::field("analyticsEnabled", &TelemetryConfig::analyticsEnabled, json::required),
    json::field("consentDecided", &TelemetryConfig::consentDecided, json::required),
    json::field("lastHeartbeatDate", &TelemetryConfig::lastHeartbeatDate, json::nullable),
    json::field("lastHeartbeatAppVersion", &TelemetryConfig::lastHeartbeatAppVersion,
                json::nullable));

constexpr std::string_view kNoSettings = "无法初始化匿名统计设置";

// Zero padding matters because the heartbeat compares dates as whole strings. tm_year counts from
// 1900 and tm_mon from 0, so 125, 0 and 7 give "2025-01-07".
std::string local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

TZ_JSON_RECORD(TelemetryConfig, kConfig)

std::string_view to_json_string(DeliveryStatus s) {
  switch (s) {
    case DeliveryStatus::Configured:
      return "configured";
    case DeliveryStatus::Debug:
      return "debug";
    case DeliveryStatus::NotConfigured:
      break;
  }
  return "notConfigured";
}

json::Value TelemetryPreferences::to_json() const {
  json::Value v = json::Value::object();
  v.set("analyticsEnabled", analyticsEnabled);
  v.set("consentDecided", consentDecided);
  v.set("deliveryStatus", std::string(to_json_string(deliveryStatus)));
  // The key is left out when there is no error, rather than written as null.
  if (settingsError) v.set("settingsError", *settingsError);
  return v;
}

TelemetrySettings TelemetrySettings::from_build() {
  TelemetrySettings s;
  auto root = project::app_data_root();
  // A missing root does not stop the service from being made: its text is carried along and the
  // constructor turns it into the settings error.
  if (root)
    s.config_path = *root / "telemetry.json";
  else
    s.root_error = root.error().display();
  if (const char* debug = std::getenv(std::string(kDebugVariable).c_str()))
    s.debug = std::string_view(debug) == "1";
  const maker::Endpoints& maker = maker::endpoints();
  if (!maker.service_host.empty())
    s.endpoint = fmt::format("https://{}{}", maker.service_host, kEndpointPath);
  s.transport = maker.transport;
  return s;
}

struct TelemetryService::Shared {
  TelemetrySettings settings;
  DeliveryStatus delivery = DeliveryStatus::NotConfigured;

  // The runtime state, behind one lock.
  std::mutex mutex;
  // While this is set, ensure_config answers with it and does not touch the file; set_consent
  // clears it to try again.
  std::optional<std::string> settings_error;
  std::optional<TelemetryConfig> config;
  // Set and cleared under the lock, but the request runs outside it; the flag stops a second task
  // from sending the same heartbeat meanwhile.
  bool heartbeat_in_flight = false;

  // The consent gate, read without the lock.
  std::atomic<uint64_t> generation{0};
  // Shuts the gate at once, even while another thread holds the mutex. The generation is still
  // needed, since after a reopening this flag alone could not tell old work from new.
  std::atomic<bool> closed{false};

  // Deliveries and heartbeats in flight.
  std::mutex tasks_mutex;
  std::condition_variable tasks_cv;
  // Counts tasks from submission, so those still queued on the pool are included.
  size_t tasks = 0;

  // Writes the given value and returns it, leaving the cached config alone; callers decide when
  // the cache follows the file.
  Result<TelemetryConfig> save(const TelemetryConfig& config) const {
    if (!settings.config_path) return fail_message(std::string(kNoSettings));
    std::error_code ec;
    std::filesystem::create_directories(settings.config_path->parent_path(), ec);
    if (ec) return fail(Error::io_errno(ec.value()));
    auto written = fs::atomic_write_json(*settings.config_path, config.to_json());
    if (!written) return std::unexpected(std::move(written).error());
    return config;
  }

  Result<TelemetryConfig> load() const {
    if (!settings.config_path) return fail_message(std::string(kNoSettings));
    struct stat st {};
    // lstat looks at the entry itself, so a dangling link is not taken for a first start. Only
    // ENOENT creates a new file; another error, such as EACCES, is returned so that an existing id
    // and choice are not replaced.
    if (::lstat(settings.config_path->c_str(), &st) != 0) {
      if (errno != ENOENT) return fail_errno(errno);
      TelemetryConfig fresh;
      fresh.installId = crypto::uuid_v4();
      return save(fresh);
    }
    auto text = fs::read_file(*settings.config_path);
    if (!text) return std::unexpected(std::move(text).error());
    auto config = json::from_text<TelemetryConfig>(*text);
    if (!config) return std::unexpected(std::move(config).error());
    // A file from an older schema keeps its id, heartbeat fields and consentDecided but loses its
    // permission: version 3 with analytics on becomes version 4 with it off, and is saved so. An
    // equal or newer version passes unchanged.
    if (config->schemaVersion < kConfigSchemaVersion) {
      config->analyticsEnabled = false;
      config->schemaVersion = kConfigSchemaVersion;
      return save(*config);
    }
    return config;
  }

  // Both callers hold the lock. The cached config is switched off as well, so checks of either the
  // flag or the config refuse to send.
  void fail_closed(const Error& error) {
    closed = true;
    if (config) config->analyticsEnabled = false;
    settings_error = error.display();
  }

  // Lock held.
  Result<TelemetryConfig> ensure_config() {
    // Once loaded, the cached copy answers; the file is not read again until set_consent drops the
    // cache.
    if (config) return *config;
    if (settings_error) return fail_message(*settings_error);
    auto loaded = load();
    if (!loaded) {
      fail_closed(loaded.error());
      return loaded;
    }
    config = *loaded;
    return loaded;
  }

  // Lock held.
  TelemetryPreferences preferences_locked() const {
    TelemetryPreferences p;
    p.analyticsEnabled = !settings_error && config && config->analyticsEnabled && !closed;
    // With no config loaded, consent is reported as decided, while analyticsEnabled above is
    // false.
    p.consentDecided = config ? config->consentDecided : true;
    p.deliveryStatus = delivery;
    p.settingsError = settings_error;
    return p;
  }

  // Lock held: may an event of this consent generation still go?
  bool sending_allowed(uint64_t at) const {
    // The generation test catches an off-and-on change that the other tests miss. An event tracked
    // at generation 0, followed by off (1) and on (2), finds analytics enabled and the gate open,
    // yet 0 is not 2 and it is dropped.
    return !settings_error && config && config->analyticsEnabled && !closed && generation == at;
  }

  // Returns true only when the debug line was handed over or the server answered 2xx. The
  // heartbeat relies on this to decide whether the day is done.
  bool deliver_payload(const Payload& payload, uint64_t at) {
    json::Value tree = payload.to_json();
    if (!validate_privacy(tree)) return false;
    {
      std::lock_guard lock(mutex);
      if (!sending_allowed(at)) return false;
    }
    // Repeated without the lock because set_consent changes both atomics before it takes the
    // mutex, so a choice made since the check above can still stop the event. The request then
    // runs unlocked, and a slow server does not hold up preferences or set_consent.
    if (closed || generation != at) return false;
    switch (delivery) {
      case DeliveryStatus::NotConfigured:
        return false;
      case DeliveryStatus::Debug: {
        std::string line = fmt::format("{} {}\n", kDebugVariable, tree.dump());
        if (settings.debug_sink)
          settings.debug_sink(line);
        else
          std::fputs(line.c_str(), stderr);
        return true;
      }
      case DeliveryStatus::Configured: {
        https::Request request;
        request.method = "POST";
        request.url = settings.endpoint;
        request.body = tree.dump();
        request.headers = {"content-type: application/json"};
        request.user_agent = fmt::format("Quintavor/{}", kAppVersion);
        request.connect_timeout = settings.timeout;
        request.total_timeout = settings.timeout;
        request.read_body = false;
        auto answer = https::perform(request, settings.transport);
        // Only the status counts, which is why the body is not read: 204 is delivered, while 404
        // or a failed request is not.
        return answer && answer->status >= 200 && answer->status <= 299;
      }
    }
    return false;
  }

  void deliver_if_enabled_at(Event event, uint64_t at) {
    std::string install_id;
    {
      std::lock_guard lock(mutex);
      if (!ensure_config()) return;
      if (!config->analyticsEnabled || closed || generation != at) return;
      // Copied under the lock, since set_consent may reset the config while the payload is built
      // and sent.
      install_id = config->installId;
    }
    deliver_payload(Payload::make(std::move(install_id), std::move(event)), at);
  }

  void daily_active_on_at(const std::string& today, uint64_t at) {
    std::string install_id;
    {
      std::lock_guard lock(mutex);
      if (!ensure_config()) return;
      if (!config->analyticsEnabled || closed || generation != at || heartbeat_in_flight) return;
      // Both must match to skip: a new app version on the same date sends another heartbeat.
      if (config->lastHeartbeatDate == today && config->lastHeartbeatAppVersion == kAppVersion)
        return;
      heartbeat_in_flight = true;
      install_id = config->installId;
    }
    bool delivered = deliver_payload(Payload::make(std::move(install_id), DailyActive{}), at);
    std::lock_guard lock(mutex);
    // Cleared after failure too. The stored date then stays as it was, so a later call to
    // preferences can try again the same day.
    heartbeat_in_flight = false;
    // Consent may have changed during the request, so the date is recorded only if the generation
    // that sent it still stands.
    if (delivered && config && config->analyticsEnabled && !closed && generation == at) {
      config->lastHeartbeatDate = today;
      config->lastHeartbeatAppVersion = std::string(kAppVersion);
      (void)save(*config);  // a failure here is not even recorded
    }
  }

  // The count goes up before submission, so wait_idle called right after track cannot see zero too
  // early. The submitted function owns self, which keeps the mutexes and the config alive after
  // the last service copy is gone.
  void run_task(std::shared_ptr<Shared> self, std::function<void()> fn) {
    {
      std::lock_guard lock(tasks_mutex);
      ++tasks;
    }
    pool::submit([self = std::move(self), fn = std::move(fn)] {
      if (self->settings.task_started) self->settings.task_started();
      fn();
      std::lock_guard lock(self->tasks_mutex);
      --self->tasks;
      self->tasks_cv.notify_all();
    });
  }
};

TelemetryService::TelemetryService() : TelemetryService(TelemetrySettings::from_build()) {}

TelemetryService::TelemetryService(TelemetrySettings settings)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.settings = std::move(settings);
  if (!s.settings.config_path)
    s.settings_error = s.settings.root_error.value_or(std::string(kNoSettings));
  // Debug is tested first, so with it on no payload reaches the network even when the endpoint is
  // valid.
  if (s.settings.debug) {
    s.delivery = DeliveryStatus::Debug;
  } else if (auto url = https::parse_url(s.settings.endpoint); url && url->scheme == "https") {
    s.delivery = DeliveryStatus::Configured;
  }
  if (!s.settings.today) s.settings.today = local_today;
}

// Asking for the preferences also starts the heartbeat when analytics is on. The task is spawned
// after the lock is released.
TelemetryPreferences TelemetryService::preferences() const {
  TelemetryPreferences p;
  {
    std::lock_guard lock(shared_->mutex);
    (void)shared_->ensure_config();
    p = shared_->preferences_locked();
  }
  if (p.analyticsEnabled) spawn_daily_active();
  return p;
}

TelemetryPreferences TelemetryService::set_consent(bool enabled) const {
  Shared& s = *shared_;
  // Both changes come before the lock, so deliveries that are past their locked check still see
  // them.
  s.closed = true;
  const uint64_t mine = ++s.generation;
  TelemetryPreferences p;
  {
    std::lock_guard lock(s.mutex);
    // The file is read again: what another process or the user wrote since (its install id
    // among it) is what the new choice is written over, never a stale copy of it.
    s.settings_error.reset();
    s.config.reset();
    // When the reload fails, ensure_config has already shut the gate, the choice is not written,
    // and the returned preferences carry the error.
    if (auto loaded = s.ensure_config()) {
      TelemetryConfig next = *loaded;
      next.analyticsEnabled = enabled;
      next.consentDecided = true;
      if (!enabled) s.config = next;  // nothing may go even if the save fails
      auto saved = s.save(next);
      if (saved) {
        s.config = next;
        s.settings_error.reset();
        // Only the newest call may reopen the gate. If "on" took 5 and a later "off" took 6, "on"
        // finds 6 here and leaves it closed.
        if (enabled && s.generation == mine) s.closed = false;
      } else {
        s.fail_closed(saved.error());
      }
    }
    p = s.preferences_locked();
  }
  if (p.analyticsEnabled) spawn_daily_active();
  return p;
}

void TelemetryService::track(Event event) const {
  // Read at the call and not on the pool, so the event belongs to the consent in force when it
  // happened.
  const uint64_t at = shared_->generation;
  auto self = shared_;
  shared_->run_task(self, [self, event = std::move(event), at]() mutable {
    self->deliver_if_enabled_at(std::move(event), at);
  });
}

void TelemetryService::spawn_daily_active() const {
  const uint64_t at = shared_->generation;
  auto self = shared_;
  shared_->run_task(self, [self, at] { self->daily_active_on_at(self->settings.today(), at); });
}

// Must not be called from a hook that runs inside a task, such as task_started or debug_sink: that
// task is counted until it ends, so the wait would not finish.
void TelemetryService::wait_idle() const {
  std::unique_lock lock(shared_->tasks_mutex);
  shared_->tasks_cv.wait(lock, [this] { return shared_->tasks == 0; });
}

}  // namespace tz::app::telemetry
