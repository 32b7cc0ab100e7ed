/*
 * Turns the agents' export tool calls into calls on the job controller and its jobs into the JSON
 * that agents read. Arguments are decoded into a small typed record first, through the codec
 * declared for it, so the controller is handed typed fields and not raw JSON. The job that comes
 * back goes through one view, which adds the confirmation question while the job waits for an
 * answer. Nothing is kept here between calls; the controller holds the jobs.
 */
#include "app/mcp/exports/tools.h"

#include <cmath>

#include "app/mcp/intake/texts.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::app::mcp {

namespace {

namespace j = json;
using exports::ExportFormat;
using exports::Job;
using exports::Phase;

struct Start {
  std::string project_id;
  ExportFormat format = ExportFormat::Ply;
  std::string client_request_id;
  static Result<Start> from_json(const j::Value& v);
};
struct ExportRequest {
  std::string export_id;
  static Result<ExportRequest> from_json(const j::Value& v);
};
struct Confirm {
  std::string export_id;
  uint64_t confirmation_id = 0;
  bool accepted = false;
  static Result<Confirm> from_json(const j::Value& v);
};

// All three keys are required, so the Ply default in Start is only an initial value and does not
// stand in for a missing format. The format codec uses the same name function as public_job, so
// the name an agent reads there is the one this codec knows.
constexpr auto kStart =
    j::record<Start>("Start", j::refuse_unknown | j::array_form,
                     j::field("project_id", &Start::project_id, j::required, j::uuid_codec),
                     j::field("format", &Start::format, j::required,
                              j::text_codec<ExportFormat>(&exports::export_format_name,
                                                          &exports::export_format_from_json)),
                     j::field("client_request_id", &Start::client_request_id, j::required));
constexpr auto kRequest = j::record<ExportRequest>(
    "ExportRequest", j::refuse_unknown | j::array_form,
    j::field("export_id", &ExportRequest::export_id, j::required, j::uuid_codec));
// accepted is required although it defaults to false: leaving it out is an argument error, not a
// refusal of the question.
constexpr auto kConfirm =
    j::record<Confirm>("Confirm", j::refuse_unknown | j::array_form,
                       j::field("export_id", &Confirm::export_id, j::required, j::uuid_codec),
                       j::field("confirmation_id", &Confirm::confirmation_id, j::required),
                       j::field("accepted", &Confirm::accepted, j::required));

// Whatever the decoder objected to is dropped; callers get one fixed INVALID_ARGUMENT answer.
template <class T>
ServiceResult<T> parse(const j::Value& arguments) {
  auto r = j::decode<T>(arguments);
  if (!r) return service_fail("INVALID_ARGUMENT", "工具参数无效");
  return std::move(*r);
}

// Passes a controller error through unchanged, so all four tools differ only in the call they
// make.
ServiceResult<j::Value> view_of(ServiceResult<Job> job) {
  if (!job) return std::unexpected(std::move(job).error());
  return public_job(*job);
}

}  // namespace

Result<Start> Start::from_json(const j::Value& v) {
  return kStart.read(v);
}
Result<ExportRequest> ExportRequest::from_json(const j::Value& v) {
  return kRequest.read(v);
}
Result<Confirm> Confirm::from_json(const j::Value& v) {
  return kConfirm.read(v);
}

j::Value confirmation_block(const Job& job) {
  j::Value description = j::Value::object();
  for (std::string_view language : {"en", "zh-CN"}) {
    std::string joined;
    bool first = true;
    for (std::string_view key : {"export.spzAdjustReason", "export.spzAdjustAction",
                                 "export.spzAdjustImpact", "export.spzAdjustAdvice"}) {
      // The separator is added before the text is looked up, so the four keys give three
      // separators even when a language lacks one of the texts.
      if (!first) joined += "\n\n";
      first = false;
      const j::Value t = text(key, 0);
      const j::Value* s = t.find(language);
      if (s && s->is_string()) joined += s->as_string();
    }
    description.set(language, j::Value(std::move(joined)));
  }
  j::Value block = j::Value::object();
  // An absent value is still set, as a default j::Value, so the block keeps the same keys for
  // every job.
  block.set("adjustment", job.adjustment ? job.adjustment->to_json() : j::Value());
  block.set("cancel_label", text("common.cancel", 0));
  block.set("confirm_label", text("export.spzAdjustConfirm", 0));
  block.set("confirmation_id", job.confirmation_id ? j::Value(*job.confirmation_id) : j::Value());
  block.set("description", std::move(description));
  block.set("title", text("export.spzAdjustTitle", 0));
  return block;
}

j::Value public_job(const Job& job) {
  j::Value v = j::Value::object();
  // The phase alone decides: an adjustment or confirmation id still held in another phase is not
  // shown as a question.
  v.set("confirmation",
        job.phase == Phase::AwaitingConfirmation ? confirmation_block(job) : j::Value());
  v.set("edit_revision", j::Value(job.edit_revision));
  v.set("error", job.error ? *job.error : j::Value());
  v.set("export_id", j::Value(job.export_id));
  v.set("format", j::Value(exports::export_format_name(job.format)));
  v.set("phase", j::Value(exports::phase_name(job.phase)));
  // JSON has no notation for NaN or infinity, so a progress that is not finite goes out like one
  // that is absent.
  v.set("progress",
        job.progress && std::isfinite(*job.progress) ? j::Value(*job.progress) : j::Value());
  v.set("project_id", j::Value(job.project_id));
  v.set("result", job.result ? *job.result : j::Value());
  return v;
}

ServiceResult<j::Value> export_tool(exports::JobController* jobs, std::string_view name,
                                    const j::Value& arguments) {
  // Comes before the name is looked at, so without a controller even an unknown tool name gets
  // this answer.
  if (!jobs) return service_fail("EXPORT_EXECUTOR_UNAVAILABLE", "Desktop application required");
  if (name == "start_model_export") {
    TZ_TRY(start, parse<Start>(arguments));
    return view_of(jobs->start(start.project_id, start.format, start.client_request_id));
  }
  if (name == "get_model_export_status") {
    TZ_TRY(request, parse<ExportRequest>(arguments));
    return view_of(jobs->status(request.export_id));
  }
  if (name == "cancel_model_export") {
    TZ_TRY(request, parse<ExportRequest>(arguments));
    return view_of(jobs->cancel(request.export_id));
  }
  if (name == "confirm_model_export") {
    TZ_TRY(confirm, parse<Confirm>(arguments));
    return view_of(jobs->confirm(confirm.export_id, confirm.confirmation_id, confirm.accepted));
  }
  return service_fail("UNKNOWN_TOOL", "Unknown export tool");
}

// Without a controller this still succeeds with the idle defaults, unlike export_tool, which
// refuses. With one, the three state values are overwritten, and an error from the controller
// replaces the whole answer.
ServiceResult<j::Value> export_availability(exports::JobController* jobs) {
  j::Value formats = j::Value::array();
  for (std::string_view f : {"ply", "compressed_ply", "spz", "sog"}) formats.push_back(j::Value(f));
  j::Value v = j::Value::object();
  v.set("active_export", j::Value());
  v.set("busy", false);
  v.set("executor_ready", false);
  v.set("formats", std::move(formats));
  if (!jobs) return v;
  auto a = jobs->availability();
  if (!a) return std::unexpected(std::move(a).error());
  v.set("active_export", a->active ? public_job(*a->active) : j::Value());
  v.set("busy", a->busy);
  v.set("executor_ready", a->executor_ready);
  return v;
}

}  // namespace tz::app::mcp
