#include "bin/korvanthium/generate.h"

#include "bin/korvanthium/commands.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/process.h"
#include "engines/ffmpeg/probe.h"
#include "engines/gpu/inventory.h"
#include "engines/gpu/selection.h"
#include "media/generation_policy.h"
#include "media/image_sequence.h"
#include "pipeline/events/stage.h"
#include "project/settings.h"
#include "tasks/service/run_lock.h"
#include "tasks/service/runner_run.h"

namespace tz::cli {

namespace stdfs = std::filesystem;

namespace {

constexpr uint64_t kMaxManifestBytes = 16ull << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(250);

// The request: a manifest document as it is, or one material per positional path.
Result<json::Value> request_of(const GenerateCmd& cmd) {
  if (cmd.colmap_model) return fail(Error::unsupported_input(InputAdmissionReason::ColmapDisabled));
  if (cmd.input_manifest) {
    TZ_TRY(bytes, fs::read_file_nofollow(*cmd.input_manifest, kMaxManifestBytes));
    auto doc = json::parse(bytes);
    if (!doc)
      return fail(Error::json(doc.error().text() ? *doc.error().text() : doc.error().display()));
    const json::Value* mode = doc->is_object() ? doc->find("mode") : nullptr;
    if (!mode || !mode->is_string())
      return fail(Error::json("missing field `mode` at line 1 column 1"));
    if (mode->as_string() == "colmap")
      return fail(Error::unsupported_input(InputAdmissionReason::ColmapDisabled));
    const json::Value* items = doc->find("items");
    if (mode->as_string() != "materials" || !items || !items->is_array())
      return fail(Error::json("invalid generation request: expected `materials` with `items`"));
    if (items->items().empty())
      return fail(Error::unsupported_input(InputAdmissionReason::UnsupportedInput));
    return std::move(*doc);
  }
  if (cmd.input.empty())
    return fail(Error::unsupported_input(InputAdmissionReason::UnsupportedInput));
  json::Value items = json::Value::array();
  size_t n = 0;
  for (const stdfs::path& p : cmd.input) {
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(p, ec);
    if (ec) return fail(Error::io_errno(ec.value()));
    json::Value source = json::Value::object();
    source.set("kind", stdfs::is_directory(canonical, ec) ? "imageFolder" : "video");
    source.set("path", canonical.string());
    json::Value item = json::Value::object();
    item.set("id", fmt::format("source-{}", ++n));
    item.set("source", std::move(source));
    item.set("projection", cmd.video_projection);
    if (cmd.image_order) {
      item.set("imageMatchingStrategy", *cmd.image_order);
      item.set("confirmedImageOrder", true);
    }
    if (cmd.accept_small_image_warning || cmd.source_project)
      item.set("confirmedSmallImages", true);
    if (cmd.camera_relation) item.set("cameraRelation", *cmd.camera_relation);
    items.push_back(std::move(item));
  }
  json::Value request = json::Value::object();
  request.set("mode", "materials");
  request.set("items", std::move(items));
  return request;
}

// The path a material names: its source path, or the first of an image list.
std::optional<stdfs::path> material_path(const json::Value& item) {
  const json::Value* source = item.is_object() ? item.find("source") : nullptr;
  if (!source || !source->is_object()) return std::nullopt;
  if (const json::Value* p = source->find("path"); p && p->is_string())
    return stdfs::path(p->as_string());
  if (const json::Value* ps = source->find("paths");
      ps && ps->is_array() && !ps->items().empty() && ps->items()[0].is_string())
    return stdfs::path(ps->items()[0].as_string());
  return std::nullopt;
}

// What the command line learns of one material before it runs: the video's facts and frame plan,
// or the image folder's sequence.
Result<json::Value> inspect_material(const json::Value& item, const engines::EnginePaths& paths,
                                     const media::GenerationPolicy& policy, presets::Quality q,
                                     const process::ProcessManager& manager) {
  auto path = material_path(item);
  if (!path) return fail_message("material without a source path");
  json::Value analysis = json::Value::object();
  analysis.set("path", path->string());
  std::error_code ec;
  if (stdfs::is_directory(*path, ec)) {
    TZ_TRY(info, media::analyze_image_sequence(*path));
    analysis.set("imageSequence", info.to_json());
    return analysis;
  }
  TZ_TRY(info, engines::probe_video(manager, paths.ffprobe, *path));
  TZ_TRY(plan, policy.frame_plan(info, q));
  json::Value plan_json = plan.to_json();
  plan_json.erase("selectedFrames");
  plan_json.erase("candidateFrames");
  analysis.set("video", info.to_json());
  analysis.set("plan", std::move(plan_json));
  return analysis;
}

// The GPU of the run, by the first rule that applies.
Result<std::optional<engines::GpuSelection>> choose_gpu(const GenerateCmd& cmd,
                                                        const engines::GpuInventory& inventory,
                                                        const project::HardwareSettings& hw) {
  if (cmd.gpu) {
    for (const auto& d : inventory.devices)
      if (d.localDeviceId == *cmd.gpu) return std::optional(d.selection());
    return fail_message("GPU_SELECTION_UNAVAILABLE");
  }
  if (inventory.devices.size() == 1) return std::optional(inventory.devices[0].selection());
  if (hw.ask_on_multiple_gpus) return std::optional<engines::GpuSelection>();
  if (hw.default_gpu)
    for (const auto& d : inventory.devices)
      if (d.localDeviceId == hw.default_gpu->localDeviceId &&
          d.deviceKind == hw.default_gpu->deviceKind)
        return std::optional(d.selection());
  return std::optional<engines::GpuSelection>();
}

// Every object of a value with its keys in ascending byte order.
json::Value sorted(json::Value v) {
  if (v.is_array())
    for (auto& item : v.items()) item = sorted(std::move(item));
  if (v.is_object()) {
    for (auto& m : v.members()) m.value = sorted(std::move(m.value));
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return v;
}

std::unexpected<Error> service_failure(const ServiceError& e) {
  return fail_message(e.display());
}

}  // namespace

std::string progress_line(const json::Value& event) {
  const json::Value* p = event.find("progress");
  const json::Value* stage = event.find("stage");
  const json::Value* message = event.find("message");
  const double progress = p && p->is_number() ? p->as_double() : 0.0;
  std::string stage_name;
  if (stage) {
    auto s = project::pipeline_stage_from_json(*stage);
    stage_name = s ? std::string(pipeline::display_name(*s)) : std::string();
  }
  return fmt::format("{:6.2f}% {}: {}\n", progress, stage_name,
                     message && message->is_string() ? message->as_string() : std::string());
}

Status run_generate(const GenerateCmd& cmd, const engines::EnginePaths& paths,
                    const CancellationToken& cancel, std::string& out) {
  TZ_TRY(policy, build_policy(cmd.policy));
  TZ_TRY(request, request_of(cmd));
  // The parser checked the word; none given is the default.
  const presets::Quality quality =
      presets::quality_from_word(cmd.quality).value_or(presets::Quality::Balanced);

  process::ProcessManager manager;
  auto forward = cancel.on_cancel([&manager] { manager.cancel(); });
  json::Value materials = json::Value::array();
  for (json::Value& item : request.find("items")->items()) {
    if (cmd.video_projection != "auto") item.set("projection", cmd.video_projection);
    TZ_TRY(analysis, inspect_material(item, paths, policy, quality, manager));
    materials.push_back(std::move(analysis));
  }

  TZ_TRY(settings, project::load_settings());
  TZ_TRY(inventory, engines::inventory(paths, false));
  TZ_TRY(gpu, choose_gpu(cmd, inventory, settings.hardware));

  if (cmd.inspect) {
    json::Value gpu_doc = json::Value::object();
    json::Value devices = json::Value::array();
    for (const auto& d : inventory.devices) devices.push_back(d.to_json());
    gpu_doc.set("devices", std::move(devices));
    gpu_doc.set("recommendedDeviceId", inventory.recommendedDeviceId
                                           ? json::Value(*inventory.recommendedDeviceId)
                                           : json::Value());
    gpu_doc.set("selection", gpu ? gpu->to_json() : json::Value());
    json::Value doc = json::Value::object();
    doc.set("colmap", json::Value());
    doc.set("generationPolicy", policy.to_json());
    doc.set("gpu", std::move(gpu_doc));
    doc.set("inputs", request);
    doc.set("materials", std::move(materials));
    doc.set("planIsEstimate", true);
    out = sorted(std::move(doc)).pretty() + "\n";
    return {};
  }
  if (!gpu) {
    std::string options;
    for (const auto& d : inventory.devices) {
      if (!options.empty()) options += ", ";
      options +=
          fmt::format("{} ({}){}", d.localDeviceId, d.name, d.recommended ? " [recommended]" : "");
    }
    return fail_message(
        "CONFIRMATION_REQUIRED: multiple GPUs are available; pass --gpu <device-id>. Options: " +
        options);
  }
  if (cmd.source_project) {
    for (const json::Value& item : request.find("items")->items()) {
      const json::Value* projection = item.find("projection");
      const bool equirectangular =
          projection && projection->is_string() && projection->as_string() == "equirectangular";
      const json::Value* relation = item.find("cameraRelation");
      if (!equirectangular && (!relation || relation->is_null()))
        return fail_message(
            "CONFIRMATION_REQUIRED: --camera-relation is required for every ordinary source");
    }
    return fail_message("re-shoot generation is not available in this build");
  }

  // The run, through the command line's own task records under the projects root.
  const stdfs::path projects_root = cmd.projects_root ? *cmd.projects_root : settings.projects_root;
  auto claimed = tasks::claim(projects_root / ".cli-task-records");
  if (!claimed) return service_failure(claimed.error());
  TZ_TRY(run_lock, tasks::TaskService::desktop_execution_lock());
  tasks::TaskService service = tasks::TaskService::at(projects_root / ".cli-task-records")
                                   .with_run_lock(run_lock)
                                   .with_pipeline_factory(command_line_pipeline());

  json::Value parameters = json::Value::object();
  parameters.set("generationPolicy", policy.to_json());
  parameters.set("gpuSelection", gpu->to_json());
  // A single path is handed over as the single-path request that the runner's generate takes.
  const bool single = cmd.input.size() == 1 && !cmd.input_manifest;
  if (!single) parameters.set("inputs", request);
  parameters.set("reshootOptions", json::Value());
  parameters.set("source_project_id", json::Value());

  tasks::CreateRequest create;
  auto primary = material_path(request.find("items")->items()[0]);
  create.input_path = primary.value_or(stdfs::path());
  create.projects_root = projects_root;
  create.source = "cli";
  create.planner_enabled = true;
  create.quality = quality;
  create.parameters = std::move(parameters);
  auto task = service.create(create);
  if (!task) return service_failure(task.error());
  auto receipt = service.start(task->task_id, paths);
  if (!receipt) return service_failure(receipt.error());

  // Ctrl-C stops the run (its engines with it) through the service, which then records it.
  auto stop =
      cancel.on_cancel([service, task_id = task->task_id, run_id = receipt->run_id]() mutable {
        if (run_id) (void)service.cancel(task_id, *run_id);
      });
  uint64_t printed = 0;
  for (;;) {
    if (auto i = service.initialize(); !i) return service_failure(i.error());
    service.refresh_activity_logs();
    std::optional<tasks::TaskRecord> record;
    {
      auto records = service.records();
      auto found = records->registry.tasks.find(task->task_id);
      if (found != records->registry.tasks.end()) record = found->second;
    }
    if (!record) return service_failure(ServiceError("TASK_NOT_FOUND", "任务不存在"));
    std::string lines;
    for (const json::Value& e : record->recent_events) {
      const json::Value* seq = e.find("sequence");
      if (seq && seq->is_number() && seq->as_uint() > printed) lines += progress_line(e);
    }
    if (!lines.empty()) {
      std::fputs(lines.c_str(), stderr);
      std::fflush(stderr);
    }
    printed = record->sequence;
    if (!tasks::is_active(record->status) && service.execution_settled(record->run_id)) {
      if (record->status == tasks::TaskStatus::Completed) {
        out = (record->result ? record->result->pretty() : std::string("null")) + "\n";
        return {};
      }
      if (record->error) {
        // A run's plain-message error already carries the prefix that main prints once.
        const std::string& message = record->error->message;
        const std::string prefix = Error::message("").display();
        return fail_message(message.starts_with(prefix) ? message.substr(prefix.size()) : message);
      }
      return fail_message(fmt::format("Task {}", tasks::diagnostic_text(record->status)));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

tasks::PipelineFactory command_line_pipeline() {
  return tasks::runner_pipeline();
}

}  // namespace tz::cli
