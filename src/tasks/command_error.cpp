/*
 * Builds the error record of a pipeline run from one of three inputs and turns it into JSON. A
 * failed run goes through the failure classifier, a bare library error is read from its innermost
 * cause, and a service error yields the sanitised record stored in its details or, failing that, a
 * plain message passed on to the library-error path. The first two paths share the same last step,
 * which picks the code and may clear what was classified before it. Two record descriptions split
 * the work: one writes the full record, the other reads the sanitised copy back.
 */
#include "tasks/command_error.h"

#include <algorithm>
#include <array>

#include "core/errors/failure.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "pipeline/progress/events/stage.h"

namespace tz::tasks {

namespace {

namespace j = json;
using E = PipelineCommandError;

constexpr auto stage_codec = j::text_codec<project::PipelineStage>(
    &project::to_json_string, &project::pipeline_stage_from_json);
constexpr auto engine_codec = j::text_codec<pipeline::PipelineEngine>(
    &pipeline::to_json_string, &pipeline::pipeline_engine_from_json);

constexpr auto kCommandError =
    j::record<E>("PipelineCommandError", j::Options{}, j::field("code", &E::code, j::required),
                 j::field("message", &E::message, j::required),
                 j::field("failedStage", &E::failed_stage, j::omitted, stage_codec),
                 j::field("engine", &E::engine, j::omitted, engine_codec),
                 j::field("failureKind", &E::failure_kind, j::omitted),
                 j::field("classificationVersion", &E::classification_version, j::omitted),
                 j::field("classificationIsHeuristic", &E::classification_is_heuristic),
                 j::field("termination", &E::termination, j::omitted),
                 j::field("projectId", &E::project_id, j::omitted),
                 j::field("projectPath", &E::project_path, j::omitted, j::path_codec),
                 j::field("logsDirectory", &E::logs_directory, j::omitted, j::path_codec),
                 j::field("failureId", &E::failure_id, j::omitted, j::uuid_codec));

// The reader of the copy a service error carries: what the interface may see, the folders
// skipped unread.
constexpr auto kSanitized = j::record<E>(
    "SafePipelineError", j::array_form, j::field("code", &E::code, j::required),
    j::field("message", &E::message, j::required),
    j::field("failedStage", &E::failed_stage, j::nullable, stage_codec),
    j::field("engine", &E::engine, j::nullable, engine_codec),
    j::field("failureKind", &E::failure_kind, j::nullable),
    j::field("classificationVersion", &E::classification_version, j::nullable),
    j::field("classificationIsHeuristic", &E::classification_is_heuristic, j::defaulted),
    j::field("termination", &E::termination, j::nullable),
    j::field("projectId", &E::project_id, j::nullable),
    j::field("failureId", &E::failure_id, j::nullable, j::uuid_codec));

// The closed list behind both known_failure_kind and the filter in from_service_error. A kind
// missing here is dropped when a sanitised record is read back, so a new kind must be added here
// as well.
constexpr std::array<std::string_view, 8> kFailureKinds = {
    "colmap_crash",         "mapper_storage",    "mapper_source", "brush_out_of_memory",
    "brush_resource_limit", "brush_device_lost", "brush_gpu",     "brush_dataset"};

bool is_failure_kind(std::string_view kind) {
  return std::find(kFailureKinds.begin(), kFailureKinds.end(), kind) != kFailureKinds.end();
}

// Failures carry their engine as a small number. The range check has to come before the cast, so
// that a code above kEngineTrainer becomes System and not an enum value without a name.
pipeline::PipelineEngine engine_of(uint8_t code) {
  return code <= kEngineTrainer ? static_cast<pipeline::PipelineEngine>(code)
                                : pipeline::PipelineEngine::System;
}

// How the program ended, when the error is itself a failed program (not one wrapped in context).
std::optional<process::ProcessTermination> termination_of(const Error& error) {
  // Looks at the outermost error only. An engine failure wrapped in context therefore gives no
  // termination, although from_error still takes its kind and engine from the innermost error.
  if (error.kind() != Error::Kind::EngineFailed) return std::nullopt;
  const EngineProcessFailure* f = error.engine_failure();
  if (!f) return std::nullopt;
  return f->termination;
}

// A user's cancellation is reported as one however many steps wrapped it on its way out, as the
// task's own status says; a wrapped cancellation is never filed as a failure.
void set_code(PipelineCommandError& e, const Error& error) {
  // Must run after the kind has been filled in, because a cancellation clears whatever the
  // classifier or the engine failure put there. The engine, stage and termination stay as they
  // were.
  if (error.is_cancelled()) {
    e.code = "cancelled";
    e.failure_kind.reset();
    e.classification_version.reset();
  } else {
    e.code = "pipeline_failed";
    // Every record that is not a cancellation gets the version, even when no failure kind was
    // found.
    e.classification_version = 1;
  }
}

}  // namespace

bool known_failure_kind(std::string_view kind) {
  return is_failure_kind(kind);
}

TZ_JSON_RECORD_WRITER(PipelineCommandError, kCommandError)

json::Value PipelineCommandError::sanitized_json() const {
  // Starts from the full record and removes the two folders, so a member added to kCommandError
  // also reaches the sanitised copy unless it is erased here.
  json::Value v = to_json();
  v.erase("projectPath");
  v.erase("logsDirectory");
  return v;
}

PipelineCommandError PipelineCommandError::from_run(const Error& error, const PipelineRun& run) {
  PipelineCommandError e;
  e.message = run.failure_message(error);
  const RunFailureContext context = run.failure_context();
  // A terminal stage says that the run ended, not where it failed, so it is left out. The
  // classifier below then gets an empty stage name.
  if (context.failed_stage && !pipeline::is_terminal(*context.failed_stage))
    e.failed_stage = context.failed_stage;
  const failure::Classification c = failure::classify(
      e.failed_stage ? project::to_json_string(*e.failed_stage) : std::string_view(), error);
  e.failure_kind = c.kind;
  // Order matters: the classifier's engine is the first choice, and the run's stage engine
  // replaces it only when the innermost error is not an engine failure.
  e.engine = engine_of(c.engine);
  // A failed program names itself; otherwise the run may know better than the stage.
  if (!error.innermost().engine_failure() && context.stage_engine) e.engine = *context.stage_engine;
  e.classification_is_heuristic = c.heuristic;
  e.termination = termination_of(error);
  e.project_id = context.project_id;
  e.project_path = context.project_path;
  e.logs_directory = context.logs_directory;
  e.terminal_save = run.terminal_save(error);
  set_code(e, error);
  return e;
}

PipelineCommandError PipelineCommandError::from_error(const Error& error) {
  PipelineCommandError e;
  // Wrapping steps add context but hide the cause, so kind and engine come from the innermost
  // error, while the message further down shows the whole error.
  const Error& inner = error.innermost();
  e.engine = pipeline::PipelineEngine::System;
  if (const EngineProcessFailure* f = inner.engine_failure()) {
    e.failure_kind = f->kind;
    e.engine = engine_of(f->engine);
    e.classification_is_heuristic = f->heuristic;
  } else if (inner.kind() == Error::Kind::TrainerOutOfMemory) {
    e.failure_kind = "brush_out_of_memory";
    e.engine = pipeline::PipelineEngine::Brush;
  } else if (inner.kind() == Error::Kind::GpuDeviceLost) {
    e.failure_kind = "brush_device_lost";
    e.engine = pipeline::PipelineEngine::Brush;
  }
  e.termination = termination_of(error);
  e.message = error.display();
  set_code(e, error);
  return e;
}

PipelineCommandError PipelineCommandError::from_service_error(const ServiceError& error) {
  const json::Value* stored =
      error.details && error.details->is_object() ? error.details->find("pipelineError") : nullptr;
  if (stored) {
    // A stored record that does not parse, or whose code is neither of the two a run produces, is
    // not an error here: control falls through to the plain message.
    auto safe = kSanitized.read(*stored);
    if (safe && (safe->code == "pipeline_failed" || safe->code == "cancelled")) {
      // Only the unknown kind is dropped; the rest of the stored record is still returned.
      if (safe->failure_kind && !is_failure_kind(*safe->failure_kind)) safe->failure_kind.reset();
      return *safe;
    }
  }
  // A refusal with code "TASK_BUSY" and message "busy" becomes the message "TASK_BUSY: busy". The
  // code from from_error is then replaced on the next line, so callers can still tell the two
  // refusals apart.
  PipelineCommandError e = from_error(Error::message(error.code + ": " + error.message));
  if (error.code == "STALE_RUN_ID" || error.code == "TASK_BUSY") e.code = error.code;
  return e;
}

}  // namespace tz::tasks
