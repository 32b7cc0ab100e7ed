#include "app/telemetry/run_factory.h"

#include <mutex>

#include "app/telemetry/session.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/store/manager.h"

namespace tz::app::telemetry {

namespace {

// The run's session, made when a road starts; events before it are not counted.
struct SessionSlot {
  std::mutex mutex;
  std::shared_ptr<PipelineTelemetrySession> session;
  std::shared_ptr<PipelineTelemetrySession> get() {
    std::lock_guard lock(mutex);
    return session;
  }
};

// What a run's session is made from: the task as recorded and the run's planner collector.
struct RunFacts {
  presets::Quality quality = presets::Quality::Balanced;  // the task's (a resumed run's too)
  std::filesystem::path input_path;
  bool has_request = false;                           // the task stored a generation request
  std::optional<pipeline::GenerationInputs> request;  // that request, when it reads
  bool planner_enabled = true;
  pipeline::PlannerEffectivenessTracker tracker;
  // What a fresh inspection of a single image material needs, and a continued task's project.
  engines::EnginePaths engines;
  std::optional<media::GenerationPolicy> policy;
  std::optional<std::filesystem::path> project_path;
};

// Whether the images of a request's one image material have a single size, which the planner's
// evaluation needs to compare its plan with the run: a continued project answers from its saved
// input checkpoint, any other run from a fresh inspection of the material (an inspection that
// fails answers no).
bool one_image_size(const RunFacts& facts, const pipeline::MaterialInput& material) {
  if (facts.project_path) {
    const std::filesystem::path state_json = *facts.project_path / "state.json";
    std::error_code ec;
    if (std::filesystem::exists(state_json, ec)) {
      auto state = project::ProjectManager::read_state(state_json);
      if (!state || !state->inputs) return false;
      auto inputs = pipeline::InputCheckpoint::from_json(*state->inputs);
      if (!inputs) return false;
      const pipeline::SourceCheckpoint* source = inputs->single_requested_source();
      return source && source->dimensions.size() == 1;
    }
  }
  auto analysis = pipeline::inputs::inspect_material(
      material, facts.policy.value_or(media::GenerationPolicy{}), facts.quality, facts.engines);
  return analysis && analysis->dimensions.size() == 1;
}

class TelemetryRun final : public tasks::PipelineRun {
 public:
  TelemetryRun(std::shared_ptr<tasks::PipelineRun> inner, std::shared_ptr<SessionSlot> slot,
               TelemetryService service, RunFacts facts)
      : inner_(std::move(inner)),
        slot_(std::move(slot)),
        service_(std::move(service)),
        facts_(std::move(facts)) {}

  Result<json::Value> generate(const std::filesystem::path& input,
                               const std::filesystem::path& projects_root,
                               presets::Quality quality) override {
    begin(session(RunKind::New, quality, input));
    return finish(inner_->generate(input, projects_root, quality));
  }
  Result<json::Value> resume(const std::string& project_id) override {
    begin(session(RunKind::Resume, facts_.quality, facts_.input_path));
    return finish(inner_->resume(project_id));
  }
  Result<json::Value> reshoot(const std::string& source, const std::filesystem::path& input,
                              bool input_is_directory, const std::filesystem::path& root,
                              presets::Quality quality) override {
    // A re-shoot task stores no generation request: its new photos or video are evaluated like
    // any run of a task without one.
    begin(
        session(RunKind::New, quality, input_is_directory ? InputType::Images : InputType::Video));
    return finish(inner_->reshoot(source, input, input_is_directory, root, quality));
  }
  Result<pipeline::reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
      const std::string& source) const override {
    return inner_->inspect_reshoot_source(source);
  }
  void cancel() override { inner_->cancel(); }
  tasks::RunFailureContext failure_context() const override { return inner_->failure_context(); }
  std::string failure_message(const Error& e) const override { return inner_->failure_message(e); }
  std::optional<std::string> terminal_save(const Error& e) const override {
    return inner_->terminal_save(e);
  }
  std::optional<pipeline::PreparationDiagnosticContext> preparation() const override {
    return inner_->preparation();
  }
  std::optional<tasks::logs::DiagnosticTail> failure_log(
      const Error& e, engines::EngineKind engine) const override {
    return inner_->failure_log(e, engine);
  }
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware() const override {
    return inner_->resolved_hardware();
  }
  std::optional<engines::ColmapAccelerationStatus> current_acceleration() const override {
    return inner_->current_acceleration();
  }
  uint64_t elapsed_offset_ms() const override { return inner_->elapsed_offset_ms(); }
  std::chrono::steady_clock::time_point started() const override { return inner_->started(); }
  std::optional<double> source_duration_seconds() const override {
    return inner_->source_duration_seconds();
  }
  void task_failed(const Error& error) override {
    inner_->task_failed(error);
    // The session sends its failed and planner events once; a road that threw sent neither.
    if (auto session = slot_->get()) session->generation_failed(error);
  }

