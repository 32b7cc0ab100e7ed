#pragma once
// PipelineTelemetrySession: one generation run turned into usage events. It times the run's
// stages from its stage events, classifies a failure into a telemetry error code and hands each
// event to its TelemetryService, which alone decides whether anything is sent. Per run:
// generation_started, pipeline_stage_completed per timed stage, then generation_completed or
// generation_failed once, and one planner_evaluation for runs the planner evaluates. A cancelled
// run and a refused input end without a final event. Never blocks, never fails.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/telemetry/event.h"
#include "app/telemetry/service.h"
#include "core/errors/error.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "pipeline/progress/events/event.h"

namespace tz::app::telemetry {

// The telemetry stage of a pipeline stage; none for created, frame planning and the end stages.
std::optional<Stage> telemetry_stage(pipeline::PipelineStage stage);
// The input type of a generation request: video when every material is a video, images when
// none is; none for mixed kinds, an empty request and a COLMAP model.
std::optional<InputType> material_input_type(const pipeline::GenerationInputs& request);
// The error code of a failed run, by its innermost error and the stage it failed in.
ErrorCode classify_failure(const Error& error, std::optional<Stage> last_stage);

class PipelineTelemetrySession {
 public:
  static std::shared_ptr<PipelineTelemetrySession> for_input(TelemetryService service,
                                                             presets::Quality quality,
                                                             std::optional<InputType> input);
  static std::shared_ptr<PipelineTelemetrySession> with_planner_evaluation(
      TelemetryService service, presets::Quality quality, std::optional<InputType> input,
      RunKind run_kind, bool planner_enabled, pipeline::PlannerEffectivenessTracker tracker);

  void generation_started();
  void observe(const pipeline::PipelineEvent& event);
  void flush_active_stage();
  void generation_completed(uint64_t duration_ms, uint64_t frames,
                            std::optional<double> input_seconds);
  void generation_failed(const Error& error);
  void emit_planner_evaluation(PlannerOutcome outcome, std::optional<Stage> failure_stage,
                               std::optional<ErrorCode> code);

 private:
  using Clock = std::chrono::steady_clock;
  struct Planner {
    std::string run_id;
    pipeline::PlannerEffectivenessTracker tracker;
    RunKind run_kind = RunKind::New;
    bool enabled = false;
    std::atomic<bool> emitted{false};
  };
  struct Active {
    Clock::time_point start;
    pipeline::PipelineStage stage;
    bool record_duration = false;
  };
  PipelineTelemetrySession(TelemetryService service, presets::Quality quality,
                           std::optional<InputType> input);
  void close(const Active& active);  // timing lock held

  TelemetryService service_;
  Clock::time_point started_ = Clock::now();
  presets::Quality quality_;
  std::optional<InputType> input_;
  std::unique_ptr<Planner> planner_;
  std::mutex timing_;
  std::optional<Active> active_;
  std::optional<Stage> last_stage_;
  std::atomic<bool> finished_{false};
};

}  // namespace tz::app::telemetry
