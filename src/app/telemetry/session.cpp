/*
 * Turns the events of one pipeline run into telemetry: a start, durations of the stages it passes
 * through, and at most one ending, with a planner evaluation when the session was made for it. The
 * open stage lives under the timing lock; observing a new stage or full progress closes it, which
 * feeds the planner's collector and the service. Completion and failure compete for one flag, and
 * the first to arrive flushes the open stage before sending its own event. Errors are reduced to a
 * fixed code, so their text is not part of the failure event.
 */
#include "app/telemetry/session.h"

#include <cerrno>

#include "core/errors/failure.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"

namespace tz::app::telemetry {

namespace {

using pipeline::PipelineStage;

// The steady clock does not run backwards, so an earlier start cannot give a negative count that
// the unsigned cast would turn into a huge one.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - since)
                                   .count());
}

// Progress is a percentage held in a float, and the margin absorbs rounding: 99.9995 completes a
// stage, 99.9 does not, and absent progress does not either.
bool completes(const std::optional<float>& progress) {
  return progress && *progress >= 99.999f;  // NaN compares below
}

// The last resort for a message that names no known cause: the stage the run had reached stands in
// for the tool that failed.
ErrorCode by_stage(std::optional<Stage> stage) {
  if (!stage) return ErrorCode::Unknown;
  switch (*stage) {
    case Stage::ProbingVideo:
      return ErrorCode::FfprobeFailed;
    case Stage::ExtractingFrames:
      return ErrorCode::FfmpegFailed;
    case Stage::ExtractingFeatures:
      return ErrorCode::ColmapFeatureFailed;
    case Stage::Matching:
      return ErrorCode::ColmapMatchingFailed;
    case Stage::Reconstructing:
    case Stage::ValidatingReconstruction:
      return ErrorCode::ColmapMapperFailed;
    case Stage::TrainingSplats:
      return ErrorCode::BrushFailed;
    case Stage::Exporting:
    case Stage::Unknown:
      break;
  }
  return ErrorCode::Unknown;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != text.npos;
}

}  // namespace

// Stages without a telemetry counterpart give no value. observe drops them before they can become
// the active stage, and close depends on that.
std::optional<Stage> telemetry_stage(PipelineStage s) {
  switch (s) {
    case PipelineStage::ProbingVideo:
      return Stage::ProbingVideo;
    case PipelineStage::ExtractingFrames:
      return Stage::ExtractingFrames;
    case PipelineStage::ExtractingFeatures:
      return Stage::ExtractingFeatures;
    case PipelineStage::Matching:
      return Stage::Matching;
    case PipelineStage::Reconstructing:
      return Stage::Reconstructing;
    case PipelineStage::ValidatingReconstruction:
      return Stage::ValidatingReconstruction;
    case PipelineStage::TrainingSplats:
      return Stage::TrainingSplats;
    case PipelineStage::Exporting:
      return Stage::Exporting;
    default:
      return std::nullopt;
  }
}

// Gives a type only when all items agree: 2 videos of 2 is Video, 0 of 3 is Images, 1 of 3 is
// none. Without a type the session sends no start event and no planner evaluation, though stage
// and ending events still go.
std::optional<InputType> material_input_type(const pipeline::GenerationInputs& request) {
  if (request.mode != pipeline::GenerationInputs::Mode::Materials || request.items.empty())
    return std::nullopt;
  size_t videos = 0;
  for (const auto& item : request.items)
    videos += item.source.kind == pipeline::InputSource::Kind::Video;
  if (videos == request.items.size()) return InputType::Video;
  if (videos == 0) return InputType::Images;
  return std::nullopt;
}

