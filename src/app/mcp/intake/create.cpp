// create_generation_task: one input (checked against a fresh inspection of it) or several
// (checked against their preflight). Nothing is created until every check has passed, and a
// re-shoot is created as a re-shoot in the same write.
#include <algorithm>

#include "app/mcp/agent/gpu.h"
#include "app/mcp/agent/task_view.h"
#include "app/mcp/intake/single.h"
#include "core/files/input_access.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/inputs/validation.h"
#include "project/settings/settings.h"
#include "tasks/snapshots.h"

namespace tz::app::mcp::intake {

namespace {

using json::Value;

// The I/O form is used only when an IoError is present and the innermost error is itself of kind
// Io; anything else goes through from_error whole.
ServiceError converted(Error e) {
  if (const IoError* io = e.io_error(); io && e.innermost().is(Error::Kind::Io))
    return ServiceError::from_io(*io);
  return ServiceError::from_error(std::move(e));
}

ServiceError conflict() {
  return ServiceError("IDEMPOTENCY_CONFLICT",
                      "client_request_id already identifies different parameters");
}

// Gives null alike for a record without parameters, parameters that are no object, and a missing
// key, so callers test one pointer. It points into the record and must not be used after that
// record is moved or destroyed.
const Value* parameter(const tasks::TaskRecord& r, std::string_view key) {
  return r.request_parameters && r.request_parameters->is_object() ? r.request_parameters->find(key)
                                                                   : nullptr;
}

// The newest record that the key names, when there is one.
ServiceResult<std::optional<tasks::TaskRecord>> keyed_record(tasks::TaskService service,
                                                             const std::string& key) {
  auto all = service.all();
  if (!all) return std::unexpected(all.error());
  // The first match wins, so getting the newest record rests on the order in which the service
  // lists them.
  for (auto& r : *all)
    if (r.client_request_id == key) return std::optional<tasks::TaskRecord>(std::move(r));
  return std::optional<tasks::TaskRecord>();
}

// Whether the record was made for the inputs this request names, as they are now: the record's
// input path and the materials it stores (their ids and sources) are the request's, and each
// stored identity is the one its source has now. A record that holds the request's intent but
// another input, or an input since changed, does not answer for this request.
ServiceResult<bool> same_input(const tasks::TaskRecord& r,
                               const pipeline::GenerationInputs& asked) {
  const Value* stored = parameter(r, "inputs");
  if (!stored || stored->is_null()) {
    // A record made without the inputs runs on its input path: that must be the request's one.
    return asked.items.size() == 1 &&
           asked.items[0].source.kind != pipeline::InputSource::Kind::Images &&
           r.input_path == asked.primary_path();
  }
  auto inputs = pipeline::GenerationInputs::from_json(*stored);
  // Stored inputs that no longer decode count as different, not as an error, and the caller then
  // answers with a conflict. The empty list is refused here because the loop below would compare
  // nothing and report a match.
  if (!inputs || inputs->mode != asked.mode || inputs->items.size() != asked.items.size() ||
      asked.items.empty() || r.input_path != asked.primary_path())
    return false;
  for (size_t k = 0; k < asked.items.size(); ++k) {
    const auto& held = inputs->items[k];
    if (held.id != asked.items[k].id || held.source != asked.items[k].source || !held.identity)
      return false;
    // Reads the source as it is now. A failure goes up as an error, so an unreadable input is not
    // mistaken for a conflicting request.
    auto now = asked.items[k].source.identity();
    if (!now) return std::unexpected(converted(std::move(now).error()));
    if (*now != *held.identity) return false;
  }
  return true;
}

// The one material a single-input request names, authorised as its inspection authorises it.
ServiceResult<pipeline::GenerationInputs> single_input(const McpTools& tools,
                                                       const std::string& input_path) {
  auto path = fs::authorize_input(input_path, tools.settings.input_roots);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  pipeline::MaterialInput m;
  // same_input compares ids too, so a record whose stored material has another id does not match a
  // single-input request.
  m.id = "input";
  // The error_code overload does not throw; if the path cannot be examined it yields false and the
  // input is treated as a video.
  m.source = std::filesystem::is_directory(*path, ec) ? pipeline::InputSource::image_folder(*path)
                                                      : pipeline::InputSource::video(*path);
  return pipeline::GenerationInputs::materials({std::move(m)});
}

// An absent selection stays empty and is left to resolve_gpu_selection; only one that is present
// but unreadable is an argument error.
ServiceResult<std::optional<engines::GpuSelection>> requested_gpu(const std::optional<Value>& v) {
  if (!v) return std::optional<engines::GpuSelection>();
  auto read = engines::GpuSelection::from_json(*v);
  if (!read) return std::unexpected(invalid_arguments());
  return std::optional<engines::GpuSelection>(*read);
}

ServiceResult<std::filesystem::path> projects_root() {
  auto settings = project::load_settings();
  if (!settings) return std::unexpected(converted(std::move(settings).error()));
  return settings->projects_root;
}

// The last step of both the single and the multi path. The projects root is taken from the
// settings at each creation, and the caller must have finished its checks, since this makes none
// of the input.
ServiceResult<Value> create_task(const McpTools& tools, const std::filesystem::path& input,
                                 presets::Quality quality, const std::string& key,
                                 Value parameters) {
  auto root = projects_root();
  if (!root) return std::unexpected(root.error());
  tasks::CreateRequest create;
  create.input_path = input;
  create.projects_root = *root;
  create.quality = quality;
  create.source = "mcp";
  create.client_request_id = key;
  create.parameters = std::move(parameters);
  tasks::TaskService service = *tools.tasks;
  auto record = service.create(create);
  if (!record) return std::unexpected(record.error());
  // Read back by id, so the answer shows the record as the service stored it and not the one
  // create returned.
  auto stored = service.get(record->task_id);
  if (!stored) return std::unexpected(stored.error());
  return public_task(std::move(*stored));
}

// Runs in a fixed order: decode, look for a record with the same key, resolve the GPU, inspect,
// compare identities, settle the answers, validate, create. The key comes before the inspection so
// that a repeated request is answered from its record without inspecting again.
ServiceResult<Value> create_single(const McpTools& tools, const Value& arguments) {
  const Value* raw_options = arguments.is_object() ? arguments.find("reshoot_options") : nullptr;
  // Taken from the raw JSON because the decoded options hold a strategy either way and cannot tell
  // one the caller wrote from a default. It decides further down whether that strategy counts as
  // an answer.
  const bool strategy_spelled =
      raw_options && raw_options->is_object() && raw_options->find("imageMatchingStrategy");
  auto read = read_create_request(arguments);
  if (!read) return std::unexpected(read.error());
  CreateRequest request = std::move(*read);
  // The comparison with an earlier record dereferences source_project_id whenever reshoot_options
  // is set, and relies on this refusal.
  if (request.reshoot_options && !request.source_project_id)
    return service_fail("INVALID_ARGUMENT", "reshoot_options requires source_project_id");
  // size() counts bytes, not characters: 100 Chinese characters at three UTF-8 bytes each make 300
  // and are refused.
  const size_t n = request.client_request_id.size();
  if (n < 1 || n > 256)
    return service_fail("INVALID_ARGUMENT", "client_request_id must contain 1–256 bytes");
  std::optional<media::GenerationPolicy> given = request.generation_policy;
  // An explicit policy wins and allow_fallback is then not consulted. Only when the policy is
  // absent do re-shoot options supply one, with allow_fallback as its retry switch.
  if (!given && request.reshoot_options) {
    given = media::GenerationPolicy{};
    given->auto_retry_enabled = request.reshoot_options->allow_fallback;
  }
  auto policy = normalized_new_policy(given);
  if (!policy) return std::unexpected(policy.error());

  // The form in which two requests are compared. The key is dropped because it has already
  // matched, and the preflight id so that a retry after a new inspection still compares equal. The
  // normalised policy makes an omitted policy equal to the same one spelled out.
  Value intent = request.to_json();
  intent.erase("preflight_id");
  intent.erase("client_request_id");
  intent.set("generation_policy", policy->to_json());

  auto earlier = keyed_record(*tools.tasks, request.client_request_id);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    // The path is authorised again even for a repeat, so a record is not returned for an input
    // that the roots no longer admit.
    auto named = single_input(tools, request.input_path);
    if (!named) return std::unexpected(named.error());
    auto same = same_input(**earlier, *named);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(conflict());
    const Value* stored = parameter(**earlier, "mcp_intent");
    if (stored && *stored == intent) return public_task(std::move(**earlier));
    // Another intent, or none: the same request still when it asks for what the record holds
    // and brings no confirmation of its own (no preflight, no identity, no answer).
    if (request.preflight_id || request.input_source_identity || !request.answers.empty())
      return std::unexpected(conflict());
    // Uses the names under which a record keeps its parameters (generationPolicy, reshootOptions),
    // not those of the request, because it is compared with request_parameters. The policy is
    // added only when the caller gave one.
    Value asked = Value::object();
    asked.set("input_path", request.input_path);
    asked.set("quality", Value(presets::to_json_string(request.quality)));
    if (request.generation_policy) asked.set("generationPolicy", policy->to_json());
    if (request.reshoot_options) {
      asked.set("reshootOptions", request.reshoot_options->to_json());
      asked.set("source_project_id", *request.source_project_id);
    }
    if (tasks::camera_grouping_request_intent((*earlier)->request_parameters) ==
        tasks::camera_grouping_request_intent(asked))
      return public_task(std::move(**earlier));
    return std::unexpected(conflict());
  }

