#pragma once
// The argument records of the generation intake: the answers an agent passes for the questions
// of one input or of several, and the multi-input inspection request. Readers are strict: an
// unknown key, a value of the wrong type or a text outside its enumeration refuses the whole
// record with INVALID_ARGUMENT "工具参数无效" (the reader's own text never reaches the agent).
#include <map>
#include <optional>
#include <string>

#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "media/images/projection.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/inputs/request.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/frames.h"
#include "project/reshoot/reshoot.h"

namespace tz::app::mcp::intake {

// One material's answers.
struct SourceAnswers {
  std::optional<media::VideoProjection> input_projection;
  std::optional<bool> small_images;
  std::optional<project::ImageMatchingStrategy> image_order;
  std::optional<project::CameraRelation> camera_relation;
};

// The answers of a multi-input request: the model condition and per material id its answers.
struct MaterialsAnswers {
  std::optional<project::ModelCondition> model_condition;
  std::map<std::string, SourceAnswers> inputs;
};

// The answers of a single input.
struct Answers {
  std::optional<media::VideoProjection> input_projection;
  std::optional<bool> small_images;
  std::optional<project::ImageMatchingStrategy> image_order;
  std::optional<project::ModelCondition> model_condition;
  std::optional<project::CameraRelation> camera_relation;

  // All five keys, null for an unanswered one.
  json::Value to_json() const;
  bool empty() const;
  MaterialsAnswers as_materials(const std::string& id) const;
};

// inspect_generation_input for one input.
struct InspectRequest {
  std::string input_path;
  presets::Quality quality = presets::Quality::Balanced;
  std::optional<media::GenerationPolicy> generation_policy;
  std::optional<std::string> source_project_id;
};

// inspect_generation_input with "inputs".
struct Request {
  pipeline::GenerationInputs inputs;
  presets::Quality quality = presets::Quality::Balanced;
  std::optional<media::GenerationPolicy> generation_policy;
  std::optional<std::string> source_project_id;
};

// create_generation_task with "inputs".
struct Create {
  Request request;
  std::string client_request_id;
  std::optional<std::string> preflight_id;
  std::optional<std::string> input_source_identity;
  MaterialsAnswers answers;
  std::optional<json::Value> gpu_selection;
};

// create_generation_task for one input.
struct CreateRequest {
  std::optional<media::GenerationPolicy> generation_policy;
  std::string input_path;
  presets::Quality quality = presets::Quality::Balanced;
  std::string client_request_id;
  std::optional<std::string> source_project_id;
  std::optional<project::ReshootOptions> reshoot_options;
  std::optional<std::string> preflight_id;
  std::optional<std::string> input_source_identity;
  Answers answers;
  std::optional<json::Value> gpu_selection;

  // All ten keys in declaration order, absent values as null.
  json::Value to_json() const;
};

ServiceResult<Answers> read_answers(const json::Value& v);
ServiceResult<MaterialsAnswers> read_materials_answers(const json::Value& v);
ServiceResult<InspectRequest> read_inspect_request(const json::Value& v);
ServiceResult<Request> read_request(const json::Value& v);
ServiceResult<Create> read_create(const json::Value& v);
ServiceResult<CreateRequest> read_create_request(const json::Value& v);

// The refusal every reader gives.
ServiceError invalid_arguments();

}  // namespace tz::app::mcp::intake
