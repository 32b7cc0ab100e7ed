/*
 * Turns the JSON arguments of the intake tools into typed records and writes two of them back.
 * Each public reader has members_of() check the shape and then hands the resulting map to small
 * helpers that read one key each. All but read_quality() take a missing key as success and leave
 * their output as it was, so a reader tests separately for other members it requires. The map only
 * points into the argument value, which must outlive it. Every failure, at whatever depth, ends in
 * invalid_arguments().
 */
#include "app/mcp/intake/records.h"

#include <algorithm>
#include <initializer_list>

#include "core/records/record_codecs.h"
#include "engines/gpu/selection.h"

namespace tz::app::mcp::intake {

namespace {

using json::Value;

// The object's members, each key one of `keys`; null values left out (null means not given).
// A record may also come as the array of all its members in the order of `keys` (null for one
// not given).
std::optional<std::map<std::string, const Value*>> members_of(
    const Value& v, std::initializer_list<std::string_view> keys) {
  std::map<std::string, const Value*> out;
  // In the array form the order of `keys` is part of the contract. With the keys of
  // read_source_answers(), [null, true, null, "same"] gives small_images and camera_relation, and
  // a list of three is refused. Moving a key in a reader's list would silently change what such
  // arrays mean.
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() != keys.size()) return std::nullopt;
    auto key = keys.begin();
    for (const Value& item : items) {
      if (!item.is_null()) out[std::string(*key)] = &item;
      ++key;
    }
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (const auto& m : v.members()) {
    if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) return std::nullopt;
    // A repeated key is refused even if one of the two is null, which is why nulls are dropped
    // only after this loop.
    if (out.count(m.key)) return std::nullopt;
    out[m.key] = &m.value;
  }
  for (auto it = out.begin(); it != out.end();) {
    if (it->second->is_null())
      it = out.erase(it);
    else
      ++it;
  }
  return out;
}

// An absent key gives true with `out` untouched; a value that is not a string or that from_json
// refuses gives false. `out` is written only on success.
template <class T, class F>
bool read_enum(const std::map<std::string, const Value*>& m, std::string_view key,
               std::optional<T>& out, F from_json) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return true;
  if (!it->second->is_string()) return false;
  auto read = from_json(*it->second);
  if (!read) return false;
  out = *read;
  return true;
}

bool read_bool(const std::map<std::string, const Value*>& m, std::string_view key,
               std::optional<bool>& out) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return true;
  if (!it->second->is_bool()) return false;
  out = it->second->as_bool();
  return true;
}

bool read_text(const std::map<std::string, const Value*>& m, std::string_view key,
               std::optional<std::string>& out) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return true;
  if (!it->second->is_string()) return false;
  out = it->second->as_string();
  return true;
}

// read_text() fills `out`, which is then replaced by the form parse_uuid() returns. After a failed
// parse it still holds the raw text, so the caller must drop the record. `out` has to come in
// empty, or an absent key would have its old content parsed.
bool read_uuid(const std::map<std::string, const Value*>& m, std::string_view key,
               std::optional<std::string>& out) {
  if (!read_text(m, key, out)) return false;
  if (!out) return true;
  auto id = json::parse_uuid(*out);
  if (!id) return false;
  out = *id;
  return true;
}

bool read_policy(const std::map<std::string, const Value*>& m,
                 std::optional<media::GenerationPolicy>& out) {
  auto it = m.find("generation_policy");
  if (it == m.end()) return true;
  auto read = media::GenerationPolicy::from_json(*it->second);
  if (!read) return false;
  out = *read;
  return true;
}

// An absent key, or a null dropped by members_of(), is refused here, so the Balanced default of
// the records never stands in for a quality that was not given.
bool read_quality(const std::map<std::string, const Value*>& m, presets::Quality& out) {
  auto it = m.find("quality");
  if (it == m.end() || !it->second->is_string()) return false;
  auto q = presets::quality_from_json(*it->second);
  if (!q) return false;
  out = *q;
  return true;
}

// The selection is parsed only to check it; the JSON is kept as received, so
// CreateRequest::to_json() can write it back unchanged.
bool read_gpu(const std::map<std::string, const Value*>& m, std::optional<Value>& out) {
  auto it = m.find("gpu_selection");
  if (it == m.end()) return true;
  if (!engines::GpuSelection::from_json(*it->second)) return false;
  out = *it->second;
  return true;
}

