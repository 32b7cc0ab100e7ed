/*
 * Takes a parsed Request through path authorisation, canonical form, policy rules, an optional
 * reshoot source and one inspection per material, and gathers the results in a Preflight. A hash
 * over them then decides between an equal record already held in the process-wide RecentCache and
 * a new one with its own id. The order matters: no material is inspected before authorize() has
 * passed, and the first failure ends the call. questions() and inspection_answer() only read a
 * finished Preflight, the second wrapping the open questions with the estimate, GPU inventory and
 * materials.
 */
#include "app/mcp/intake/preflight.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "app/mcp/agent/gpu.h"
#include "app/mcp/agent_safe.h"
#include "app/mcp/intake/recent_cache.h"
#include "app/mcp/intake/texts.h"
#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/input_admission/admission.h"
#include "pipeline/materials/inputs/validation.h"
#include "pipeline/planning/catalog_samples.h"
#include "tasks/service/run/pipeline_run.h"

namespace tz::app::mcp::intake {

namespace {

using json::Value;
namespace stdfs = std::filesystem;

ServiceError converted(Error e) {
  return ServiceError::from_error(std::move(e));
}

// The paths of the request in the order they are checked: each material's path or listed
// images; for a COLMAP request its model folder, the model files there, the images folder and
// the database (or its parent when it does not exist yet).
std::vector<stdfs::path> named_paths(const pipeline::GenerationInputs& inputs) {
  std::vector<stdfs::path> out;
  // The error_code form of exists() does not throw: a path that cannot be examined counts as
  // absent, so a model file is left out of the list and a database is replaced by its parent
  // folder.
  std::error_code ec;
  if (inputs.mode == pipeline::GenerationInputs::Mode::Materials) {
    for (const auto& item : inputs.items) {
      if (item.source.kind == pipeline::InputSource::Kind::Images)
        out.insert(out.end(), item.source.paths.begin(), item.source.paths.end());
      else
        out.push_back(item.source.path);
    }
    return out;
  }
  const auto& c = inputs.input;
  out.push_back(c.model);
  for (std::string_view f :
       {"cameras.bin", "images.bin", "points3D.bin", "cameras.txt", "images.txt", "points3D.txt"})
    if (stdfs::exists(c.model / f, ec)) out.push_back(c.model / f);
  out.push_back(c.images);
  if (c.database)
    out.push_back(stdfs::exists(*c.database, ec) ? *c.database : c.database->parent_path());
  return out;
}

bool is_image_set(const pipeline::inputs::MaterialAnalysis& a) {
  return a.imageSequence.has_value();
}

uint64_t image_count(const pipeline::inputs::MaterialAnalysis& a) {
  return a.imageSequence ? a.imageSequence->image_count : 0;
}

}  // namespace

ServiceResult<media::GenerationPolicy> normalized_new_policy(
    const std::optional<media::GenerationPolicy>& policy) {
  if (!policy) return media::GenerationPolicy{};
  const media::GenerationPolicy& p = *policy;
  // The rules are tested against the version as sent, before it is raised below. With version 4 a
  // rate of 0.1 passes; version 3 with a rate is refused, and so is a rate together with a ratio.
  // With neither set, only the version counts.
  bool ok = p.version >= 1 && p.version <= 7;
  if (p.frame_sampling_fps) {
    ok = ok && !p.frame_sampling_ratio && p.version >= 4 && std::isfinite(*p.frame_sampling_fps) &&
         *p.frame_sampling_fps >= 0.1;
  } else if (p.frame_sampling_ratio) {
    ok = ok && std::isfinite(*p.frame_sampling_ratio) && *p.frame_sampling_ratio >= 0.001 &&
         *p.frame_sampling_ratio <= 1;
  }
  if (!ok) return std::unexpected(converted(Error::message("Invalid generation policy")));
  media::GenerationPolicy out = p;
  // Requests that differ only in an accepted version become equal here, and so get the same
  // identity in preflight().
  out.version = media::GenerationPolicy::kCurrentVersion;
  return out;
}

ServiceResult<void> authorize(const std::vector<stdfs::path>& roots,
                              const pipeline::GenerationInputs& inputs) {
  // The named paths come first, so that one outside the roots is refused before the admission rule
  // looks at the inputs and before any folder is listed.
  for (const auto& path : named_paths(inputs))
    if (auto ok = fs::authorize_input(path, roots); !ok) return std::unexpected(ok.error());
  if (auto admitted = pipeline::input_admission::ensure_new_inputs_supported(inputs); !admitted)
    return std::unexpected(converted(std::move(admitted).error()));
  // A folder's images are authorised one by one before the listing below judges them (it names
  // members from the folder as opened and refuses a link), so that a link leading out of the
  // roots gets the path refusal, as an image outside them does, rather than a listing error.
  for (const auto& item : inputs.items) {
    if (item.source.kind != pipeline::InputSource::Kind::ImageFolder) continue;
    auto images = media::list_images(item.source.path);
    if (!images) continue;  // the listing below reports it
    for (const auto& image : *images)
      if (auto ok = fs::authorize_input(image, roots); !ok) return std::unexpected(ok.error());
  }
  // Then every file the request reads: the members of a folder as well, so that a link inside
  // an authorised folder that leads outside it is refused before anything is read.
  auto listed = inputs.authorized_paths();
  if (!listed) return std::unexpected(converted(std::move(listed).error()));
  for (const auto& path : *listed)
    if (auto ok = fs::authorize_input(path, roots); !ok) return std::unexpected(ok.error());
  return {};
}

ServiceResult<Preflight> preflight(const McpTools& tools, const Request& request) {
  if (request.inputs.mode == pipeline::GenerationInputs::Mode::Colmap)
    return std::unexpected(
        converted(Error::unsupported_input(InputAdmissionReason::ColmapDisabled)));
  const auto& roots = tools.settings.input_roots;
  if (auto ok = authorize(roots, request.inputs); !ok) return std::unexpected(ok.error());
  auto canonical = request.inputs.canonicalized();
  if (!canonical) return std::unexpected(converted(std::move(canonical).error()));
  auto policy = normalized_new_policy(request.generation_policy);
  if (!policy) return std::unexpected(policy.error());
  const engines::EnginePaths engines = tools.engines();

  Preflight p;
  p.inputs = std::move(*canonical);
  p.policy = *policy;
  p.quality = request.quality;
  if (request.source_project_id) {
    tasks::PipelineFactory factory;
    if (tools.tasks) {
      // The factory is copied under its mutex and the lock released before the inspection, so that
      // a slow inspection does not hold up other users of the factory.
      std::lock_guard lock(tools.tasks->execution().factory_mutex);
      factory = tools.tasks->execution().factory;
    }
    auto source = tasks::inspect_reshoot_source(factory, engines, pipeline::InvocationAccess(roots),
                                                *request.source_project_id);
    if (!source) return std::unexpected(converted(std::move(source).error()));
    p.source = std::move(*source);
  }
  for (const auto& item : p.inputs.items) {
    auto analysis = pipeline::inputs::inspect_material(item, p.policy, p.quality, engines);
    if (!analysis) return std::unexpected(converted(std::move(analysis).error()));
    if (auto ok = pipeline::inputs::validate_camera_grouping_analysis(item, *analysis, 2u); !ok)
      return std::unexpected(converted(std::move(ok).error()));
    // One analysis is appended per item, in item order. questions() pairs the two lists by index,
    // so skipping an item here would attach questions to the wrong material.
    p.materials.push_back(std::move(*analysis));
  }
  Value identities = Value::array();
  for (const auto& a : p.materials) identities.push_back(Value(a.identity));
  // Positions count in the hash, so an absent source is written as null rather than left out:
  // [inputs, quality, policy, null, [material identities], null]. Adding, dropping or reordering a
  // part changes the identities, and those handed out earlier would no longer match.
  Value basis = Value::array(
      {p.inputs.to_json(), Value(presets::to_json_string(p.quality)), p.policy.to_json(),
       p.source ? Value(p.source->source_identity) : Value(), std::move(identities), Value()});
  auto text = pipeline::compact_text(basis);
  if (!text) return std::unexpected(ServiceError::from_json_error(std::move(text).error()));
  p.identity = crypto::sha256_hex(*text);

  auto& c = RecentCache<Preflight, kPreflightCacheCapacity>::process();
  // One lock covers the lookup, the estimate and the insertion. Two equal requests running side by
  // side may both inspect their materials, but the later one finds the record of the first, if it
  // is still held, and returns a copy.
  std::lock_guard lock(c.lock);
  // An unchanged request gets the held record with its old id, so its preflight_id stays the same
  // until 64 newer records have pushed it out. A hit does not renew the record's age.
  for (const auto& held : c.records)
    if (held.identity == p.identity) return held;
  p.id = crypto::uuid_v4();
  p.estimate =
      pipeline::inputs::estimate(p.materials, p.quality, pipeline::catalog_runtime_samples());
  c.keep(p);
  return p;
}

// ---- Questions ------------------------------------------------------------------------------

namespace {

Value option(std::string_view label_key, Value value, uint64_t count) {
  Value o = Value::object();
  o.set("label", text(label_key, count));
  o.set("value", std::move(value));
  return o;
}

// The key is the member name under which read_materials_answers() expects the answer, and
// source_id is the material's key in its "inputs" object. The model condition concerns the whole
// request and is answered beside "inputs".
Value question(std::string_view key, std::string_view title,
               std::optional<std::string_view> description, Value options,
               std::string_view source_id, uint64_t count) {
  Value q = Value::object();
  q.set("description", description ? text(*description, count) : Value());
  q.set("key", key);
  q.set("options", std::move(options));
  q.set("source_id", source_id);
  q.set("title", text(title, count));
  return q;
}

// Each value yields two text keys: "good" takes its label from reshoot.condition.good and its
// description from reshoot.condition.goodHint, so a new value needs both texts.
Value condition_question() {
  Value options = Value::array();
  for (std::string_view v : {"appearance", "geometry", "unsure", "good"}) {
    Value o = option(fmt::format("reshoot.condition.{}", v), Value(v), 0);
    o.set("description", text(fmt::format("reshoot.condition.{}Hint", v), 0));
    options.push_back(std::move(o));
  }
  return question("model_condition", "reshoot.conditionTitle", std::nullopt, std::move(options), "",
                  0);
}

Value projection_question(const pipeline::MaterialInput& item,
                          const pipeline::inputs::MaterialAnalysis& a) {
  const bool images = is_image_set(a);
  const uint64_t n = image_count(a);
  Value options = Value::array();
  options.push_back(
      option(images ? "source.images" : "panorama.ordinaryDetected", Value("perspective"), n));
  if (a.projectionDetection.supported_erp)
    options.push_back(option(images ? "source.panoramaImages" : "source.fullPanorama",
                             Value("equirectangular"), n));
  return question("input_projection", images ? "source.chooseImageType" : "source.chooseType",
                  images ? "source.ambiguousImages" : "panorama.ambiguous", std::move(options),
                  item.id, n);
}

Value camera_question(const pipeline::MaterialInput& item, uint64_t n) {
  Value options = Value::array();
  for (std::string_view v : {"same", "different", "unsure"})
    options.push_back(option(fmt::format("reshoot.camera.{}", v), Value(v), n));
  return question("camera_relation", "reshoot.cameraTitle", "reshoot.cameraDescription",
                  std::move(options), item.id, n);
}

}  // namespace

// The list is worked out afresh from the record and the answers so far; null answers mean that
// nothing has been answered yet. An answer can open a further question, so a caller has to ask
// again with the new answers until the list is empty.
Value questions(const Preflight& p, const MaterialsAnswers* answers) {
  Value list = Value::array();
  const bool reshoot = p.source.has_value();
  if (reshoot && !(answers && answers->model_condition)) list.push_back(condition_question());
  const size_t n = std::min(p.inputs.items.size(), p.materials.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& item = p.inputs.items[i];
    const auto& a = p.materials[i];
    const SourceAnswers* given = nullptr;
    if (answers)
      if (auto it = answers->inputs.find(item.id); it != answers->inputs.end()) given = &it->second;
    const uint64_t count = image_count(a);
    const bool relation_known =
        (given && given->camera_relation) || item.cameraRelation.has_value();
    const auto& detection = a.projectionDetection;
    using media::VideoProjection;
    // An answer outranks both the item's own projection and a confirmed detection. Auto does not
    // settle a detection that requires a choice, so the question comes back. In a reshoot,
    // Perspective leads on to the camera question while the relation is unknown.
    if (given && given->input_projection) {
      const VideoProjection chosen = *given->input_projection;
      if (detection.requires_choice && chosen == VideoProjection::Auto)
        list.push_back(projection_question(item, a));
      if (chosen == VideoProjection::Perspective && reshoot && !relation_known)
        list.push_back(camera_question(item, count));
    } else if (detection.confirmed_erp) {
    } else if (detection.requires_choice) {
      // Without an answer, an item left on Auto gets just the projection question; the camera
      // question waits for the round in which Perspective has been chosen. A confirmed panorama
      // gets neither.
      if (item.projection == VideoProjection::Auto) list.push_back(projection_question(item, a));
      if (item.projection == VideoProjection::Perspective && reshoot && !relation_known)
        list.push_back(camera_question(item, count));
    } else if (reshoot && !relation_known) {
      list.push_back(camera_question(item, count));
    }
    if (!is_image_set(a)) continue;
    // A reshoot is not asked about a small set. Both limits are exclusive: exactly kSmallImageSet
    // images raise no size question, and exactly kLargeImageSet no order question.
    if (!reshoot && count < pipeline::inputs::kSmallImageSet) {
      // Only true accepts the warning; small_images answered with false leaves the question open.
      if (!item.confirmedSmallImages && !(given && given->small_images && *given->small_images)) {
        Value options = Value::array({option("preflight.acceptWarning", Value(true), count)});
        list.push_back(question("small_images", "dialog.smallSequenceTitle", "dialog.smallSequence",
                                std::move(options), item.id, count));
      }
    } else if (count > pipeline::inputs::kLargeImageSet) {
      if (!item.confirmedImageOrder && !(given && given->image_order)) {
        Value options = Value::array({option("preflight.ordered", Value("sequential"), count),
                                      option("preflight.unordered", Value("exhaustive"), count)});
        list.push_back(question("image_order", "preflight.imageOrderTitle",
                                "preflight.imageOrderDescription", std::move(options), item.id,
                                count));
      }
    }
  }
  return list;
}

// ---- The inspection answer --------------------------------------------------------------------

ServiceResult<Value> inspection_answer(const McpTools& tools, const Preflight& p) {
  Value materials = Value::array();
  uint64_t frames = 0;
  for (const auto& a : p.materials) {
    // The JSON is a copy, so the trimming below leaves the analysis in p whole. The erased keys
    // are spelled as to_json() writes them, which is why they go before snake() is applied.
    Value m = a.to_json();
    if (Value* plan = m.find("plan"); plan && plan->is_object()) {
      plan->erase("selectedFrames");
      plan->erase("candidateFrames");
    }
    if (Value* d = m.find("projectionDetection"); d && d->is_object()) d->erase("previewJpeg");
    materials.push_back(std::move(m));
    // A planned material counts its estimated frames, another its images: a plan of 300 frames
    // beside a folder of 40 images gives 340.
    frames += a.plan ? a.plan->estimated_frames : image_count(a);
  }
  Value input = Value::object();
  input.set("colmap", Value());
  input.set("inputs", p.inputs.to_json());
  input.set("materials", snake(materials));
  Value plan = Value::object();
  plan.set("estimated_frames", frames);
  auto gpu = gpu_inventory_public(tools);
  if (!gpu) return std::unexpected(gpu.error());
  Value gps = Value::object();
  gps.set("status", "pending");

  Value v = Value::object();
  v.set("estimate", p.estimate ? p.estimate->to_json() : Value());
  v.set("generation_policy", snake(p.policy.to_json()));
  v.set("gps", std::move(gps));
  v.set("gpu", std::move(*gpu));
  v.set("input", std::move(input));
  // read_create() takes this identity and the preflight_id below back under the same names.
  v.set("input_source_identity", p.identity);
  v.set("max_splats", Value());
  v.set("plan", std::move(plan));
  v.set("plan_is_estimate", true);
  v.set("preflight_id", p.id);
  v.set("questions", questions(p, nullptr));
  v.set("source", p.source ? snake(p.source->to_json()) : Value());
  return v;
}

}  // namespace tz::app::mcp::intake