  // Settled before the inspection, so a selection that cannot be used is refused without the input
  // being read.
  auto wanted = requested_gpu(request.gpu_selection);
  if (!wanted) return std::unexpected(wanted.error());
  auto gpu = resolve_gpu_selection(tools, *wanted, std::nullopt);
  if (!gpu) return std::unexpected(gpu.error());

  // The input as the agent confirmed it: the identity it sent back, else that of the inspection
  // its preflight id names, else (from the inspection below on) the one inspected now. A read of
  // the input that fails, or is refused for what it found, while the input is no longer that one
  // answers as the window's start does; a refusal of the unchanged input stands.
  std::optional<std::string> confirmed = request.input_source_identity;
  if (!confirmed && request.preflight_id) confirmed = inspected_identity(*request.preflight_id);
  // Captures by reference on purpose: confirmed may be filled in only after the inspection, and
  // later calls must compare with that value. While it is empty, errors pass through unchanged.
  const auto refused = [&](ServiceError e) -> std::unexpected<ServiceError> {
    if (!confirmed || e.code == "INPUT_CHANGED") return std::unexpected(std::move(e));
    auto path = fs::authorize_input(request.input_path, tools.settings.input_roots);
    if (!path) {
      // Refused as it was asked for: not a name that the inspection admitted.
      if (e.code == path.error().code) return std::unexpected(std::move(e));
      return std::unexpected(fs::input_changed());
    }
    // The original error is kept only if the input still has the confirmed identity; otherwise the
    // mismatch is the answer, since it explains the failure better than a message about content
    // that has been replaced.
    if (auto same = media::panorama::confirm_source_identity(*path, *confirmed); !same)
      return std::unexpected(same.error());
    return std::unexpected(std::move(e));
  };

