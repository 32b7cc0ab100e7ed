/*
 * Turns one path into a checked, cached inspection, and turns the user's answers about it into
 * settings for a generation. `inspect` authorises the path, runs a preflight and stores the result
 * in a process-wide cache guarded by the cache's own lock; `inspected_identity` later finds it by
 * preflight id. `validate_answers` asks `single_questions` what is still open and resolves
 * projection, matching and reshoot options, which `mapped_input` then writes into a material, so
 * it must run after validation. `inspect_tool` is the entry point and `public_inspection` builds
 * the snake_case answer.
 */
#include "app/mcp/intake/single.h"

#include "app/mcp/agent/gpu.h"
#include "app/mcp/agent_safe.h"
#include "app/mcp/intake/gps_checks.h"
#include "app/mcp/intake/recent_cache.h"
#include "app/operations/analysis/media_analysis.h"
#include "app/operations/analysis/plan.h"
#include "core/files/input_access.h"
#include "core/records/record_codecs.h"
#include "media/images/image_sequence.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/input_admission/admission.h"

namespace tz::app::mcp::intake {

namespace {

using json::Value;
namespace stdfs = std::filesystem;

// Only an error whose innermost cause is an IO error is reported as one; everything else takes the
// general conversion. `io` points into `e`, so it has to be used before `e` is moved.
ServiceError converted(Error e) {
  if (const IoError* io = e.io_error(); io && e.innermost().is(Error::Kind::Io))
    return ServiceError::from_io(*io);
  return ServiceError::from_error(std::move(e));
}

// Compares whole path components, not characters: `/a/photos2/1.jpg` is not inside `/a/photos`,
// though the text is a prefix. A path equal to the folder counts as inside. Both should be
// canonical, since `..` is not resolved here and a trailing separator adds an empty component.
bool inside(const stdfs::path& path, const stdfs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// Two absent sources match, one absent does not; of two present ones only the identity and the
// project id are compared.
bool same_source(const std::optional<pipeline::reshoot_source::ReshootSourceInfo>& a,
                 const std::optional<pipeline::reshoot_source::ReshootSourceInfo>& b) {
  if (!a || !b) return !a && !b;
  return a->source_identity == b->source_identity && a->project_id == b->project_id;
}

bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;  // NaN never equals
}

// Decides whether a cached inspection may be reused, so a policy field that changes the outcome
// has to be compared here as well. A NaN ratio makes a policy unequal even to itself, and such an
// inspection is never found again.
bool same_policy(const media::GenerationPolicy& a, const media::GenerationPolicy& b) {
  return a.version == b.version && a.auto_retry_enabled == b.auto_retry_enabled &&
         same_number(a.frame_sampling_ratio, b.frame_sampling_ratio) &&
         same_number(a.frame_sampling_fps, b.frame_sampling_fps);
}

// A frame plan's frame lists as their lengths: "selected_frames" becomes
// "selected_frame_count", "candidate_frames" "candidate_frame_count".
Value counted_frames(Value plan) {
  for (auto [list, count] : {std::pair{"selected_frames", "selected_frame_count"},
                             std::pair{"candidate_frames", "candidate_frame_count"}}) {
    const Value* frames = plan.find(list);
    // A list that is missing or not an array is left as it is, and no count is added for it.
    if (frames == nullptr || !frames->is_array()) continue;
    // `frames` points into `plan`, so the length must be read before `erase` removes the list.
    const uint64_t n = frames->items().size();
    plan.erase(list);
    plan.set(count, n);
  }
  return plan;
}

// The key is looked up in its snake_case form, so callers apply `snake` first.
Value without_preview(Value v) {
  if (Value* d = v.find("projection_detection"); d && d->is_object()) d->erase("preview_jpeg");
  return v;
}

}  // namespace

// The order matters: the path is authorised before anything reads it, and the input's identity is
// taken once before the preflight and once after it, so a new entry is kept only if the input
// stayed the same in between. An equal inspection already in the cache is returned instead of
// storing a second one.
ServiceResult<Inspection> inspect(const McpTools& tools, const std::string& input_path,
                                  presets::Quality quality,
                                  const std::optional<media::GenerationPolicy>& policy,
                                  const std::optional<std::string>& source_project_id) {
  const auto& roots = tools.settings.input_roots;
  auto authorised = fs::authorize_input(input_path, roots);
  if (!authorised) return std::unexpected(authorised.error());
  const stdfs::path path = *authorised;
  if (auto ok = pipeline::input_admission::ensure_new_paths_supported({path}); !ok)
    return std::unexpected(converted(std::move(ok).error()));
  std::error_code ec;
  const bool folder = stdfs::is_directory(path, ec);
  if (folder) {
    auto images = media::list_images(path);
    if (!images) return std::unexpected(converted(std::move(images).error()));
    // A link inside the folder can lead elsewhere, so each image is resolved and must still lie
    // under the folder. If `/in/shoot/1.jpg` resolves to `/other/1.jpg`, the whole folder is
    // refused, not just that image.
    for (const auto& image : *images) {
      std::error_code cec;
      const stdfs::path canonical = stdfs::canonical(image, cec);
      if (cec) return service_fail("IO_ERROR", cec.message());
      if (!inside(canonical, path))
        return service_fail("PATH_NOT_AUTHORIZED",
                            "Redirected image escapes the selected input directory");
    }
  }
  auto first = media::panorama::source_identity(path);
  if (!first) return std::unexpected(converted(std::move(first).error()));
  // The normalised policy goes into the request, the cache comparison and the stored record alike,
  // so the three cannot disagree.
  auto normalized = normalized_new_policy(policy);
  if (!normalized) return std::unexpected(normalized.error());

  Request request;
  pipeline::MaterialInput material;
  material.id = "input";
  material.source =
      folder ? pipeline::InputSource::image_folder(path) : pipeline::InputSource::video(path);
  request.inputs = pipeline::GenerationInputs::materials({std::move(material)});
  request.quality = quality;
  request.generation_policy = *normalized;
  request.source_project_id = source_project_id;
  auto p = preflight(tools, request);
  if (!p) {
    // A video that cannot be probed leaves the probe's diagnostic log, as on the desktop.
    if (!folder) (void)operations::analysis::analyze_input(tools.engines(), path);
    return std::unexpected(p.error());
  }
  // The record keeps `front()` as the analysis of this input, which holds only for exactly one
  // material.
  if (p->materials.size() != 1)
    return service_fail("INVALID_DATA", "The inspection did not analyse the input");

  auto& cache = RecentCache<Inspection, kInspectionCacheCapacity>::process();
  // Held from the search until `keep`, so two calls inspecting the same input cannot both miss and
  // store duplicates. The second identity reading also happens under this lock.
  std::lock_guard lock(cache.lock);
  // The preflight id alone does not make a match: input identity, quality, policy and source
  // project must agree too. The caller receives a copy, so later changes to it do not reach the
  // cache.
  for (const auto& e : cache.records)
    if (e.preflight_id == p->id && e.input_source_identity == *first && e.quality == quality &&
        same_policy(e.policy, *normalized) && same_source(e.reshoot_source, p->source))
      return e;
  auto again = media::panorama::source_identity(path);
  if (!again) return std::unexpected(converted(std::move(again).error()));
  // Nothing is stored for an input that changed during the analysis; the caller has to inspect it
  // again.
  if (*again != *first) return service_fail("INPUT_CHANGED", "Input changed; inspect it again.");
  Inspection inspection;
  inspection.policy = *normalized;
  inspection.input_path = path;
  inspection.input_source_identity = *first;
  inspection.analysis = p->materials.front();
  inspection.reshoot_source = p->source;
  inspection.preflight_id = p->id;
  inspection.quality = quality;
  inspection.preflight = *p;
  cache.keep(inspection);
  return inspection;
}

// Returns nothing for an id that was never inspected here or whose entry has been dropped, so
// callers must handle an unknown id even if it was valid earlier.
std::optional<std::string> inspected_identity(const std::string& preflight_id) {
  auto& cache = RecentCache<Inspection, kInspectionCacheCapacity>::process();
  std::lock_guard lock(cache.lock);
  for (const auto& e : cache.records)
    if (e.preflight_id == preflight_id) return e.input_source_identity;
  return std::nullopt;
}

Value single_questions(const Inspection& inspection, const Answers* answers) {
  // A copy, because the choices are reset below and the inspection's own preflight must stay as it
  // was analysed.
  Preflight p = inspection.preflight;
  // The user's choices live in the answers, not in the material.
  for (auto& item : p.inputs.items) {
    item.projection = media::VideoProjection::Auto;
    item.confirmedSmallImages = false;
    item.confirmedImageOrder = false;
    item.cameraRelation.reset();
  }
  MaterialsAnswers m;
  if (answers) m = answers->as_materials("input");
  // Null answers are passed on as null, which keeps "nothing answered yet" apart from an answer
  // set that happens to be empty.
  Value list = questions(p, answers ? &m : nullptr);
  for (Value& q : list.items()) q.erase("source_id");
  return list;
}

// Works in three steps: refuse an `Auto` projection, collect the questions that remain open, then
// resolve the settings. All open questions are returned together in the error's details, along
// with the identity and preflight id, so the user can be asked once.
ServiceResult<ValidatedAnswers> validate_answers(const Inspection& inspection,
                                                 const Answers& answers) {
  using media::VideoProjection;
  if (answers.input_projection == VideoProjection::Auto)
    return service_fail("INVALID_ARGUMENT", "Projection answers must be explicit");
  Value open = Value::array();
  const Value asked = single_questions(inspection, &answers);
  for (const Value& q : asked.items()) {
    const Value* key = q.find("key");
    const std::string k = key && key->is_string() ? key->as_string() : std::string();
    // For small images only a "yes" settles the question; a "no" leaves it open and blocks the
    // creation. The other four are settled by any answer, and a question with an unknown or
    // missing key stays open.
    const bool settled = (k == "input_projection" && answers.input_projection) ||
                         (k == "small_images" && answers.small_images && *answers.small_images) ||
                         (k == "image_order" && answers.image_order) ||
                         (k == "model_condition" && answers.model_condition) ||
                         (k == "camera_relation" && answers.camera_relation);
    if (!settled) open.push_back(q);
  }
  if (!open.items().empty()) {
    ServiceError e("CONFIRMATION_REQUIRED",
                   "Collect the missing answers from the user before creating a task.");
    Value details = Value::object();
    details.set("input_source_identity", inspection.input_source_identity);
    details.set("preflight_id", inspection.preflight_id);
    details.set("questions", std::move(open));
    e.details = std::move(details);
    return std::unexpected(std::move(e));
  }
  const auto& d = inspection.analysis.projectionDetection;
  const auto incompatible = [] {
    return service_fail("INVALID_PROJECTION",
                        "The selected projection is incompatible with this input or source "
                        "project.");
  };
  ValidatedAnswers v;
  // A confirmed panorama needs no answer and cannot be overridden with Perspective. Otherwise the
  // user's choice counts, with Perspective when none was given.
  if (d.confirmed_erp) {
    if (answers.input_projection == VideoProjection::Perspective) return incompatible();
    v.projection = VideoProjection::Equirectangular;
  } else {
    v.projection = answers.input_projection.value_or(VideoProjection::Perspective);
  }
  // Catches an explicit Equirectangular answer for an input whose detection does not support it.
  if (v.projection == VideoProjection::Equirectangular && !d.supported_erp) return incompatible();
  const auto& seq = inspection.analysis.imageSequence;
  // The chosen order takes effect only from 101 images on. With 100 images an answer is ignored
  // and matching stays Exhaustive; with 101 it is used.
  v.image_matching_strategy = seq && seq->image_count >= kLargeImageSetOrder && answers.image_order
                                  ? *answers.image_order
                                  : project::ImageMatchingStrategy::Exhaustive;
  if (inspection.reshoot_source) {
    project::ReshootOptions o;
    o.source_identity = inspection.reshoot_source->source_identity;
    o.input_identity = inspection.input_source_identity;
    o.allow_fallback = inspection.policy.auto_retry_enabled;
    o.image_matching_strategy = v.image_matching_strategy;
    o.projection = v.projection;
    o.condition = answers.model_condition.value_or(project::ModelCondition::Unsure);
    // A camera relation is dropped for panoramas, as `mapped_input` does too; keep the two in
    // step.
    if (v.projection != VideoProjection::Equirectangular)
      o.camera_relation = answers.camera_relation;
    v.reshoot = o;
  }
  return v;
}

// Expects `resolved` to come from `validate_answers` for the same inspection and answers. The
// identity is supplied by the caller and is not compared with the inspection's here.
pipeline::GenerationInputs mapped_input(const Inspection& inspection, const Answers& answers,
                                        const ValidatedAnswers& resolved,
                                        const std::string& identity) {
  pipeline::MaterialInput m;
  m.id = "input";
  m.source = inspection.analysis.imageSequence
                 ? pipeline::InputSource::image_folder(inspection.input_path)
                 : pipeline::InputSource::video(inspection.input_path);
  m.identity = identity;
  m.projection = resolved.projection;
  m.imageMatchingStrategy = resolved.image_matching_strategy;
  // A reshoot counts as having small images confirmed even without an answer.
  m.confirmedSmallImages =
      inspection.reshoot_source.has_value() || answers.small_images.value_or(false);
  m.confirmedImageOrder = answers.image_order.has_value();
  if (resolved.projection != media::VideoProjection::Equirectangular)
    m.cameraRelation = answers.camera_relation;
  return pipeline::GenerationInputs::materials({std::move(m)});
}

// ---- GPS ------------------------------------------------------------------------------------

Value gps_summary(const McpTools& tools, const Inspection& inspection) {
  // A video, an unreadable path or a missing GPS service all give the same "unavailable" verdict,
  // not an error.
  std::error_code ec;
  if (!stdfs::is_directory(inspection.input_path, ec) || !tools.gps) {
    Value v = Value::object();
    v.set("detected", false);
    v.set("status", "unavailable");
    return v;
  }
  // The scan runs apart from the call; only its verdict is kept, never a position.
  return tools.gps->summary(tools.settings.input_roots, inspection.input_path,
                            inspection.input_source_identity);
}

// ---- The public answer ------------------------------------------------------------------------

ServiceResult<Value> public_inspection(const McpTools& tools, Inspection inspection) {
  // The input as the desktop's analysis describes it, its projection detection naming the
  // input by the same identity as the answer's "input_source_identity". Its four keys only: the
  // resolved location is the window's, never set here.
  operations::analysis::InputAnalysis input;
  input.inputType = inspection.analysis.imageSequence ? project::ProjectInputType::Images
                                                      : project::ProjectInputType::Video;
  input.video = inspection.analysis.video;
  input.imageSequence = inspection.analysis.imageSequence;
  input.projectionDetection = inspection.analysis.projectionDetection;
  input.projectionDetection.source_identity = inspection.input_source_identity;
  // `snake` has to run before `without_preview`, which looks for snake_case keys.
  Value analysis = without_preview(snake(input.to_json()));
  analysis.erase("resolved_path");
  // The plan as the desktop's probe-and-plan gives it: for a video the file is probed again,
  // a failed probe leaving its diagnostic log.
  auto probed = operations::analysis::plan_input(true, tools.engines(), inspection.input_path,
                                                 inspection.quality, std::nullopt, std::nullopt,
                                                 inspection.policy);
  if (!probed) return std::unexpected(ServiceError::from_error(std::move(probed).error()));
  Value plan = without_preview(snake(probed->to_json()));
  // The frame plan sits one level down under "plan"; it is moved out, shortened and put back in
  // the same place. Without an object there, the answer is left alone.
  if (Value* p = plan.find("plan"); p && p->is_object()) *p = counted_frames(std::move(*p));
  // A failed GPU inventory fails the whole answer, although the inspection is already in the cache
  // by then.
  auto gpu = gpu_inventory_public(tools);
  if (!gpu) return std::unexpected(gpu.error());
  Value v = Value::object();
  v.set("generation_policy", snake(inspection.policy.to_json()));
  v.set("gps", gps_summary(tools, inspection));
  v.set("gpu", std::move(*gpu));
  v.set("input", std::move(analysis));
  v.set("input_source_identity", inspection.input_source_identity);
  v.set("max_splats", Value());
  v.set("plan", std::move(plan));
  v.set("plan_is_estimate", true);
  v.set("preflight_id", inspection.preflight_id);
  v.set("questions", single_questions(inspection, nullptr));
  v.set("source",
        inspection.reshoot_source ? snake(inspection.reshoot_source->to_json()) : Value());
  return v;
}

// The mere presence of "inputs" selects the multi-material route, which answers from the preflight
// directly and adds no entry to the inspection cache in this function.
ServiceResult<Value> inspect_tool(const McpTools& tools, const Value& arguments) {
  if (arguments.find("inputs")) {
    auto request = read_request(arguments);
    if (!request) return std::unexpected(request.error());
    auto p = preflight(tools, *request);
    if (!p) return std::unexpected(p.error());
    return inspection_answer(tools, *p);
  }
  auto request = read_inspect_request(arguments);
  if (!request) return std::unexpected(request.error());
  auto inspection = inspect(tools, request->input_path, request->quality,
                            request->generation_policy, request->source_project_id);
  if (!inspection) return std::unexpected(inspection.error());
  return public_inspection(tools, std::move(*inspection));
}

}  // namespace tz::app::mcp::intake