ErrorCode classify_failure(const Error& error, std::optional<Stage> last_stage) {
  // Wrappers that add context are looked through, so the code reflects the root cause.
  const Error& e = error.innermost();
  using K = Error::Kind;
  switch (e.kind()) {
    case K::EngineNotFound:
    case K::EngineStartFailed:
    case K::EngineInterfaceUnsupported:
      return ErrorCode::EngineUnavailable;
    case K::InvalidVideo:
    case K::UnsupportedPath:
      return ErrorCode::InvalidInput;
    case K::TrainerOutOfMemory:
      return ErrorCode::BrushOutOfMemory;
    case K::GpuDeviceLost:
      return ErrorCode::BrushDeviceLost;
    case K::Io:
      // ENOSPC is singled out as a full disk; other codes, or an error without details, count as a
      // general I/O failure.
      return e.io_error() && e.io_error()->code == ENOSPC ? ErrorCode::DiskSpaceLow
                                                          : ErrorCode::IoFailed;
    case K::Message: {
      const std::string& text = *e.text();
      // Lowering makes the English phrases below match in any case; the Chinese phrases are
      // searched in the original text.
      const std::string lower = utf8::ascii_lower(text);
      // Memory wording counts only once training was the last stage, because the resulting code
      // blames the trainer. From an earlier stage the text goes on to the checks below.
      if (last_stage == Stage::TrainingSplats && failure::gpu_oom(text))
        return ErrorCode::BrushOutOfMemory;
      if (contains(lower, "no space") || contains(lower, "disk full"))
        return ErrorCode::DiskSpaceLow;
      if (contains(text, "磁盘空间")) return ErrorCode::DiskSpaceLow;
      if (contains(text, "低于 50%") || contains(text, "注册率过低"))
        return ErrorCode::LowRegisteredImages;
      return by_stage(last_stage);
    }
    case K::EngineFailed: {
      const EngineProcessFailure& f = *e.engine_failure();
      // A failed final export names the operating-system error when the trainer printed one.
      if (f.export_failure) {
        // Without a system error the failure stays with the trainer; with one, the disk or I/O
        // code is more exact.
        if (!f.export_failure->os_error) return ErrorCode::BrushFailed;
        return *f.export_failure->os_error == ENOSPC ? ErrorCode::DiskSpaceLow
                                                     : ErrorCode::IoFailed;
      }
      // The kind is tested before the engine, as the engine test further down would reduce these
      // two to the general BrushFailed.
      if (f.kind == "brush_out_of_memory") return ErrorCode::BrushOutOfMemory;
      if (f.kind == "brush_device_lost") return ErrorCode::BrushDeviceLost;
      // Storage trouble becomes DiskSpaceLow only if the detail says so; otherwise the engine and
      // label tests below decide.
      if (f.kind == "mapper_storage") {
        const std::string lower = utf8::ascii_lower(f.detail);
        if (contains(lower, "disk full") || contains(lower, "no space left"))
          return ErrorCode::DiskSpaceLow;
      }
      if (f.engine == kEngineColmap) {
        if (f.label == "feature_extractor") return ErrorCode::ColmapFeatureFailed;
        if (f.label == "sequential_matcher" || f.label == "exhaustive_matcher" ||
            f.label == "matches_importer")
          return ErrorCode::ColmapMatchingFailed;
        // Any other COLMAP command, known or not, is counted as a mapper failure.
        return ErrorCode::ColmapMapperFailed;
      }
      if (f.engine == kEngineTrainer) return ErrorCode::BrushFailed;
      return ErrorCode::Unknown;
    }
    default:
      return ErrorCode::Unknown;
  }
}

PipelineTelemetrySession::PipelineTelemetrySession(TelemetryService service,
                                                   presets::Quality quality,
                                                   std::optional<InputType> input)
    : service_(std::move(service)), quality_(quality), input_(input) {}

std::shared_ptr<PipelineTelemetrySession> PipelineTelemetrySession::for_input(
    TelemetryService service, presets::Quality quality, std::optional<InputType> input) {
  return std::shared_ptr<PipelineTelemetrySession>(
      new PipelineTelemetrySession(std::move(service), quality, input));
}

std::shared_ptr<PipelineTelemetrySession> PipelineTelemetrySession::with_planner_evaluation(
    TelemetryService service, presets::Quality quality, std::optional<InputType> input,
    RunKind run_kind, bool planner_enabled, pipeline::PlannerEffectivenessTracker tracker) {
  // Starts as a plain session; having planner_ set is what later turns the evaluation on.
  auto s = for_input(std::move(service), quality, input);
  s->planner_ = std::make_unique<Planner>();
  s->planner_->run_id = crypto::uuid_v4();
  s->planner_->tracker = std::move(tracker);
  s->planner_->run_kind = run_kind;
  s->planner_->enabled = planner_enabled;
  return s;
}

void PipelineTelemetrySession::generation_started() {
  if (input_) service_.track(GenerationStarted{*input_, quality_});
}

// Called with timing_ held from observe and without it from flush_active_stage, so it must not
// take that lock itself. The stage event is sent in either case, but the planner's collector gets
// the duration only if record_duration is set.
void PipelineTelemetrySession::close(const Active& active) {
  uint64_t ms = elapsed_ms(active.start);
  if (active.record_duration && planner_) planner_->tracker.record_stage_duration(active.stage, ms);
  service_.track(StageCompleted{*telemetry_stage(active.stage), ms});
}