// An empty object is accepted and leaves all four answers unset, while null in place of the record
// is refused, since members_of() takes only an object or an array.
ServiceResult<SourceAnswers> read_source_answers(const Value& v) {
  auto m = members_of(v, {"input_projection", "small_images", "image_order", "camera_relation"});
  SourceAnswers a;
  if (!m ||
      !read_enum(*m, "input_projection", a.input_projection, media::video_projection_from_json) ||
      !read_bool(*m, "small_images", a.small_images) ||
      !read_enum(*m, "image_order", a.image_order, project::image_matching_strategy_from_json) ||
      !read_enum(*m, "camera_relation", a.camera_relation, project::camera_relation_from_json))
    return std::unexpected(invalid_arguments());
  return a;
}

template <class T>
Value text_or_null(const std::optional<T>& v) {
  return v ? Value(to_json_string(*v)) : Value();
}

}  // namespace

ServiceError invalid_arguments() {
  return ServiceError("INVALID_ARGUMENT", "工具参数无效");
}

Value Answers::to_json() const {
  Value v = Value::object();
  v.set("camera_relation", text_or_null(camera_relation));
  v.set("image_order", text_or_null(image_order));
  v.set("input_projection",
        input_projection ? Value(media::to_json_string(*input_projection)) : Value());
  v.set("model_condition", text_or_null(model_condition));
  v.set("small_images", small_images ? Value(*small_images) : Value());
  return v;
}

// Tests whether an answer was given, not its value: with small_images set to false this returns
// false.
bool Answers::empty() const {
  return !input_projection && !small_images && !image_order && !model_condition && !camera_relation;
}

// Gives the answers the shape questions() takes, under one material id. The initialiser is
// positional and has to follow the field order of SourceAnswers; the model condition concerns the
// whole request, so it goes beside the map.
MaterialsAnswers Answers::as_materials(const std::string& id) const {
  MaterialsAnswers m;
  m.model_condition = model_condition;
  m.inputs[id] = SourceAnswers{input_projection, small_images, image_order, camera_relation};
  return m;
}

// The array form differs from that of read_source_answers(): model_condition takes the fourth
// place here and camera_relation moves to the fifth.
ServiceResult<Answers> read_answers(const Value& v) {
  auto m = members_of(
      v, {"input_projection", "small_images", "image_order", "model_condition", "camera_relation"});
  Answers a;
  if (!m ||
      !read_enum(*m, "input_projection", a.input_projection, media::video_projection_from_json) ||
      !read_bool(*m, "small_images", a.small_images) ||
      !read_enum(*m, "image_order", a.image_order, project::image_matching_strategy_from_json) ||
      !read_enum(*m, "model_condition", a.model_condition, project::model_condition_from_json) ||
      !read_enum(*m, "camera_relation", a.camera_relation, project::camera_relation_from_json))
    return std::unexpected(invalid_arguments());
  return a;
}

ServiceResult<MaterialsAnswers> read_materials_answers(const Value& v) {
  auto m = members_of(v, {"model_condition", "inputs"});
  MaterialsAnswers a;
  if (!m ||
      !read_enum(*m, "model_condition", a.model_condition, project::model_condition_from_json))
    return std::unexpected(invalid_arguments());
  // "inputs" itself must be an object, since its keys are free material ids, but each value under
  // it may use either form of members_of(). The ids are not compared with a request here;
  // questions() does not use one that matches no item.
  if (auto it = m->find("inputs"); it != m->end()) {
    if (!it->second->is_object()) return std::unexpected(invalid_arguments());
    for (const auto& member : it->second->members()) {
      auto source = read_source_answers(member.value);
      if (!source) return std::unexpected(source.error());
      a.inputs[member.key] = *source;
    }
  }
  return a;
}

namespace {

// Shared by read_request() and read_create(), which first pass their own key lists to
// members_of(), so a key meant only for creation is still refused in an inspection. The error of
// GenerationInputs::from_json() is dropped in favour of the common refusal.
ServiceResult<Request> read_request_members(const std::map<std::string, const Value*>& m) {
  Request r;
  auto inputs = m.find("inputs");
  if (inputs == m.end()) return std::unexpected(invalid_arguments());
  auto read = pipeline::GenerationInputs::from_json(*inputs->second);
  if (!read) return std::unexpected(invalid_arguments());
  r.inputs = std::move(*read);
  if (!read_quality(m, r.quality) || !read_policy(m, r.generation_policy) ||
      !read_uuid(m, "source_project_id", r.source_project_id))
    return std::unexpected(invalid_arguments());
  return r;
}

}  // namespace

