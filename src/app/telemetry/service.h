#pragma once
// TelemetryService: the desktop program's one owner of usage telemetry. It keeps the user's
// consent and the installation's random id in telemetry.json, answers the consent state, sends
// the daily heartbeat and delivers the events a run's telemetry session tracks. Off until the
// user turns it on; every problem with the settings file turns sending off (fail closed); nothing
// is queued for later. Copies share one state. The command-line program never makes one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/telemetry/event.h"
#include "core/errors/error.h"
#include "core/net/https_client.h"
#include "core/records/json.h"

namespace tz::app::telemetry {

inline constexpr uint32_t kConfigSchemaVersion = 4;
inline constexpr std::string_view kDebugVariable = "TREMOZIN_TELEMETRY_DEBUG";
inline constexpr std::string_view kEndpointPath = "/api/telemetry/event";

// telemetry.json.
struct TelemetryConfig {
  uint32_t schemaVersion = kConfigSchemaVersion;
  std::string installId;
  bool analyticsEnabled = false;
  bool consentDecided = true;
  std::optional<std::string> lastHeartbeatDate;  // local date, YYYY-MM-DD
  std::optional<std::string> lastHeartbeatAppVersion;

  json::Value to_json() const;
  static Result<TelemetryConfig> from_json(const json::Value& v);
  bool operator==(const TelemetryConfig&) const = default;
};

enum class DeliveryStatus { NotConfigured, Configured, Debug };
std::string_view to_json_string(DeliveryStatus s);

struct TelemetryPreferences {
  bool analyticsEnabled = false;
  bool consentDecided = true;
  DeliveryStatus deliveryStatus = DeliveryStatus::NotConfigured;
  std::optional<std::string> settingsError;
  json::Value to_json() const;
};

// How the service is made: where telemetry.json lives and where events go.
struct TelemetrySettings {
  std::optional<std::filesystem::path> config_path;
  std::optional<std::string> root_error;  // why there is no config_path
  std::string endpoint;                   // empty or not https: events are not sent
  bool debug = false;                     // events go to the debug sink instead
  https::Transport transport;
  std::chrono::milliseconds timeout{4000};
  // Where debug lines go (standard error by default).
  std::function<void(std::string_view)> debug_sink;
  // Today's local date as YYYY-MM-DD (the local clock by default).
  std::function<std::string()> today;
  // Runs first in every delivery and heartbeat task (tests hold tasks back with it).
  std::function<void()> task_started;

  // The desktop program's settings: the application-data root, the build's endpoint and the
  // debug variable (exactly "1").
  static TelemetrySettings from_build();
};

class TelemetryService {
 public:
  TelemetryService();  // TelemetrySettings::from_build()
  explicit TelemetryService(TelemetrySettings settings);

  TelemetryPreferences preferences() const;
  TelemetryPreferences set_consent(bool enabled) const;
  // Return at once; the delivery runs on the blocking pool.
  void track(Event event) const;
  void spawn_daily_active() const;

  // Waits until no delivery or heartbeat of this service is running (for tests and shutdown).
  void wait_idle() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tz::app::telemetry
