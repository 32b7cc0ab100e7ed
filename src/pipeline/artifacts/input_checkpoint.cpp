/*
 * Turns the JSON value of an input checkpoint into a typed InputCheckpointView and stops at the
 * first key it finds with the wrong type. read_input_checkpoint reads the top-level keys and hands
 * each entry of "sources" to read_source; both rely on small readers that take an object and a
 * key. For optional keys null counts as absent and leaves the default of the view in place, while
 * the id and identity of a source must be strings.
 */
#include "pipeline/artifacts/input_checkpoint.h"

#include <limits>
#include <string_view>

namespace tz::pipeline {

namespace {

Error wrong_type(std::string_view key) {
  return Error::json("Invalid input checkpoint: wrong type of \"" + std::string(key) + "\"");
}

bool absent(const json::Value* v) {
  return v == nullptr || v->is_null();
}

// A JSON integer can arrive signed or unsigned, so both kinds are range-checked before narrowing:
// 7 is accepted in either form, while -1 and 4294967296 are refused instead of wrapping to another
// number.
Result<std::optional<uint32_t>> optional_u32(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (absent(v)) return std::optional<uint32_t>();
  if (v->type() == json::Type::UInt && v->as_uint() <= std::numeric_limits<uint32_t>::max())
    return std::optional<uint32_t>(static_cast<uint32_t>(v->as_uint()));
  if (v->type() == json::Type::Int && v->as_int() >= 0 &&
      v->as_int() <= std::numeric_limits<uint32_t>::max())
    return std::optional<uint32_t>(static_cast<uint32_t>(v->as_int()));
  return fail(wrong_type(key));
}

Result<bool> flag(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (absent(v)) return false;
  if (!v->is_bool()) return fail(wrong_type(key));
  return v->as_bool();
}

// Unlike the optional readers, this one treats a missing or null key as an error; an empty string
// passes.
Result<std::string> text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return fail(wrong_type(key));
  return v->as_string();
}

// A missing or null list gives an empty vector, but a null element inside the list is refused like
// any other non-string.
Result<std::vector<std::string>> texts(const json::Value& o, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = o.find(key);
  if (absent(list)) return out;
  if (!list->is_array()) return fail(wrong_type(key));
  for (const json::Value& n : list->items()) {
    if (!n.is_string()) return fail(wrong_type(key));
    out.push_back(n.as_string());
  }
  return out;
}

Result<SourceView> read_source(const json::Value& s) {
  if (!s.is_object()) return fail(wrong_type("sources"));
  SourceView out;
  auto id = text(s, "id");
  if (!id) return fail(id.error());
  out.id = *id;
  auto identity = text(s, "identity");
  if (!identity) return fail(identity.error());
  out.identity = *identity;
  TZ_TRY(names, texts(s, "names"));
  out.names = std::move(names);
  TZ_TRY(originals, texts(s, "originals"));
  out.originals = std::move(originals);
  out.has_camera_assignment = !absent(s.find("cameraAssignment"));
  auto version = optional_u32(s, "ordinaryImagePreparationVersion");
  if (!version) return fail(version.error());
  out.ordinary_image_preparation_version = *version;
  if (const json::Value* video = s.find("video"); !absent(video)) {
    out.has_video = true;
    // A missing or null rotation leaves video_rotation at 0. Negative values are kept, and an
    // unsigned value above INT64_MAX is refused because the signed field cannot hold it.
    if (const json::Value* r = video->is_object() ? video->find("rotation") : nullptr) {
      if (r->type() == json::Type::Int)
        out.video_rotation = r->as_int();
      else if (r->type() == json::Type::UInt && r->as_uint() <= INT64_MAX)
        out.video_rotation = static_cast<int64_t>(r->as_uint());
      else if (!r->is_null())
        return fail(wrong_type("rotation"));
    }
  }
  if (const json::Value* p = s.find("projection"); !absent(p)) {
    if (!p->is_string()) return fail(wrong_type("projection"));
    out.projection = p->as_string();
  }
  return out;
}

}  // namespace

Result<InputCheckpointView> read_input_checkpoint(const json::Value& inputs) {
  if (!inputs.is_object()) return fail(wrong_type("inputs"));
  InputCheckpointView out;
  if (const json::Value* sources = inputs.find("sources"); !absent(sources)) {
    if (!sources->is_array()) return fail(wrong_type("sources"));
    // The order of the sources is kept, and one bad source refuses the whole checkpoint.
    for (const json::Value& s : sources->items()) {
      auto source = read_source(s);
      if (!source) return fail(source.error());
      out.sources.push_back(std::move(*source));
    }
  }
  auto prepared = flag(inputs, "prepared");
  if (!prepared) return fail(prepared.error());
  out.prepared = *prepared;
  auto imported = flag(inputs, "importedReconstruction");
  if (!imported) return fail(imported.error());
  out.imported_reconstruction = *imported;
  if (const json::Value* r = inputs.find("referenceImage"); !absent(r)) {
    if (!r->is_string()) return fail(wrong_type("referenceImage"));
    out.reference_image = r->as_string();
  }
  // One loop can serve the three keys because their fields all have the type
  // std::optional<uint32_t>; another key of that kind needs just one more pair.
  for (auto [key, slot] :
       {std::pair{"cameraGroupingPolicyVersion", &out.camera_grouping_policy_version},
        std::pair{"ordinaryImagePreparationVersion", &out.ordinary_image_preparation_version},
        std::pair{"initShDegree", &out.init_sh_degree}}) {
    auto v = optional_u32(inputs, key);
    if (!v) return fail(v.error());
    *slot = *v;
  }
  // These two values are copied as stored, without a type check, so code that uses them has to
  // check what is inside.
  if (const json::Value* r = inputs.find("request")) out.request = *r;
  if (const json::Value* p = inputs.find("executionPlan")) out.execution_plan = *p;
  out.has_focal_pending_records = !absent(inputs.find("temporaryPngFocalPendingRecords"));
  return out;
}

}  // namespace tz::pipeline
