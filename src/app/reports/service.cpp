#include "app/reports/service.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/files/user_dirs.h"
#include "core/net/maker_endpoints.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/redact.h"
#include "project/records/neighbour_types.h"

namespace tz::app::reports {

namespace {

constexpr auto kReceipt = json::record<ReportReceipt>(
    "ReportReceipt", json::refuse_unknown,
    json::field("reportId", &ReportReceipt::reportId, json::required, json::uuid_codec),
    json::field("accepted", &ReportReceipt::accepted, json::required));

// A snapshot text that was redacted with the run's own values, cleaned once more of the
// machine's (home folder, user and host names), which no run path need carry: only those values
// are masked, so labels and tokens the first pass kept stay as they were, and the text keeps
// its cap (a mask is longer than a short user name) by its first bytes.
std::string without_machine_values(const std::string& text, const std::vector<std::string>& machine,
                                   size_t cap) {
  std::string out = redact::mask_values(text, machine);
  if (out.size() <= cap) return out;
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  return out;
}

json::Value report_json(const tasks::FailureSnapshot& s, const std::vector<std::string>& machine,
                        const Environment& env) {
  json::Value v = json::Value::object();
  v.set("schemaVersion", 1u);
  v.set("reportId", json::write_uuid(s.report_id));
  v.set("timestamp", json::write_datetime(s.timestamp));
  v.set("appVersion", std::string(tasks::kDiagnosticAppVersion));
  v.set("stage",
        s.stage ? json::Value(std::string(project::to_json_string(*s.stage))) : json::Value());
  v.set("engine",
        s.engine ? json::Value(std::string(pipeline::to_json_string(*s.engine))) : json::Value());
  v.set("errorCode", s.error_code);
  v.set("reason", s.reason);
  v.set("detail", without_machine_values(s.detail, machine, tasks::kDiagnosticDetailBytes));
  // The log tail keeps its last bytes, as its cap does everywhere.
  v.set("logTail",
        redact::bounded(redact::mask_values(s.log_tail, machine), tasks::kDiagnosticLogTailBytes));
  v.set("logsTruncated", s.logs_truncated);
  v.set("environment", env.to_json());
  return v;
}

}  // namespace

TZ_JSON_RECORD(ReportReceipt, kReceipt)

json::Value DiagnosticError::to_json() const {
  json::Value v = json::Value::object();
  v.set("code", code);
  v.set("message", message);
  return v;
}

DiagnosticError report_error(std::string_view code) {
  static const std::map<std::string_view, std::string_view> messages = {
      {"report_expired", "This report is not available in the current app session."},
      {"report_failed", "The report could not be sent. Please try again."},
      {"report_too_large", "The report exceeds the permitted size."},
      {"report_busy", "This report is already being sent."},
      {"report_unavailable", "The reporting service is unavailable. Try again later."},
  };
  auto it = messages.find(code);
  return {std::string(code), std::string(it == messages.end() ? "" : it->second)};
}

std::vector<std::string> machine_private_values() {
  std::vector<std::string> out;
  if (auto home = fs::home_dir(); home && home->native() != "/") out.push_back(home->native());
  if (const char* login = ::getlogin()) out.emplace_back(login);
  for (const char* name : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(name)) out.emplace_back(v);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) out.emplace_back(host);
  std::erase_if(out, [](const std::string& s) { return s.size() < 2; });
  return out;
}

ReportSettings ReportSettings::from_build() {
  ReportSettings s;
  const maker::Endpoints& maker = maker::endpoints();
  if (!maker.service_host.empty())
    s.endpoint = fmt::format("https://{}{}", maker.service_host, "/api/telemetry/event");
  s.transport = maker.transport;
  s.private_values = machine_private_values();
  return s;
}

ReportService::ReportService(tasks::DiagnosticService diagnostics, ReportSettings settings)
    : state_(std::make_shared<State>()) {
  state_->diagnostics = std::move(diagnostics);
  state_->settings = std::move(settings);
}

