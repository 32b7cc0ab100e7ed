/*
 * Turns a tool name and its JSON arguments into a call on the task service, and the outcome into
 * JSON or a service error. task_tool picks the branch, and small readers pull ids, optional texts
 * and the GPU choice out of the arguments. Task records leave through the task views, while start
 * receipts and log pages write themselves. A start runs in a fixed order: import admission, record
 * lookup, GPU choice, saving that choice, then the start itself.
 */
#include "app/mcp/agent/task_tools.h"

#include <algorithm>

#include "app/mcp/agent/gpu.h"
#include "app/mcp/agent/task_view.h"
#include "core/records/json.h"
#include "core/records/record_codecs.h"
#include "tasks/logs/paging.h"

namespace tz::app::mcp {

namespace {

using json::Value;

// A missing or non-string member reads as an empty string; where absence matters, optional_text
// keeps the two apart.
std::string text_of(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::string> optional_text(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// An id that does not parse is passed on as its raw text, so a malformed or absent id is answered
// by the service's lookup instead of an argument error here.
tasks::Uuid uuid_of(const Value& args, std::string_view key) {
  const std::string text = text_of(args, key);
  return json::parse_uuid(text).value_or(text);
}

ServiceResult<std::optional<engines::GpuSelection>> gpu_of(const Value& args) {
  const Value* v = args.find("gpu_selection");
  // Absent and null both mean that the caller named no GPU, which leaves the choice to
  // resolve_gpu_selection. A malformed object is an error, not a fallback.
  if (!v || v->is_null()) return std::optional<engines::GpuSelection>();
  auto selection = engines::GpuSelection::from_json(*v);
  if (!selection) return service_fail("INVALID_ARGUMENT", "工具参数无效");
  return std::optional<engines::GpuSelection>(*selection);
}

ServiceResult<Value> list_tasks(tasks::TaskService service, const Value& args) {
  uint64_t limit = 50;
  // A negative number wraps in the cast: -1 becomes 18446744073709551615, which the range check
  // below rejects just as it rejects 0 or 101.
  if (const Value* l = args.find("limit"); l && !l->is_null())
    limit = l->type() == json::Type::Int ? static_cast<uint64_t>(l->as_int()) : l->as_uint();
  if (limit < 1 || limit > 100) return service_fail("INVALID_ARGUMENT", "limit 必须为 1–100");
  auto records = service.all();
  if (!records) return std::unexpected(records.error());
  size_t start = 0;
  // The cursor is the id of the previous page's last task, and this page begins one past it. If
  // that task has since left the list, the call fails instead of starting again from the top.
  if (auto cursor = optional_text(args, "cursor")) {
    auto id = json::parse_uuid(*cursor);
    if (!id) return service_fail("INVALID_CURSOR", "分页 cursor 无效");
    auto at = std::find_if(records->begin(), records->end(),
                           [&](const tasks::TaskRecord& r) { return r.task_id == *id; });
    if (at == records->end()) return service_fail("INVALID_CURSOR", "分页任务不存在");
    start = static_cast<size_t>(at - records->begin()) + 1;
  }
  // With 120 records and limit 50, start 50 gives 100 < 120, so more follow; start 100 gives 150 <
  // 120, which is false, and next_cursor stays null.
  const bool has_more = start + limit < records->size();
  std::vector<tasks::TaskRecord> page;
  for (size_t i = start; i < records->size() && page.size() < limit; ++i)
    page.push_back(std::move((*records)[i]));
  // The last id has to be read before the page is moved into public_tasks.
  Value next = has_more && !page.empty() ? Value(page.back().task_id) : Value();
  auto views = public_tasks(std::move(page));
  if (!views) return std::unexpected(views.error());
  Value answer = Value::object();
  answer.set("has_more", has_more);
  answer.set("next_cursor", std::move(next));
  answer.set("tasks", std::move(*views));
  return answer;
}

ServiceResult<Value> read_logs(tasks::TaskService service, const Value& args) {
  auto request = tasks::logs::LogRequest::from_json(args);
  if (!request) return service_fail("INVALID_ARGUMENT", "工具参数无效");
  auto record = service.get(json::parse_uuid(request->task_id).value_or(request->task_id));
  if (!record) return std::unexpected(record.error());
  auto page = tasks::logs::read_on_worker(*record, *request);
  if (!page) return std::unexpected(page.error());
  return page->to_json();
}

// start_task (with or without a failed run to retry) and resume_task. No start passes while a
// model import exists: the admission is held until the service has taken the start.
ServiceResult<Value> start(const McpTools& tools, const Value& args,
                           std::optional<tasks::Uuid> continue_run, std::string_view busy_text) {
  const tasks::Uuid task_id = uuid_of(args, "task_id");
  auto requested = gpu_of(args);
  if (!requested) return std::unexpected(requested.error());
  // Declared outside the block below so that the lock lasts until the function returns.
  std::unique_lock<std::mutex> admitted;
  if (tools.imports) {
    auto admission = tools.imports->admit_generation(busy_text);
    if (!admission) return std::unexpected(admission.error());
    admitted = std::move(*admission);
  }
  tasks::TaskService service =
      tasks::TaskService(*tools.tasks)
          .with_invocation_access(pipeline::InvocationAccess(tools.settings.input_roots));
  auto record = service.get(task_id);
  if (!record) return std::unexpected(record.error());
  auto gpu = resolve_gpu_selection(tools, *requested, record->gpu_selection);
  if (!gpu) return std::unexpected(gpu.error());
  // The start calls below take no GPU argument, so the choice is saved on the task first; a failed
  // save stops the start.
  if (auto stored = service.set_gpu_selection(task_id, *gpu); !stored)
    return std::unexpected(stored.error());
  const engines::EnginePaths paths = tools.engines();
  auto receipt = continue_run ? service.continue_identified(task_id, *continue_run, paths)
                              : service.start(task_id, paths);
  if (!receipt) return std::unexpected(receipt.error());
  return receipt->to_json();
}

}  // namespace

ServiceResult<Value> task_tool(const McpTools& tools, std::string_view name,
                               const Value& arguments) {
  tasks::TaskService service = *tools.tasks;
  if (name == "list_tasks") return list_tasks(service, arguments);
  if (name == "get_task_status") {
    auto record = service.get(uuid_of(arguments, "task_id"));
    if (!record) return std::unexpected(record.error());
    return public_task(std::move(*record));
  }
  if (name == "read_task_logs") return read_logs(service, arguments);
  if (name == "cancel_task") {
    auto record = service.cancel(uuid_of(arguments, "task_id"), uuid_of(arguments, "run_id"));
    if (!record) return std::unexpected(record.error());
    return public_task(std::move(*record));
  }
  if (name == "resume_task")
    return start(tools, arguments, uuid_of(arguments, "expected_run_id"), imports::kBusyResumeText);
  if (name == "start_task") {
    std::optional<tasks::Uuid> retry;
    // Null leaves retry empty and gives a plain start. A string that is no UUID still counts as a
    // run id and goes to the continuation.
    if (optional_text(arguments, "retry_failed_run_id"))
      retry = uuid_of(arguments, "retry_failed_run_id");
    return start(tools, arguments, retry, imports::kBusyStartText);
  }
  return service_fail("UNKNOWN_TOOL", "未知工具");
}

}  // namespace tz::app::mcp