ServiceResult<InspectRequest> read_inspect_request(const Value& v) {
  auto m = members_of(v, {"input_path", "quality", "generation_policy", "source_project_id"});
  InspectRequest r;
  std::optional<std::string> path;
  // read_text() reports a missing key as success, so the path goes through a local optional and
  // !path turns its absence into a refusal.
  if (!m || !read_text(*m, "input_path", path) || !path || !read_quality(*m, r.quality) ||
      !read_policy(*m, r.generation_policy) ||
      !read_uuid(*m, "source_project_id", r.source_project_id))
    return std::unexpected(invalid_arguments());
  r.input_path = *path;
  return r;
}

ServiceResult<Request> read_request(const Value& v) {
  auto m = members_of(v, {"inputs", "quality", "generation_policy", "source_project_id"});
  if (!m) return std::unexpected(invalid_arguments());
  return read_request_members(*m);
}

ServiceResult<Create> read_create(const Value& v) {
  auto m = members_of(
      v, {"inputs", "quality", "client_request_id", "generation_policy", "source_project_id",
          "preflight_id", "input_source_identity", "answers", "gpu_selection"});
  if (!m) return std::unexpected(invalid_arguments());
  auto request = read_request_members(*m);
  if (!request) return std::unexpected(request.error());
  Create c;
  c.request = std::move(*request);
  std::optional<std::string> id;
  if (!read_text(*m, "client_request_id", id) || !id) return std::unexpected(invalid_arguments());
  c.client_request_id = *id;
  if (!read_uuid(*m, "preflight_id", c.preflight_id) ||
      !read_text(*m, "input_source_identity", c.input_source_identity) ||
      !read_gpu(*m, c.gpu_selection))
    return std::unexpected(invalid_arguments());
  if (auto it = m->find("answers"); it != m->end()) {
    auto answers = read_materials_answers(*it->second);
    if (!answers) return std::unexpected(answers.error());
    c.answers = std::move(*answers);
  }
  return c;
}

// The null test has to come before members_of(), which drops nulls and would make this one look
// like a missing key. Only the object form is tested, as in the array form null is the way to
// leave a member out.
ServiceResult<CreateRequest> read_create_request(const Value& v) {
  // "answers": null is refused; every other optional key reads null as not given.
  if (const Value* a = v.is_object() ? v.find("answers") : nullptr; a && a->is_null())
    return std::unexpected(invalid_arguments());
  auto m = members_of(
      v, {"generation_policy", "input_path", "quality", "client_request_id", "source_project_id",
          "reshoot_options", "preflight_id", "input_source_identity", "answers", "gpu_selection"});
  if (!m) return std::unexpected(invalid_arguments());
  CreateRequest r;
  std::optional<std::string> path, id;
  if (!read_text(*m, "input_path", path) || !path || !read_text(*m, "client_request_id", id) ||
      !id || !read_quality(*m, r.quality) || !read_policy(*m, r.generation_policy) ||
      !read_uuid(*m, "source_project_id", r.source_project_id) ||
      !read_uuid(*m, "preflight_id", r.preflight_id) ||
      !read_text(*m, "input_source_identity", r.input_source_identity) ||
      !read_gpu(*m, r.gpu_selection))
    return std::unexpected(invalid_arguments());
  r.input_path = *path;
  r.client_request_id = *id;
  if (auto it = m->find("reshoot_options"); it != m->end()) {
    auto options = project::ReshootOptions::from_json(*it->second);
    if (!options) return std::unexpected(invalid_arguments());
    r.reshoot_options = *options;
  }
  if (auto it = m->find("answers"); it != m->end()) {
    auto answers = read_answers(*it->second);
    if (!answers) return std::unexpected(answers.error());
    r.answers = *answers;
  }
  return r;
}

// The answers are written as an object even when none was given, with five nulls in it;
// read_create_request() accepts that form, whereas it refuses a plain null there.
Value CreateRequest::to_json() const {
  Value v = Value::object();
  v.set("generation_policy", generation_policy ? generation_policy->to_json() : Value());
  v.set("input_path", input_path);
  v.set("quality", Value(presets::to_json_string(quality)));
  v.set("client_request_id", client_request_id);
  v.set("source_project_id", source_project_id ? Value(*source_project_id) : Value());
  v.set("reshoot_options", reshoot_options ? reshoot_options->to_json() : Value());
  v.set("preflight_id", preflight_id ? Value(*preflight_id) : Value());
  v.set("input_source_identity", input_source_identity ? Value(*input_source_identity) : Value());
  v.set("answers", answers.to_json());
  v.set("gpu_selection", gpu_selection ? *gpu_selection : Value());
  return v;
}

}  // namespace tz::app::mcp::intake