std::expected<json::Value, DiagnosticError> ReportService::prepare(
    const std::string& failure_id) const {
  State& st = *state_;
  auto existing = [&]() -> std::optional<json::Value> {
    for (const auto& [id, d] : st.drafts)
      if (d.failure_id == failure_id) {
        json::Value out = json::Value::object();
        out.set("draftId", json::write_uuid(id));
        out.set("report", d.report);
        return out;
      }
    return std::nullopt;
  };
  {
    std::lock_guard lock(st.mutex);
    if (auto draft = existing()) return *draft;
  }
  auto snapshot = st.diagnostics.snapshot(failure_id);
  if (!snapshot) return std::unexpected(report_error("report_expired"));

  std::vector<std::string> privates = snapshot->private_values;
  privates.insert(privates.end(), st.settings.private_values.begin(),
                  st.settings.private_values.end());
  Environment env = finish_environment(collect(st.settings.probe_limit, st.settings.probe),
                                       privates, snapshot->device);
  json::Value report = report_json(*snapshot, st.settings.private_values, env);
  if (report.dump().size() > kReportLimit) {
    const std::string& tail = report.find("logTail")->as_string();
    report.set("logTail", redact::bounded(tail, kTruncatedLogBytes));
    report.set("logsTruncated", true);
    if (report.dump().size() > kReportLimit)
      return std::unexpected(report_error("report_too_large"));
  }

  std::lock_guard lock(st.mutex);
  if (auto draft = existing()) return *draft;
  std::string draft_id = crypto::uuid_v4();
  st.drafts[draft_id] = Draft{failure_id, report, false, false};
  json::Value out = json::Value::object();
  out.set("draftId", json::write_uuid(draft_id));
  out.set("report", std::move(report));
  return out;
}

std::expected<ReportReceipt, DiagnosticError> ReportService::send(
    const std::string& draft_id) const {
  State& st = *state_;
  json::Value report;
  std::string report_id;
  {
    std::lock_guard lock(st.mutex);
    auto it = st.drafts.find(draft_id);
    if (it == st.drafts.end()) return std::unexpected(report_error("report_expired"));
    report_id = it->second.report.find("reportId")->as_string();
    if (it->second.sent) return ReportReceipt{report_id, true};
    if (it->second.in_flight) return std::unexpected(report_error("report_busy"));
    it->second.in_flight = true;
    report = it->second.report;
  }

  bool counted = false;
  std::optional<ReportReceipt> receipt;
  std::string endpoint = st.settings.endpoint;
  while (!endpoint.empty() && std::isspace(static_cast<unsigned char>(endpoint.back())))
    endpoint.pop_back();
  while (!endpoint.empty() && std::isspace(static_cast<unsigned char>(endpoint.front())))
    endpoint.erase(0, 1);
  auto url = https::parse_url(endpoint);
  if (url && url->scheme == "https") {
    https::Request request;
    request.method = "POST";
    request.url = url->text;
    request.headers = {"X-Quintavor-Report: diagnostic-v1", "Content-Type: application/json"};
    request.body = report.dump();
    request.connect_timeout = st.settings.connect_timeout;
    request.total_timeout = st.settings.total_timeout;
    request.body_limit = kReceiptLimit;
    auto answer = https::perform(request, st.settings.transport);
    if (answer && answer->status >= 200 && answer->status <= 299) {
      auto parsed = json::from_text<ReportReceipt>(answer->body);
      if (parsed && parsed->accepted && parsed->reportId == report_id) {
        counted = true;
        receipt = *parsed;
      }
    }
  }

  std::lock_guard lock(st.mutex);
  if (auto it = st.drafts.find(draft_id); it != st.drafts.end()) {
    it->second.in_flight = false;
    if (counted) it->second.sent = true;
  }
  if (!counted) return std::unexpected(report_error("report_unavailable"));
  return *receipt;
}

}  // namespace tz::app::reports