  auto inspection =
      inspect(tools, request.input_path, request.quality, *policy, request.source_project_id);
  if (!inspection) return refused(inspection.error());
  if (!confirmed) confirmed = inspection->input_source_identity;
  // The inspection ran with this request's quality, policy and source project, so its id is the
  // one to compare with the id the agent sent. An agent that sent none skips this check.
  if (request.preflight_id && *request.preflight_id != inspection->preflight_id)
    return service_fail("INPUT_CHANGED",
                        "Preflight is stale or expired; inspect and confirm again.");
  if (request.input_source_identity &&
      *request.input_source_identity != inspection->input_source_identity)
    return service_fail("INPUT_CHANGED", "Input changed; inspect and confirm again.");
  Answers answers = request.answers;
  if (request.reshoot_options) {
    const auto& o = *request.reshoot_options;
    // The options were filled in against one source project and one input; both must still be what
    // the inspection found, or the choices below would be applied to other material.
    if (!inspection->reshoot_source ||
        o.source_identity != inspection->reshoot_source->source_identity ||
        o.input_identity != inspection->input_source_identity)
      return service_fail("INPUT_CHANGED", "Reshoot source or input changed; inspect again.");
    // Options fill only the gaps: with a camera relation in both answers and options, the one in
    // answers stays. The matching strategy is taken only if the caller wrote it, so a default does
    // not pass for the user's choice of image order.
    if (!answers.model_condition) answers.model_condition = o.condition;
    if (!answers.camera_relation) answers.camera_relation = o.camera_relation;
    if (!answers.input_projection) answers.input_projection = o.projection;
    if (!answers.image_order && strategy_spelled) answers.image_order = o.image_matching_strategy;
  }
  auto resolved = validate_answers(*inspection, answers);
  if (!resolved) return std::unexpected(resolved.error());