void PipelineTelemetrySession::observe(const pipeline::PipelineEvent& event) {
  // Events that arrive after the run has ended are ignored, so they cannot open a stage that
  // nothing would close.
  if (finished_ || event.kind != pipeline::EventKind::Stage) return;
  auto stage = telemetry_stage(event.stage);
  if (!stage) return;
  auto now = Clock::now();
  std::lock_guard lock(timing_);
  last_stage_ = stage;
  // A change of stage closes the previous one even if it never reported full progress: features at
  // 40 followed by matching at 0 closes features and opens matching.
  if (!active_ || active_->stage != event.stage) {
    if (active_) close(*active_);
    // The last value is record_duration. A stage whose first event is already at 100 was not seen
    // running, so its near-zero time is kept out of the planner's figures.
    active_ = Active{now, event.stage, !completes(event.stageProgress)};
  }
  // A 100 reported by these two substages does not end the stage, so they return before the
  // completion test and leave it open.
  if (event.substage == "panoramaTrainingPreparation" ||
      event.substage == "panoramaTrainingValidation")
    return;
  if (completes(event.stageProgress)) {
    auto taken = std::exchange(active_, std::nullopt);
    if (taken && taken->stage == event.stage) close(*taken);
  }
}

// The stage is taken out under the lock and closed after it, so two callers cannot close the same
// one.
void PipelineTelemetrySession::flush_active_stage() {
  std::optional<Active> taken;
  {
    std::lock_guard lock(timing_);
    taken = std::exchange(active_, std::nullopt);
  }
  if (taken) close(*taken);
}

void PipelineTelemetrySession::generation_completed(uint64_t duration_ms, uint64_t frames,
                                                    std::optional<double> input_seconds) {
  // exchange lets one ending through. The run wrapper can report a failure both from its result
  // and from task_failed, and the second report stops here.
  if (finished_.exchange(true)) return;
  flush_active_stage();
  GenerationCompleted e;
  e.quality = quality_;
  e.duration_ms = duration_ms;
  // The frame count and input length go out as buckets, not exact figures; an unknown length is
  // left unset.
  e.frames = frame_count_bucket(frames);
  if (input_seconds) e.input_duration = duration_bucket(*input_seconds);
  service_.track(e);
  emit_planner_evaluation(PlannerOutcome::Completed, std::nullopt, std::nullopt);
}

void PipelineTelemetrySession::generation_failed(const Error& error) {
  if (finished_.exchange(true)) return;
  // Cancelled and unsupported runs send neither a failure nor an evaluation, and their open stage
  // is not flushed. The flag is already set, so a later report cannot add one.
  if (error.kind() == Error::Kind::UnsupportedInput || error.kind() == Error::Kind::Cancelled)
    return;
  std::optional<Stage> last;
  {
    // flush_active_stage takes timing_ itself, so this scope has to end before that call.
    std::lock_guard lock(timing_);
    last = last_stage_;
  }
  flush_active_stage();
  ErrorCode code = classify_failure(error, last);
  service_.track(GenerationFailed{code, last});
  emit_planner_evaluation(PlannerOutcome::Failed, last, code);
}

void PipelineTelemetrySession::emit_planner_evaluation(PlannerOutcome outcome,
                                                       std::optional<Stage> failure_stage,
                                                       std::optional<ErrorCode> code) {
  if (!planner_ || !input_) return;
  // A second guard, private to the evaluation, that keeps it to one per session.
  if (planner_->emitted.exchange(true)) return;
  PlannerEvaluation e;
  e.error_code = code;
  e.failure_stage = failure_stage;
  e.input_type = *input_;
  e.quality = quality_;
  e.run_kind = planner_->run_kind;
  e.outcome = outcome;
  e.planner_enabled = planner_->enabled;
  e.planner_schema_version = 1;
  e.run_id = planner_->run_id;
  // The version is given only when the planner took part; a disabled planner leaves it unset.
  if (planner_->enabled) e.planner_version = "quality_v2_planner_v1";
  e.total_duration_ms = elapsed_ms(started_);
  // Both callers flush the open stage first, so its duration is already in the collector when the
  // snapshot is taken.
  e.metrics = planner_->tracker.snapshot();
  service_.track(std::move(e));
}

}  // namespace tz::app::telemetry
