/*
 * Decides whether a task's inputs may be read and are still what was recorded. check_start_inputs
 * stops at the first failure; without an access rule it skips the authorisation but still makes
 * the other checks. access_request_of turns a generation request into the form the rule takes, and
 * with_invocation_access sets the rule that start_inner later passes in.
 */
#include "tasks/service/start/start_inputs.h"

#include <system_error>

#include "media/panorama/identity.h"
#include "pipeline/materials/inputs/validation.h"
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"

namespace tz::tasks {

namespace {

namespace stdfs = std::filesystem;
using Kind = pipeline::InputsAccessRequest::Material::Kind;

// Null stands for no parameters object, no such key or a JSON null. The pointer looks into record
// and is good only while its parameters stay unchanged.
const json::Value* parameter(const TaskRecord& record, std::string_view key) {
  const auto& p = record.request_parameters;
  const json::Value* v = p && p->is_object() ? p->find(key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

// Gives a Status the service's error type, so that TZ_CHECK can return it from a ServiceResult
// function.
ServiceResult<void> checked(Status s) {
  if (!s) return std::unexpected(ServiceError::from_error(std::move(s).error()));
  return {};
}

}  // namespace

// Either colmap or materials is filled, while read_paths is set in both modes. Each item becomes
// one material: a list of three images gives one material with three paths, a video or folder one
// with a single path.
Result<pipeline::InputsAccessRequest> access_request_of(const pipeline::GenerationInputs& request) {
  pipeline::InputsAccessRequest out;
  if (request.mode == pipeline::GenerationInputs::Mode::Colmap) {
    out.colmap = pipeline::InputsAccessRequest::Colmap{request.input.model, request.input.images,
                                                       request.input.database};
  } else {
    for (const pipeline::MaterialInput& m : request.items) {
      pipeline::InputsAccessRequest::Material material;
      switch (m.source.kind) {
        case pipeline::InputSource::Kind::Video:
          material.kind = Kind::Video;
          material.paths = {m.source.path};
          break;
        case pipeline::InputSource::Kind::ImageFolder:
          material.kind = Kind::ImageFolder;
          material.paths = {m.source.path};
          break;
        case pipeline::InputSource::Kind::Images:
          material.kind = Kind::Images;
          material.paths = m.source.paths;
          break;
      }
      out.materials.push_back(std::move(material));
    }
  }
  TZ_TRY(read, request.authorized_paths());
  out.read_paths = std::move(read);
  return out;
}

ServiceResult<void> check_start_inputs(const TaskRecord& record,
                                       const std::optional<pipeline::InvocationAccess>& access,
                                       const engines::EnginePaths& paths,
                                       const PipelineFactory& factory) {
  const json::Value* inputs = parameter(record, "inputs");
  if (!inputs && access) {
    std::error_code ec;
    // The error code keeps is_directory from throwing; a path that does not exist counts as no
    // directory and goes to the plain authorize.
    TZ_CHECK(checked(stdfs::is_directory(record.input_path, ec)
                         ? access->authorize_image_directory(record.input_path)
                         : access->authorize(record.input_path)));
  }
  if (inputs) {
    auto request = pipeline::GenerationInputs::from_json(*inputs);
    if (!request) return std::unexpected(ServiceError::from_json_error(std::move(request).error()));
    if (access) {
      auto wanted = access_request_of(*request);
      if (!wanted) return std::unexpected(ServiceError::from_error(std::move(wanted).error()));
      TZ_CHECK(checked(access->authorize_inputs(*wanted)));
    }
    // Runs with or without an access rule. A record without a policy is checked against a
    // default-constructed one.
    TZ_CHECK(checked(pipeline::inputs::validate_for_camera_policy(
        *request, record.generation_policy.value_or(media::GenerationPolicy{}), record.quality,
        paths, record.camera_grouping_policy_version)));
  }
  // A re-shoot an agent confirmed: its source must still be the project it inspected.
  const json::Value* options = parameter(record, "reshootOptions");
  const json::Value* confirmed =
      options && options->is_object() ? options->find("sourceIdentity") : nullptr;
  if (record.source == "mcp" && confirmed && confirmed->is_string() && record.source_project_id) {
    auto now = inspect_reshoot_source(factory, paths, access, *record.source_project_id);
    // A source that can no longer be inspected counts as changed too, with the inspection's own
    // text as message.
    if (!now) return std::unexpected(ServiceError("INPUT_CHANGED", now.error().display()));
    if (now->source_identity != confirmed->as_string())
      return std::unexpected(
          ServiceError("INPUT_CHANGED", "Reshoot source changed; inspect and confirm again"));
  }
  if (const json::Value* saved = parameter(record, "videoSourceIdentity");
      saved && saved->is_string()) {
    // With an inputs list, only that request was authorised above and not input_path itself, so
    // this comes before the identity check on that path.
    if (access) TZ_CHECK(checked(access->authorize(record.input_path)));
    TZ_CHECK(media::panorama::confirm_source_identity(record.input_path, saved->as_string()));
  }
  return {};
}

// Callable only on an rvalue: the service is moved on with the rule set, and callers should go on
// with the returned object.
TaskService TaskService::with_invocation_access(pipeline::InvocationAccess access) && {
  invocation_access_ = std::move(access);
  return std::move(*this);
}

}  // namespace tz::tasks