  // Compares the input with the inspected identity once more. It is called before and after the
  // identity read and validation below, because these open the input again and their results must
  // belong to the input that was inspected.
  const auto unchanged = [&]() -> ServiceResult<void> {
    auto now = media::panorama::source_identity(inspection->input_path);
    if (!now) return refused(converted(std::move(now).error()));
    if (*now != inspection->input_source_identity)
      return service_fail("INPUT_CHANGED", "Input changed during admission");
    return {};
  };
  if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());
  const pipeline::InputSource source =
      inspection->analysis.imageSequence
          ? pipeline::InputSource::image_folder(inspection->input_path)
          : pipeline::InputSource::video(inspection->input_path);
  // A second identity, of the kind InputSource computes; same_input compares this kind when a
  // request is repeated, while input_source_identity is the one agents send back.
  auto identity = source.identity();
  if (!identity) return refused(converted(std::move(identity).error()));
  pipeline::GenerationInputs inputs = mapped_input(*inspection, answers, *resolved, *identity);
  // A validation failure goes through refused, so an input swapped in the meantime is reported as
  // changed and not as invalid.
  if (auto ok = pipeline::inputs::validate(inputs, *policy, request.quality, tools.engines()); !ok)
    return refused(converted(std::move(ok).error()));
  if (auto ok = unchanged(); !ok) return std::unexpected(ok.error());

  // inputs and mcp_intent are read back under these names when the same key arrives again, so
  // renaming either breaks the recognition of repeats. input_path here is the caller's spelling;
  // create_task gets the inspected path.
  Value params = Value::object();
  params.set("input_path", request.input_path);
  params.set("quality", Value(presets::to_json_string(request.quality)));
  params.set("generationPolicy", policy->to_json());
  params.set("videoProjection", Value(media::to_json_string(resolved->projection)));
  params.set("videoSourceIdentity", inspection->input_source_identity);
  params.set("imageMatchingStrategy",
             Value(project::to_json_string(resolved->image_matching_strategy)));
  params.set("inputs", inputs.to_json());
  params.set("mcp_intent", std::move(intent));
  params.set("gpuSelection", gpu->to_json());
  if (resolved->reshoot) {
    // Kind and source travel with the creation: the task is a re-shoot from its first write.
    params.set("reshootOptions", resolved->reshoot->to_json());
    params.set("source_project_id", *request.source_project_id);
  }
  auto created = create_task(tools, inspection->input_path, request.quality,
                             request.client_request_id, std::move(params));
  // A creation that fails is also checked for a changed input before its error is passed on.
  if (!created) return refused(created.error());
  return created;
}

