#pragma once
// Diagnostic reports the user chooses to send: a failure snapshot of the task service becomes a
// draft with the machine's description, shown to the user exactly as it would be sent, and is
// uploaded to the maker's reporting service only when the user confirms. Nothing leaves the
// machine before send(); drafts live in memory for the life of the process.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/reports/hardware.h"
#include "core/net/https_client.h"
#include "core/records/json.h"
#include "tasks/diagnostics/service.h"

namespace tz::app::reports {

inline constexpr size_t kReportLimit = 131072;
inline constexpr size_t kTruncatedLogBytes = 32768;
inline constexpr size_t kReceiptLimit = 4096;

struct DiagnosticError {
  std::string code;
  std::string message;
  json::Value to_json() const;
  bool operator==(const DiagnosticError&) const = default;
};
DiagnosticError report_error(std::string_view code);  // the fixed message of each code

struct ReportReceipt {
  std::string reportId;
  bool accepted = false;
  json::Value to_json() const;
  static Result<ReportReceipt> from_json(const json::Value& v);
};

struct ReportSettings {
  std::string endpoint;  // empty or not https: every send is unavailable
  https::Transport transport;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  ProbeSources probe;
  std::chrono::milliseconds probe_limit{5000};
  // Further private texts every report is cleaned of; from_build() adds the home folder, the
  // user name and the host name.
  std::vector<std::string> private_values;
  static ReportSettings from_build();
};

// The home folder, the login name and the host name of this machine (those that are known).
std::vector<std::string> machine_private_values();

class ReportService {
 public:
  ReportService(tasks::DiagnosticService diagnostics, ReportSettings settings);

  // {"draftId", "report"}; one draft per failure.
  std::expected<json::Value, DiagnosticError> prepare(const std::string& failure_id) const;
  std::expected<ReportReceipt, DiagnosticError> send(const std::string& draft_id) const;

 private:
  struct Draft {
    std::string failure_id;
    json::Value report;
    bool in_flight = false;
    bool sent = false;
  };
  struct State {
    tasks::DiagnosticService diagnostics;
    ReportSettings settings;
    std::mutex mutex;
    std::map<std::string, Draft> drafts;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tz::app::reports
