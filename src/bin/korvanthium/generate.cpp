#include "bin/korvanthium/generate.h"

#include "bin/korvanthium/commands.h"
#include "bin/korvanthium/progress_printer.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/records/record_codecs.h"
#include "engines/ffmpeg/probe.h"
#include "engines/gpu/inventory.h"
#include "engines/gpu/selection.h"
#include "media/images/image_sequence.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/input_admission/admission.h"
#include "pipeline/materials/input_discovery/classify.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/materials/inputs/validation.h"
#include "pipeline/progress/events/stage.h"
#include "project/reshoot/reshoot.h"
#include "project/settings/gpu_preference.h"
#include "project/settings/settings.h"
#include "project/store/manager.h"
#include "tasks/service/run/run_lock.h"
#include "tasks/service/run/runner_run.h"

namespace tz::cli {

namespace stdfs = std::filesystem;

namespace {

constexpr uint64_t kMaxManifestBytes = 16ull << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// The camera-grouping rules a new generation is checked under.
constexpr uint32_t kCameraGroupingVersion = 2;

// The request: a manifest document, the COLMAP folders, or the materials the positional paths
// classify into.
Result<pipeline::GenerationInputs> request_of(const GenerateCmd& cmd) {
  if (cmd.input_manifest) {
    TZ_TRY(bytes, fs::read_file_nofollow(*cmd.input_manifest, kMaxManifestBytes));
    return pipeline::GenerationInputs::from_text(bytes);
  }
  if (cmd.colmap_model)
    return pipeline::GenerationInputs::colmap(
        {*cmd.colmap_model, cmd.images.value_or(stdfs::path()), cmd.database, std::nullopt});
  std::vector<stdfs::path> canonical;
  for (const stdfs::path& p : cmd.input) {
    TZ_TRY(c, pipeline::canonical_path(p));
    canonical.push_back(std::move(c));
  }
  TZ_CHECK(pipeline::input_admission::ensure_new_paths_supported(canonical));
  TZ_TRY(items, pipeline::input_discovery::classify_media_paths(canonical));
  return pipeline::GenerationInputs::materials(std::move(items));
}

// A choice given on the command line, read as its record reads it (the parser checked the word).
template <class T>
T choice(Result<T> (*read)(const json::Value&), const std::string& word) {
  auto v = read(json::Value(word));
  return v ? *v : T{};
}

// Inspects one material and applies the command line's answers to it; returns its analysis in
// the form the inspection document shows. A question that the options leave open (a small or a
// large photo set, an unclear projection) goes into `questions` when it holds none yet, worded
// with the option that answers it.
Result<json::Value> inspect_and_answer(pipeline::MaterialInput& m, const GenerateCmd& cmd,
                                       const engines::EnginePaths& paths,
                                       const media::GenerationPolicy& policy, presets::Quality q,
                                       std::string& questions) {
  if (cmd.video_projection != "auto")
    m.projection = choice(&media::video_projection_from_json, cmd.video_projection);
  TZ_TRY(analysis, pipeline::inputs::inspect_material(m, policy, q, paths));
  TZ_CHECK(
      pipeline::inputs::validate_camera_grouping_analysis(m, analysis, kCameraGroupingVersion));
  m.identity = analysis.identity;
  if (!analysis.projectionDetection.requires_choice && m.projection == media::VideoProjection::Auto)
    m.projection = analysis.projectionDetection.confirmed_erp
                       ? media::VideoProjection::Equirectangular
                       : media::VideoProjection::Perspective;
  if (cmd.image_order) {
    m.imageMatchingStrategy = choice(&project::image_matching_strategy_from_json, *cmd.image_order);
    m.confirmedImageOrder = true;
  }
  if (cmd.accept_small_image_warning || cmd.source_project) m.confirmedSmallImages = true;
  if (cmd.camera_relation)
    m.cameraRelation = choice(&project::camera_relation_from_json, *cmd.camera_relation);
  if (questions.empty() && analysis.imageSequence &&
      analysis.imageSequence->image_count < pipeline::inputs::kSmallImageSet &&
      !m.confirmedSmallImages) {
    questions = fmt::format(
        "CONFIRMATION_REQUIRED: {} holds only {} images (fewer than {}), which may not be enough "
        "for a reconstruction; pass --accept-small-image-warning to generate from it anyway",
        m.source.path.string(), analysis.imageSequence->image_count,
        pipeline::inputs::kSmallImageSet);
  } else if (questions.empty() && analysis.imageSequence &&
             analysis.imageSequence->image_count > pipeline::inputs::kLargeImageSet &&
             !m.confirmedImageOrder) {
    questions = fmt::format(
        "CONFIRMATION_REQUIRED: {} holds {} images (more than {}); say whether they were taken in "
        "order with --image-order sequential, or not with --image-order exhaustive",
        m.source.path.string(), analysis.imageSequence->image_count,
        pipeline::inputs::kLargeImageSet);
  } else if (questions.empty() && analysis.projectionDetection.requires_choice &&
             m.projection == media::VideoProjection::Auto) {
    questions = fmt::format(
        "CONFIRMATION_REQUIRED: the projection of {} cannot be told for sure; pass "
        "--video-projection perspective or --video-projection equirectangular",
        m.source.path.string());
  }
  json::Value shown = analysis.to_json();
  if (json::Value* plan = shown.find("plan"); plan && plan->is_object()) {
    plan->erase("selectedFrames");
    plan->erase("candidateFrames");
  }
  return shown;
}

// The remembered GPU brought in line with the machine's devices by the rule the desktop and the
// agents share (project/settings/gpu_preference.h), saved when it changed.
Result<project::HardwareSettings> hardware_settings_for_inventory(
    const engines::GpuInventory& inventory) {
  TZ_TRY(guard, project::lock_settings());
  TZ_TRY(settings, project::load_settings());
  if (project::reconcile_gpu_preference(settings.hardware, inventory))
    TZ_CHECK(project::save_settings_unlocked(settings));
  return settings.hardware;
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
    if (const auto* d = engines::find_by_selection(inventory, *hw.default_gpu))
      return std::optional(d->selection());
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

// "--source-project" as hyphenated lower case (the parser checked that it is a UUID).
std::string source_project_id(const GenerateCmd& cmd) {
  return json::parse_uuid(*cmd.source_project).value_or(*cmd.source_project);
}

// The options of a re-shoot of "--source-project": every ordinary material's camera relation
// answered (checked before the source is read), the source as it is now, and the model's
// condition. The options' projection is always "perspective": this re-shoot runs on the
// multi-source road, which reads each material's own projection (set by its inspection or by
// --video-projection) and never the options' one, so a panorama capture stays a panorama.
Result<project::ReshootOptions> reshoot_options(const GenerateCmd& cmd,
                                                const pipeline::GenerationInputs& request,
                                                const std::vector<std::string>& identities,
                                                const media::GenerationPolicy& policy,
                                                const engines::EnginePaths& paths) {
  for (const pipeline::MaterialInput& item : request.items)
    if (item.projection != media::VideoProjection::Equirectangular && !item.cameraRelation)
      return fail_message(
          "CONFIRMATION_REQUIRED: --camera-relation is required for every ordinary source");
  TZ_TRY(source, tasks::inspect_reshoot_source(command_line_pipeline(), paths, std::nullopt,
                                               source_project_id(cmd)));
  if (!cmd.model_condition)
    return fail_message("CONFIRMATION_REQUIRED: --model-condition is required");
  project::ReshootOptions options;
  options.condition = choice(&project::model_condition_from_json, *cmd.model_condition);
  options.allow_fallback = policy.auto_retry_enabled;
  options.source_identity = source.source_identity;
  json::Value inputs = json::Value::array();
  for (const std::string& identity : identities) inputs.push_back(json::Value(identity));
  options.input_identity = inputs.dump();
  options.projection = media::VideoProjection::Perspective;
  options.image_matching_strategy = project::ImageMatchingStrategy::Exhaustive;
  return options;
}

std::unexpected<Error> service_failure(const ServiceError& e) {
  return fail_message(e.display());
}

}  // namespace

Status run_generate(const GenerateCmd& cmd, const engines::EnginePaths& paths, std::string& out) {
  TZ_TRY(policy, build_policy(cmd.policy));
  TZ_TRY(read, request_of(cmd));
  TZ_CHECK(pipeline::input_admission::ensure_new_inputs_supported(read));
  TZ_TRY(request, read.canonicalized());
  TZ_CHECK(request.authorized_paths());
  // The parser checked the word; none given is the default.
  const presets::Quality quality =
      presets::quality_from_word(cmd.quality).value_or(presets::Quality::Balanced);

  json::Value materials = json::Value::array();
  std::vector<std::string> identities;  // the analyses' identities, in material order
  std::string unanswered;               // the first question the options leave open
  for (pipeline::MaterialInput& item : request.items) {
    TZ_TRY(analysis, inspect_and_answer(item, cmd, paths, policy, quality, unanswered));
    identities.push_back(item.identity.value_or(std::string()));
    materials.push_back(std::move(analysis));
  }

  TZ_TRY(settings, project::load_settings());
  TZ_TRY(inventory, engines::inventory(paths, true));
  TZ_TRY(hardware, hardware_settings_for_inventory(inventory));
  TZ_TRY(gpu, choose_gpu(cmd, inventory, hardware));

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
    doc.set("inputs", request.to_json());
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
  if (!unanswered.empty()) return fail_message(std::move(unanswered));
  TZ_CHECK(pipeline::inputs::validate_for_camera_policy(request, policy, quality, paths,
                                                        kCameraGroupingVersion));
  std::optional<project::ReshootOptions> reshoot;
  if (cmd.source_project) {
    TZ_TRY(options, reshoot_options(cmd, request, identities, policy, paths));
    reshoot = std::move(options);
  }

  // The run, through the command line's own task records under the projects root: the root is
  // resolved and judged first, so a root that is refused receives nothing, not even the records
  // folder, and everything after goes below the resolved path.
  const stdfs::path given_root = cmd.projects_root ? *cmd.projects_root : settings.projects_root;
  // A relative root is the task service's refusal, said as its creation says it.
  if (!given_root.is_absolute())
    return service_failure(ServiceError("INVALID_PATH", "项目根目录必须为绝对路径"));
  TZ_TRY(projects_root, project::ProjectManager::prepare_root(given_root));
  auto claimed = tasks::claim(projects_root / ".cli-task-records");
  if (!claimed) return service_failure(claimed.error());
  TZ_TRY(run_lock, tasks::TaskService::desktop_execution_lock());
  tasks::TaskService service = tasks::TaskService::at(projects_root / ".cli-task-records")
                                   .with_run_lock(run_lock)
                                   .with_projects_root(projects_root)
                                   .with_pipeline_factory(command_line_pipeline());

  // The request goes whole, one path or many: every material with the identity, projection,
  // image order and answers the inspection gave it, which the run checks again and keeps.
  json::Value parameters = json::Value::object();
  parameters.set("generationPolicy", policy.to_json());
  parameters.set("gpuSelection", gpu->to_json());
  parameters.set("inputs", request.to_json());
  parameters.set("reshootOptions", reshoot ? reshoot->to_json() : json::Value());
  parameters.set("source_project_id",
                 reshoot ? json::Value(source_project_id(cmd)) : json::Value());

  tasks::CreateRequest create;
  create.input_path = request.primary_path();
  create.projects_root = projects_root;
  create.source = "cli";
  create.planner_enabled = true;
  create.quality = quality;
  create.parameters = std::move(parameters);
  // What the registry's load left as it was (a project outside the root, a record that does
  // not read, a registry set aside) goes to the log as a warning record.
  auto task = service.create(create);
  if (!task) return service_failure(task.error());
  auto receipt = service.start(task->task_id, paths);
  // A refused start (another run holds the generation lock) keeps the task it created.
  if (!receipt) return service_failure(receipt.error());

  // Followed until it ends; an interrupt meanwhile ends the process and abandons the run.
  uint64_t printed = 0;
  for (;;) {
    if (auto i = service.initialize(); !i) return service_failure(i.error());
    service.refresh_activity_logs();
    std::optional<tasks::TaskRecord> record;
    {
      auto records = service.records();
      tasks::TaskRecord* found = records->registry.find(task->task_id);
      if (found) record = *found;
    }
    if (!record) return service_failure(ServiceError("TASK_NOT_FOUND", "任务不存在"));
    for (const pipeline::PipelineEvent& e : record->recent_events)
      if (e.sequence > printed) {
        const std::string shown = progress_line(e);
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        std::fflush(stderr);
      }
    printed = record->sequence;
    if (!tasks::is_active(record->status) && service.execution_settled(record->run_id)) {
      // The run ended, but tasks.json does not say so: the user hears it, and the next run
      // settles the record from the project's own files.
      if (auto unsaved = service.unsaved_run(record->run_id))
        return fail_message(fmt::format("{}: The task's records could not be saved: {}",
                                        unsaved->code, unsaved->message));
      if (record->status == tasks::TaskStatus::Completed) {
        out = (record->result ? record->result->pretty() : std::string("null")) + "\n";
        return {};
      }
      if (record->error) return fail_message(record->error->message);
      return fail_message(fmt::format("Task {}", tasks::diagnostic_text(record->status)));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

tasks::PipelineFactory command_line_pipeline() {
  return tasks::runner_pipeline();
}

}  // namespace tz::cli