// Follows the order of create_single with a preflight in place of the inspection, and builds the
// per-material settings itself from the preflight and the answers. Questions left open end the
// call before anything is written.
ServiceResult<Value> create_multi(const McpTools& tools, const Value& arguments) {
  if (!arguments.is_object()) return service_fail("INVALID_ARGUMENT", "Expected object");
  auto read = read_create(arguments);
  if (!read) return std::unexpected(read.error());
  Create c = std::move(*read);
  auto policy = normalized_new_policy(c.request.generation_policy);
  if (!policy) return std::unexpected(policy.error());
  // Starts from the raw arguments, unlike the single path, so the preflight id and the answers
  // stay part of the comparison and a repeat has to send them again unchanged.
  Value intent = arguments;
  intent.set("generation_policy", policy->to_json());

  auto earlier = keyed_record(*tools.tasks, c.client_request_id);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    const Value* stored = parameter(**earlier, "mcp_intent");
    // The arguments match either with the policy normalised or exactly as sent. This needs no file
    // access, so a conflicting request is turned away before its inputs are authorised or read.
    if (!stored || (*stored != intent && *stored != arguments)) return std::unexpected(conflict());
    if (auto ok = authorize(tools.settings.input_roots, c.request.inputs); !ok)
      return std::unexpected(ok.error());
    // same_input compares sources and the primary path by plain equality, so it is given the
    // canonical form and not the paths as typed.
    auto asked = c.request.inputs.canonicalized();
    if (!asked) return std::unexpected(converted(std::move(asked).error()));
    auto same = same_input(**earlier, *asked);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(conflict());
    return public_task(std::move(**earlier));
  }
  auto wanted = requested_gpu(c.gpu_selection);
  if (!wanted) return std::unexpected(wanted.error());
  auto gpu = resolve_gpu_selection(tools, *wanted, std::nullopt);
  if (!gpu) return std::unexpected(gpu.error());
  Request request = c.request;
  // The preflight must see the same normalised policy that the task is created with, or its
  // findings and id would describe another configuration.
  request.generation_policy = *policy;
  auto p = preflight(tools, request);
  if (!p) return std::unexpected(p.error());
  // An answer is tied to its material by id: with inputs "a" and "c", an answer for "b" is refused
  // and not silently ignored.
  for (const auto& [id, answer] : c.answers.inputs) {
    (void)answer;
    const bool known = std::any_of(p->inputs.items.begin(), p->inputs.items.end(),
                                   [&](const pipeline::MaterialInput& m) { return m.id == id; });
    if (!known) return service_fail("INPUT_CHANGED", "Answers refer to another input");
  }
  // Each value is compared only if the agent sent it; without either, the open questions below are
  // what still holds the creation back.
  if ((c.preflight_id && *c.preflight_id != p->id) ||
      (c.input_source_identity && *c.input_source_identity != p->identity))
    return service_fail("INPUT_CHANGED",
                        "Input or configuration changed; inspect and confirm again");
  // The answers given so far are passed in, so what comes back is what remains to be asked. The
  // error carries the identity and preflight id with the questions, so that the agent can send
  // them back with the user's answers.
  Value open = questions(*p, &c.answers);
  if (!open.items().empty()) {
    ServiceError e("CONFIRMATION_REQUIRED",
                   "Ask the user the pending input questions before creating a task");
    Value details = Value::object();
    details.set("input_source_identity", p->identity);
    details.set("preflight_id", p->id);
    details.set("questions", std::move(open));
    e.details = std::move(details);
    return std::unexpected(std::move(e));
  }

  pipeline::GenerationInputs inputs = p->inputs;
  // Materials are matched to items by position; the smaller size keeps the index inside both
  // lists.
  const size_t n = std::min(inputs.items.size(), p->materials.size());
  using media::VideoProjection;
  for (size_t i = 0; i < n; ++i) {
    auto& item = inputs.items[i];
    const auto& a = p->materials[i];
    const SourceAnswers* given = nullptr;
    if (auto it = c.answers.inputs.find(item.id); it != c.answers.inputs.end()) given = &it->second;
    item.identity = a.identity;
    // The user's answer comes first, then a confirmed equirectangular detection, then perspective
    // when no choice is needed. If a choice is needed and none was given, the projection stays as
    // the preflight left it.
    if (given && given->input_projection)
      item.projection = *given->input_projection;
    else if (a.projectionDetection.confirmed_erp)
      item.projection = VideoProjection::Equirectangular;
    else if (!a.projectionDetection.requires_choice)
      item.projection = VideoProjection::Perspective;
    // A re-shoot counts as confirmed without being asked. An answer of false does not clear the
    // flag; it only fails to set it.
    if (p->source || (given && given->small_images && *given->small_images))
      item.confirmedSmallImages = true;
    // Strictly more than the limit: a set of exactly kLargeImageSet images is not large, and
    // neither is a material without an image sequence. Those are matched exhaustively whatever
    // order was given, while a large set without an answer keeps the strategy it came with.
    const bool large =
        a.imageSequence && a.imageSequence->image_count > pipeline::inputs::kLargeImageSet;
    if (large) {
      if (given && given->image_order) item.imageMatchingStrategy = *given->image_order;
    } else {
      item.imageMatchingStrategy = project::ImageMatchingStrategy::Exhaustive;
    }
    // Records that the user answered, even for a small set where the answer did not change the
    // strategy.
    if (given && given->image_order) item.confirmedImageOrder = true;
    // Has to follow the choice of projection above. An equirectangular item loses its camera
    // relation even when the user gave one.
    if (item.projection == VideoProjection::Equirectangular)
      item.cameraRelation.reset();
    else if (given && given->camera_relation)
      item.cameraRelation = given->camera_relation;
  }

  Value params = Value::object();
  params.set("input_path", inputs.primary_path().string());
  params.set("quality", Value(presets::to_json_string(c.request.quality)));
  params.set("generationPolicy", policy->to_json());
  params.set("inputs", inputs.to_json());
  params.set("mcp_intent", std::move(intent));
  params.set("gpuSelection", gpu->to_json());
  // The options describe the first item only, hence the test for an empty list before front() is
  // used.
  if (p->source && !inputs.items.empty()) {
    project::ReshootOptions o;
    o.source_identity = p->source->source_identity;
    o.input_identity = p->identity;
    // The reverse of the single path: there a missing policy takes its retry switch from
    // allow_fallback, here allow_fallback is filled from the policy.
    o.allow_fallback = policy->auto_retry_enabled;
    o.projection = inputs.items.front().projection;
    o.image_matching_strategy = inputs.items.front().imageMatchingStrategy;
    // A question about the model that went unanswered is stored as Unsure.
    o.condition = c.answers.model_condition.value_or(project::ModelCondition::Unsure);
    o.camera_relation = inputs.items.front().cameraRelation;
    params.set("reshootOptions", o.to_json());
    params.set("source_project_id", *c.request.source_project_id);
  }
  return create_task(tools, inputs.primary_path(), c.request.quality, c.client_request_id,
                     std::move(params));
}

}  // namespace

// The presence of the inputs key picks the path, whatever its value, so a request with both inputs
// and input_path is handled as a multi-input one.
ServiceResult<Value> create_tool(const McpTools& tools, const Value& arguments) {
  if (arguments.is_object() && arguments.find("inputs")) return create_multi(tools, arguments);
  return create_single(tools, arguments);
}

}  // namespace tz::app::mcp::intake
