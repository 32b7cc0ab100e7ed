#include <algorithm>
#include <system_error>

#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "pipeline/materials/input_admission/admission.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/materials/inputs/validation.h"
#include "presets/config_scope.h"
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

ServiceError service_error_of(Error e) {
  if (const IoError* io = e.io_error(); io && e.innermost().is(Error::Kind::Io))
    return ServiceError::from_io(*io);
  return ServiceError::from_error(std::move(e));
}

namespace {

// The rule versions a task created now carries.
constexpr uint32_t kCameraGroupingPolicyVersion = 2;
constexpr uint32_t kOrdinaryImagePreparationVersion = 1;

ServiceError invalid_data(std::string message) {
  return ServiceError("INVALID_DATA", std::move(message));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A path as the file system names it: symbolic links and "." or ".." resolved as far as the
// path exists, and no trailing separator, so "/data/projects/" and "/data/projects" are one root.
stdfs::path canonical_form(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(path, ec);
  if (ec) out = path.lexically_normal();
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return canonical_form(a) == canonical_form(b);
}

ServiceResult<TaskRecord> create_job(TaskService& service, const CreateRequest& request,
                                     const presets::PipelineOptimizationConfig& config) {
  // 1-3: the request parameters, normalised, without the two rule versions.
  auto params = generation_parameters(request.parameters);
  if (!params) return std::unexpected(std::move(params).error());
  json::Value parameters = std::move(*params);
  std::optional<pipeline::GenerationInputs> materials;
  if (const json::Value* inputs = parameters.find("inputs"); inputs && !inputs->is_null()) {
    auto read = pipeline::GenerationInputs::from_json(*inputs);
    if (!read) return std::unexpected(ServiceError::from_json_error(std::move(read).error()));
    auto canonical = read->canonicalized();
    if (!canonical) return std::unexpected(ServiceError::from_error(std::move(canonical).error()));
    parameters.set("inputs", canonical->to_json());
    materials = std::move(*canonical);
  }
  if (!parameters.is_object())
    return std::unexpected(invalid_data("Invalid saved generation parameters"));
  parameters.erase("cameraGroupingPolicyVersion");
  parameters.erase("ordinaryImagePreparationVersion");

  std::lock_guard gate(service.start_gate());
  if (auto loaded = service.load_locked(); !loaded) return std::unexpected(loaded.error());

  if (request.client_request_id) {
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
  if (request.task_id) {
    auto records = service.records();
    TaskRecord* found = records->registry.find(*request.task_id);
    if (found) {
      // A reused workspace task id is the same kind of key, matched by the whole request: every
      // argument the task records, the paths in their canonical form.
      if (same_path(found->input_path, request.input_path) &&
          same_path(found->projects_root, request.projects_root) &&
          found->quality == request.quality && found->planner_enabled == request.planner_enabled &&
          found->source == request.source &&
          found->client_request_id == request.client_request_id &&
          camera_grouping_request_intent(found->request_parameters) ==
              camera_grouping_request_intent(parameters))
        return *found;
      return std::unexpected(ServiceError("IDEMPOTENCY_CONFLICT", "相同任务 ID 已用于不同参数"));
    }
  }

  // 8: the rule versions in force.
  std::optional<json::Value> stamped = std::move(parameters);
  if (auto s = sync_saved_camera_grouping_policy(stamped, kCameraGroupingPolicyVersion); !s)
    return std::unexpected(s.error());
  if (auto s = sync_saved_ordinary_image_preparation(stamped, kOrdinaryImagePreparationVersion); !s)
    return std::unexpected(s.error());

  // 9: only inputs a new generation accepts.
  if (materials) {
    if (auto s = pipeline::input_admission::ensure_new_inputs_supported(*materials); !s)
      return std::unexpected(ServiceError::from_error(std::move(s).error()));
  } else {
    // A path that is not there holds no COLMAP data: step 10 names it as missing.
    auto colmap = pipeline::input_admission::path_contains_colmap_input(request.input_path);
    std::error_code missing;
    if (!colmap && stdfs::exists(request.input_path, missing))
      return std::unexpected(ServiceError::from_error(std::move(colmap).error()));
    if (colmap && *colmap)
      return std::unexpected(
          ServiceError::from_error(Error::unsupported_input(InputAdmissionReason::ColmapDisabled)));
  }

  // 10: the input must exist.
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(request.input_path, ec);
  if (ec) return std::unexpected(ServiceError("INVALID_PATH", "本地输入不存在或不可访问"));
  const bool is_folder = stdfs::is_directory(canonical, ec);

  // 11: the materials are still the files that were inspected.
  if (materials)
    if (auto s = materials->check_identities(); !s)
      return std::unexpected(ServiceError::from_error(std::move(s).error()));

  // 12: the policy must read.
  std::optional<media::GenerationPolicy> policy;
  if (const json::Value* p = stamped->find("generationPolicy"); p && !p->is_null()) {
    auto read = media::GenerationPolicy::from_json(*p);
    if (!read) return std::unexpected(ServiceError::from_json_error(std::move(read).error()));
    policy = *read;
  }

  // 13: one camera per image set; a single folder is validated as one image material.
  {
    const media::GenerationPolicy checked = policy.value_or(media::GenerationPolicy{});
    std::optional<pipeline::GenerationInputs> grouped = materials;
    if (!grouped && is_folder) {
      pipeline::MaterialInput folder =
          pipeline::new_material(pipeline::InputSource::image_folder(canonical));
      folder.id = "input";
      grouped = pipeline::GenerationInputs::materials({std::move(folder)});
    }
    if (grouped)
      if (auto s = pipeline::inputs::validate_camera_grouping_inputs(
              checked, kCameraGroupingPolicyVersion, *grouped, request.quality);
          !s)
        return std::unexpected(ServiceError::from_error(std::move(s).error()));
  }
  // 14: a single file must be a video of the two supported containers.
  if (!materials && !is_folder) {
    const std::string ext = canonical.extension().string();
    if (!(ascii_iequals(ext, ".mp4") || ascii_iequals(ext, ".mov")))
      return std::unexpected(ServiceError("INVALID_INPUT", "仅支持 MP4/MOV 或图片目录"));
  }
  // 15.
  if (!request.projects_root.is_absolute())
    return std::unexpected(ServiceError("INVALID_PATH", "项目根目录必须为绝对路径"));

  TaskRecord record;
  record.task_id = request.task_id.value_or(crypto::uuid_v4());
  record.schema_version = 1;
  record.status = TaskStatus::Created;
  record.revision = 1;
  record.sequence = 0;
  record.created_at = record.updated_at = now_utc();
  record.input_path = canonical;
  const bool single_video = materials && materials->items.size() == 1 &&
                            materials->items[0].source.kind == pipeline::InputSource::Kind::Video;
  const bool images = materials ? !single_video : is_folder;
  record.input_type = images ? project::ProjectInputType::Images : project::ProjectInputType::Video;
  record.projects_root = request.projects_root;
  record.quality = request.quality;
  record.planner_enabled = request.planner_enabled;
  record.source = request.source;
  record.client_request_id = request.client_request_id;
  record.task_kind = "generation";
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
  record.configuration = config;
  record.request_parameters = std::move(stamped);
  record.ordinary_image_preparation_version = kOrdinaryImagePreparationVersion;
  record.camera_grouping_policy_version = kCameraGroupingPolicyVersion;
  record.ba_policy_version = 1;
  record.brush_execution_options = project::BrushExecutionOptions{};

  {
    auto records = service.records();
    records->registry.put(record.task_id, record);
  }
  if (auto p = service.persist(); !p) {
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
  return run_as_job("CREATE_FAILED", [service, request, config]() mutable {
    return create_job(service, request, *config);
  });
}

}  // namespace tz::tasks
