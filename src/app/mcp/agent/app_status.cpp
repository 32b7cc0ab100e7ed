/*
 * Builds the status object an agent polls, from the engine checks, the task service and the export
 * table. The sources are asked in turn, and a failure of the task or export query ends the call
 * with its error instead of a partial answer. An engine that cannot start is no such failure: it
 * is listed as unavailable and only clears the readiness flag. That flag and the running task's
 * view together decide whether a new task may start.
 */
#include "app/mcp/agent/app_status.h"

#include "app/mcp/agent/task_view.h"
#include "app/mcp/exports/tools.h"
#include "app/mcp/server.h"
#include "core/text/redact.h"
#include "engines/check_all.h"

namespace tz::app::mcp {

namespace {

using json::Value;

constexpr std::chrono::milliseconds kEngineCheckReuse{5000};

// Available needs both an engine that exists and one that can start. An unknown version or
// CPU-only flag is set to an empty value, so each entry has the same keys. The detail text is
// redacted before it leaves the program.
Value engine_entry(const engines::EngineStatus& s) {
  Value v = Value::object();
  v.set("available", s.exists && s.canStart);
  v.set("cpu_only", s.cpuOnly ? Value(*s.cpuOnly) : Value());
  v.set("detail", redact::sanitize(s.detail, {}));
  v.set("name", Value(engines::to_json_string(s.kind)));
  v.set("version", s.version ? Value(*s.version) : Value());
  return v;
}

}  // namespace

std::vector<std::string_view> generation_capabilities() {
  static constexpr std::string_view kCompiled[] = {"local_video_generation",
                                                   "local_image_generation",
                                                   "input_preflight",
                                                   "ordered_multi_inputs",
                                                   "mixed_projection_reconstruction",
                                                   "colmap_direct_training",
                                                   "fps_sampling",
                                                   "panorama_video",
                                                   "panorama_images",
                                                   "reshoot_v2",
                                                   "generation_policy",
                                                   "concrete_gpu_selection",
                                                   "task_resume",
                                                   "model_export",
                                                   "task_status",
                                                   "bounded_logs",
                                                   "cancellation"};
  std::vector<std::string_view> names;
  // Drops one of the 17 names, so 16 are published. The views point at string literals and stay
  // valid after the return.
  for (std::string_view n : kCompiled)
    if (n != "colmap_direct_training") names.push_back(n);
  return names;
}

ServiceResult<Value> app_status(const McpTools& tools) {
  // Agents poll this often and many at once: one recent check serves them all.
  const auto statuses = engines::check_all_shared(tools.engines(), kEngineCheckReuse);
  // The loop below can only clear the flag, so without the count an empty or short list of engines
  // would pass as ready.
  bool ready = statuses.size() == 4;
  Value engines_list = Value::array();
  for (const auto& s : statuses) {
    ready = ready && s.exists && s.canStart;
    engines_list.push_back(engine_entry(s));
  }
  tasks::TaskService service = *tools.tasks;
  auto running = service.running();
  if (!running) return std::unexpected(running.error());
  // An export table that cannot be read fails the call, as a view that cannot be built does.
  auto model_export = export_availability(tools.jobs);
  if (!model_export) return std::unexpected(std::move(model_export).error());
  // Stays a non-object while nothing runs. The start flag below reads it as the sign of a running
  // task, so the view built for one has to be an object.
  Value running_view;
  if (*running) {
    auto view = public_task(std::move(**running));
    if (!view) return std::unexpected(view.error());
    running_view = std::move(*view);
  }
  Value roots = Value::array();
  for (const auto& r : tools.settings.input_roots) roots.push_back(Value(r.string()));
  Value capabilities = Value::array();
  for (std::string_view c : generation_capabilities()) capabilities.push_back(Value(c));

  Value v = Value::object();
  v.set("app_version", Value(kServerVersion));
  v.set("authorized_input_roots", std::move(roots));
  // Weighs the engines and the running task only; graphics devices are not looked at here.
  v.set("can_start_task", !running_view.is_object() && ready);
  v.set("capabilities", std::move(capabilities));
  v.set("engines", std::move(engines_list));
  v.set("generation_policy_version", kGenerationPolicyVersion);
  v.set("model_export", std::move(*model_export));
  v.set("recommended_poll_seconds", kRecommendedPollSeconds);
  v.set("running_task", std::move(running_view));
  return v;
}

}  // namespace tz::app::mcp