 private:
  // The kind of a task's input path, the input type of a task without a stored request.
  static std::optional<InputType> path_type(const std::filesystem::path& input) {
    if (input.empty()) return std::nullopt;
    std::error_code ec;
    return std::filesystem::is_directory(input, ec) ? InputType::Images : InputType::Video;
  }
  std::shared_ptr<PipelineTelemetrySession> session(RunKind kind, presets::Quality quality,
                                                    const std::filesystem::path& input) const {
    return session(kind, quality, path_type(input));
  }
  // The input type is the stored request's, or for a task without one `unstored`. The planner
  // evaluates a run of a known input type without a stored request, or of a request with one
  // material: a video, or photos of a single size.
  std::shared_ptr<PipelineTelemetrySession> session(RunKind kind, presets::Quality quality,
                                                    std::optional<InputType> unstored) const {
    const std::optional<InputType> type =
        facts_.has_request ? (facts_.request ? material_input_type(*facts_.request) : std::nullopt)
                           : unstored;
    const auto single = [&] {
      if (facts_.request->mode != pipeline::GenerationInputs::Mode::Materials ||
          facts_.request->items.size() != 1)
        return false;
      const pipeline::MaterialInput& material = facts_.request->items.front();
      return material.source.kind == pipeline::InputSource::Kind::Video ||
             one_image_size(facts_, material);
    };
    const bool evaluated = type && (!facts_.has_request || single());
    if (!evaluated) return PipelineTelemetrySession::for_input(service_, quality, type);
    return PipelineTelemetrySession::with_planner_evaluation(
        service_, quality, type, kind, facts_.planner_enabled, facts_.tracker);
  }
  void begin(std::shared_ptr<PipelineTelemetrySession> session) {
    {
      std::lock_guard lock(slot_->mutex);
      slot_->session = session;
    }
    session->generation_started();
  }
  Result<json::Value> finish(Result<json::Value> result) {
    auto session = slot_->get();
    if (!session) return result;
    if (!result) {
      session->generation_failed(result.error());
      return result;
    }
    auto number = [&](std::string_view key) -> std::optional<double> {
      const json::Value* v = result->is_object() ? result->find(key) : nullptr;
      if (!v || !v->is_number()) return std::nullopt;
      return v->as_double();
    };
    session->generation_completed(static_cast<uint64_t>(number("durationMs").value_or(0)),
                                  static_cast<uint64_t>(number("inputImages").value_or(0)),
                                  inner_->source_duration_seconds());
    return result;
  }

  std::shared_ptr<tasks::PipelineRun> inner_;
  std::shared_ptr<SessionSlot> slot_;
  TelemetryService service_;
  RunFacts facts_;
};

}  // namespace

tasks::PipelineFactory with_telemetry(tasks::PipelineFactory inner, TelemetryService service) {
  return [inner = std::move(inner), service](tasks::RunSettings settings,
                                             tasks::RunObservers observers) {
    auto slot = std::make_shared<SessionSlot>();
    auto forward = std::move(observers.on_event);
    observers.on_event = [slot, forward](pipeline::PipelineEvent event) {
      if (auto session = slot->get()) session->observe(event);
      if (forward) forward(std::move(event));
    };
    // The runner and the session share one collector of the planner's figures.
    if (!settings.planner_tracker) settings.planner_tracker.emplace();
    RunFacts facts;
    facts.quality = settings.quality;
    facts.input_path = settings.input_path;
    facts.has_request = settings.inputs.has_value();
    if (settings.inputs)
      if (auto request = pipeline::GenerationInputs::from_json(*settings.inputs))
        facts.request = std::move(*request);
    facts.planner_enabled = settings.planner_enabled;
    facts.engines = settings.engine_paths;
    facts.policy = settings.generation_policy;
    facts.project_path = settings.project_path;
    facts.tracker = *settings.planner_tracker;
    std::shared_ptr<tasks::PipelineRun> run = inner(std::move(settings), std::move(observers));
    if (!run) return run;
    return std::shared_ptr<tasks::PipelineRun>(
        std::make_shared<TelemetryRun>(std::move(run), std::move(slot), service, std::move(facts)));
  };
}

}  // namespace tz::app::telemetry
