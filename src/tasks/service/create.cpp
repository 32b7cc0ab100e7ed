/*
 * Turns a creation request into a saved task record with status Created; nothing is started here.
 * TaskService::create captures the caller's configuration and runs create_job as a job, which
 * normalises the parameters, answers repeated requests with the earlier task, checks the input and
 * then inserts, persists and announces the record. The start gate is held from the registry load
 * to the end, so the search for duplicates and the insertion act as one step.
 */
#include <algorithm>
#include <system_error>

#include "core/crypto.h"
#include "core/record_codecs.h"
#include "presets/config_scope.h"
#include "tasks/registry.h"
#include "tasks/service/jobs.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

// The I/O form is used only when the innermost error is itself of kind Io; an I/O error found
// elsewhere in the chain takes the general conversion.
ServiceError service_error_of(Error e) {
  if (const IoError* io = e.io_error(); io && e.innermost().is(Error::Kind::Io))
    return ServiceError::from_io(*io);
  return ServiceError::from_error(std::move(e));
}

namespace {

ServiceError invalid_data(std::string message) {
  return ServiceError("INVALID_DATA", std::move(message));
}

// A materials request as the task layer needs it before the material records exist in full: a
// tagged object whose COLMAP mode is refused and whose materials each name a source kind.
struct MaterialsShape {
  size_t count = 0;
  // True only for a request of exactly one item whose kind is "video".
  bool single_video = false;
};
// Checks only the mode and each item's source kind. An absent mode, an unknown mode and a refused
// one give different errors, and an empty item list is unsupported input rather than malformed
// data.
ServiceResult<MaterialsShape> read_inputs(const json::Value& inputs) {
  const json::Value* mode = inputs.is_object() ? inputs.find("mode") : nullptr;
  if (!mode || !mode->is_string()) return std::unexpected(invalid_data("missing field `mode`"));
  if (mode->as_string() == "colmap")
    return std::unexpected(
        ServiceError::from_error(Error::unsupported_input(InputAdmissionReason::ColmapDisabled)));
  if (mode->as_string() != "materials")
    return std::unexpected(invalid_data("unknown variant `" + mode->as_string() +
                                        "`, expected `colmap` or `materials`"));
  const json::Value* items = inputs.find("items");
  if (!items || !items->is_array()) return std::unexpected(invalid_data("missing field `items`"));
  if (items->items().empty())
    return std::unexpected(
        ServiceError::from_error(Error::unsupported_input(InputAdmissionReason::UnsupportedInput)));
  MaterialsShape shape;
  shape.count = items->items().size();
  for (const json::Value& item : items->items()) {
    const json::Value* source = item.is_object() ? item.find("source") : nullptr;
    const json::Value* kind = source && source->is_object() ? source->find("kind") : nullptr;
    if (!kind || !kind->is_string()) return std::unexpected(invalid_data("missing field `kind`"));
    // One "video" item gives true and one item of another kind gives false. Two videos make count
    // 2, so the flag stays false and create_job records the input as Images.
    if (shape.count == 1) shape.single_video = kind->as_string() == "video";
  }
  return shape;
}

// Folds only A to Z, whatever the locale, and other bytes must match exactly. Texts of different
// length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

ServiceResult<TaskRecord> create_job(TaskService& service, const CreateRequest& request,
                                     const presets::PipelineOptimizationConfig& config) {
  // 1-3: the request parameters, normalised, without the two rule versions.
  auto params = generation_parameters(request.parameters);
  if (!params) return std::unexpected(std::move(params).error());
  json::Value parameters = std::move(*params);
  std::optional<MaterialsShape> materials;
  // An absent or null inputs field leaves materials empty, which later means that input_path alone
  // decides the input type.
  if (const json::Value* inputs = parameters.find("inputs"); inputs && !inputs->is_null()) {
    auto shape = read_inputs(*inputs);
    if (!shape) return std::unexpected(std::move(shape).error());
    materials = *shape;
  }
  if (!parameters.is_object())
    return std::unexpected(invalid_data("Invalid saved generation parameters"));
  // Versions sent by the caller are dropped here; the ones in force are stamped further down,
  // after the duplicate checks have compared the parameters.
  parameters.erase("cameraGroupingPolicyVersion");
  parameters.erase("ordinaryImagePreparationVersion");

  // Two simultaneous requests with one key are serialised here: the second finds the record that
  // the first inserted instead of creating another task.
  std::lock_guard gate(service.start_gate());
  if (auto loaded = service.load_locked(); !loaded) return std::unexpected(loaded.error());

  if (request.client_request_id) {
    // The length is counted in bytes, not characters: 256 bytes pass, while 0 or 257 are refused.
    const size_t n = request.client_request_id->size();
    if (n < 1 || n > 256)
      return std::unexpected(
          ServiceError("INVALID_ARGUMENT", "client_request_id 必须为 1–256 字节"));
    auto records = service.records();
    for (const auto& [id, record] : records->registry.tasks) {
      if (record.client_request_id != request.client_request_id) continue;
      // The same key may only ever name the same request: a different request under it is a
      // caller's mistake, never answered with the earlier task as if it had been created.
      if (camera_grouping_request_intent(record.request_parameters) ==
          camera_grouping_request_intent(parameters))
        return record;
      return std::unexpected(
          ServiceError("IDEMPOTENCY_CONFLICT", "相同 client_request_id 已用于不同参数"));
    }
  }
  // Reached only when no record carries the client key, so that key takes precedence over the task
  // id.
  if (request.task_id) {
    auto records = service.records();
    auto found = records->registry.tasks.find(*request.task_id);
    if (found != records->registry.tasks.end()) {
      // A reused workspace task id is the same kind of key: compared by the request's intent.
      if (camera_grouping_request_intent(found->second.request_parameters) ==
          camera_grouping_request_intent(parameters))
        return found->second;
      return std::unexpected(ServiceError("IDEMPOTENCY_CONFLICT", "相同任务 ID 已用于不同参数"));
    }
  }

  // 8: the rule versions in force.
  std::optional<json::Value> stamped = std::move(parameters);
  if (auto s = sync_saved_camera_grouping_policy(stamped, 2); !s) return std::unexpected(s.error());
  if (auto s = sync_saved_ordinary_image_preparation(stamped, 1); !s)
    return std::unexpected(s.error());

  // 10: the input must exist.
  std::error_code ec;
  // Resolves links and relative parts and fails if the path does not exist; the record stores this
  // resolved path, not the text the caller sent.
  const stdfs::path canonical = stdfs::canonical(request.input_path, ec);
  if (ec) return std::unexpected(ServiceError("INVALID_PATH", "本地输入不存在或不可访问"));
  const bool is_folder = stdfs::is_directory(canonical, ec);

  // 12: the policy must read.
  std::optional<media::GenerationPolicy> policy;
  if (const json::Value* p = stamped->find("generationPolicy"); p && !p->is_null()) {
    auto read = media::GenerationPolicy::from_json(*p);
    if (!read) return std::unexpected(ServiceError::from_json_error(std::move(read).error()));
    policy = *read;
  }
  // 14: a single file must be a video of the two supported containers.
  if (!materials && !is_folder) {
    // The test looks at the name's extension, not the content: "clip.MP4" passes and "clip.avi" is
    // refused. Folders and materials requests skip it.
    const std::string ext = canonical.extension().string();
    if (!(ascii_iequals(ext, ".mp4") || ascii_iequals(ext, ".mov")))
      return std::unexpected(ServiceError("INVALID_INPUT", "仅支持 MP4/MOV 或图片目录"));
  }
  // 15.
  if (!request.projects_root.is_absolute())
    return std::unexpected(ServiceError("INVALID_PATH", "项目根目录必须为绝对路径"));

  TaskRecord record;
  // A supplied id that is already registered has returned above, so the insertion below cannot
  // replace another task.
  record.task_id = request.task_id.value_or(crypto::uuid_v4());
  record.schema_version = 1;
  record.status = TaskStatus::Created;
  record.revision = 1;
  record.sequence = 0;
  record.created_at = record.updated_at = now_utc();
  record.input_path = canonical;
  // Materials decide the type when present, even if input_path is a folder; otherwise a folder
  // means images and a file means video.
  const bool images = materials ? !materials->single_video : is_folder;
  record.input_type = images ? project::ProjectInputType::Images : project::ProjectInputType::Video;
  record.projects_root = request.projects_root;
  record.quality = request.quality;
  record.planner_enabled = request.planner_enabled;
  record.source = request.source;
  record.client_request_id = request.client_request_id;
  record.task_kind = "generation";
  // A reshoot needs both reshootOptions and source_project_id. With either absent or null the task
  // stays "generation", and a source id that is not a valid UUID fails the creation.
  if (const json::Value* r = stamped->find("reshootOptions"); r && !r->is_null()) {
    if (const json::Value* sp = stamped->find("source_project_id"); sp && !sp->is_null()) {
      auto id = sp->is_string() ? json::parse_uuid(sp->as_string()) : std::nullopt;
      if (!id) return std::unexpected(invalid_data("Invalid source_project_id"));
      record.source_project_id = *id;
      record.task_kind = "reshoot";
    }
  }
  record.generation_policy = policy;
  if (const json::Value* g = stamped->find("gpuSelection"); g && !g->is_null()) {
    auto gpu = engines::GpuSelection::from_json(*g);
    if (!gpu) return std::unexpected(ServiceError::from_json_error(std::move(gpu).error()));
    record.gpu_selection = *gpu;
  }
  // Stored with the task because the execution job later runs the pipeline under this
  // configuration, not under whatever is in force by then.
  record.configuration = config;
  // Moved only now, since the lookups of policy, reshoot and GPU fields above read from it.
  record.request_parameters = std::move(stamped);
  // These two numbers must match the ones passed to the sync calls above, or the record and its
  // own parameters would disagree.
  record.ordinary_image_preparation_version = 1;
  record.camera_grouping_policy_version = 2;
  record.ba_policy_version = 1;
  record.brush_execution_options = project::BrushExecutionOptions{};

  {
    auto records = service.records();
    records->registry.tasks[record.task_id] = record;
  }
  if (auto p = service.persist(); !p) {
    // Takes the record out again, so a task that was never saved does not stay in memory to answer
    // a retry as a duplicate. No notification has been sent at this point.
    service.records()->registry.tasks.erase(record.task_id);
    return std::unexpected(p.error());
  }
  service.notify(record.task_id);
  return record;
}

}  // namespace

ServiceResult<TaskRecord> TaskService::create(const CreateRequest& request) {
  TaskService service = *this;
  // The configuration in force for the caller, not for the pool thread the job runs on.
  presets::ConfigHandle config = presets::pipeline_optimization_config();
  // The request is captured by value because the caller's reference may not outlive the job.
  return run_as_job("CREATE_FAILED", [service, request, config]() mutable {
    return create_job(service, request, *config);
  });
}

}  // namespace tz::tasks
