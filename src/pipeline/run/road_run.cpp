/*
 * Packs a PipelineRunner into a RoadRun, a set of values and callbacks through which a road can
 * report, log, authorise, open inputs and record metrics. Calls flow from the road through these
 * callbacks to the runner's event sink, its observers or the metrics functions. Most callbacks
 * keep a reference or pointer to the runner or its events, so the RoadRun must not outlive the
 * runner.
 */
#include "pipeline/run/road_run.h"

#include "core/text/time.h"
#include "pipeline/run/metrics/run_metrics.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStage;

namespace {

// The switch has no default, which lets a compiler warn when a new code is not handled. None, or a
// value outside the enumerators, falls through to the final return.
ObserverParser parser_of(ObserverCode code) {
  using Code = ObserverCode;
  switch (code) {
    case Code::FfmpegFrames:
      return ObserverParser::FfmpegFrames;
    case Code::FeatureExtraction:
      return ObserverParser::FeatureExtraction;
    case Code::Matching:
      return ObserverParser::Matching;
    case Code::MapperCount:
      return ObserverParser::MapperCount;
    case Code::MapperEstimate:
      return ObserverParser::MapperEstimate;
    case Code::Trainer:
      return ObserverParser::Trainer;
    case Code::None:
      break;
  }
  return ObserverParser::None;
}

}  // namespace

RoadMetrics metrics_of(const PipelineRunner& runner) {
  RoadMetrics m;
  // Without a planner tracker the recorders keep their default state, so no metrics callback is
  // installed.
  if (!runner.planner_tracker()) return m;
  // Each lambda copies this pointer, so none of them depends on a local of this function once it
  // has returned.
  const PipelineRunner* r = &runner;
  m.frames = [r](const project::PipelineStateFile& state, uint64_t selected,
                 const media::FramePlan* plan) { record_frame_metrics(*r, state, selected, plan); };
  m.material_plan = [r](presets::Quality quality, const media::VideoInfo& video,
                        const media::FramePlan& plan, bool reshoot, std::optional<double> removal) {
    record_material_frame_plan(*r, quality, video, plan, reshoot, removal);
  };
  m.frame_plan = [r](PlannerFramePlanMetrics metrics) {
    // The tracker is fetched and tested again at call time instead of being captured, so a call
    // made when there is none records nothing.
    if (const auto& tracker = r->planner_tracker()) tracker->record_frame_plan(metrics);
  };
  m.reconstruction = [r](uint64_t inputs, uint64_t registered, uint64_t points,
                         const engines::ColmapAccelerationStatus& acceleration, bool two_view,
                         bool close_bridge) {
    // The braces group the three counts into one argument in the order inputs, registered, points;
    // swapping two would still compile, as all are uint64_t.
    record_reconstruction_metrics(*r, {inputs, registered, points}, acceleration, two_view,
                                  close_bridge);
  };
  m.bridge = [r](PlannerBridgeMetrics metrics) {
    if (const auto& tracker = r->planner_tracker()) tracker->record_bridge(metrics);
  };
  m.final_result = [r](const project::ProjectOutput& output) { record_final_metrics(*r, output); };
  m.brush = [r](const project::PipelineStateFile& state) { record_brush_metrics(*r, state); };
  m.collection = [r](const InputCheckpoint& checkpoint, presets::Quality quality,
                     const std::optional<media::GenerationPolicy>& policy) {
    restore_collection_metrics(*r, checkpoint, quality, policy);
  };
  return m;
}

RoadRun road_run_of(PipelineRunner& runner) {
  RoadRun run;
  run.processes = &runner.process_manager();
  run.cancel = runner.child_token();
  const auto& e = runner.engine_paths();
  // Filled by position, so the order ffmpeg, ffprobe, colmap, brush must match the members of the
  // target type.
  run.engines = {e.ffmpeg, e.ffprobe, e.colmap, e.brush};
  run.run_id = runner.execution_run_id();
  const EventSink& events = runner.events();
  run.on_stage = [&events](PipelineStage stage, std::string_view message, double fraction) {
    events.stage(stage, std::string(message), static_cast<float>(fraction));
  };
  run.on_detailed_stage = [&events](PipelineStage stage, std::string_view message, double fraction,
                                    const StageDetail& d) {
    std::optional<float> f;
    // An indeterminate stage sends no fraction, whatever number was passed: 0.4 with indeterminate
    // set is reported without a value, not as 40 percent.
    if (!d.indeterminate) f = static_cast<float>(fraction);
    events.send(EventReport::of(stage, d.kind, std::string(message))
                    .engine_is(d.engine)
                    .fraction_is(f)
                    .indeterminate_is(d.indeterminate)
                    .counts(d.current, d.total, d.unit));
  };
  run.on_log = [&events](PipelineStage stage, std::string_view line) {
    events.send(EventReport::of(stage, EventKind::Log, std::string(line)));
  };
  run.on_warning = [&events](PipelineStage stage, std::string_view line) {
    // A warning is an ordinary log event with a raised level, not an event kind of its own.
    events.send(
        EventReport::of(stage, EventKind::Log, std::string(line)).level_is(EventLevel::Warning));
  };
  run.on_detailed_log = [&events](PipelineStage stage, std::string_view line, const LogDetail& d) {
    std::optional<float> fraction;
    // Converted only when present, so a log line without progress stays without a fraction and is
    // not shown as 0.
    if (d.fraction) fraction = static_cast<float>(*d.fraction);
    events.send(EventReport::of(stage, EventKind::Log, std::string(line))
                    .level_is(d.level)
                    .fraction_is(fraction)
                    .indeterminate_is(d.indeterminate)
                    .counts(d.current, d.total, d.unit));
  };
  run.on_substage_code = [&events](uint32_t code) { events.set_substage_code(code); };
  run.on_panorama_images = [&events](bool images) { events.set_panorama_images(images); };
  // The code is translated on each call. FeatureExtraction with a nonzero total also gets the
  // single-feature group that process_observer creates.
  run.on_observer = [&runner](PipelineStage stage, PipelineEngine engine, ObserverCode code,
                              std::optional<uint64_t> total) {
    return runner.process_observer(stage, engine, total, parser_of(code));
  };
  run.authorize = [&runner](const stdfs::path& path) -> Result<stdfs::path> {
    // A refused path returns here, before the file system is asked to resolve it.
    TZ_CHECK(runner.authorize_external_path(path));
    std::error_code ec;
    // canonical needs an existing path and resolves symbolic links. The error_code overload lets a
    // failure become an unsupported-path error instead of an exception.
    auto canonical = stdfs::canonical(path, ec);
    if (ec) return fail(Error::unsupported_path(path));
    return canonical;
  };
  run.open_input = [&runner](const stdfs::path& path) {
    return open_outside_input(runner.invocation_input_access(), path);
  };
  run.metrics = metrics_of(runner);
  run.on_source = [&events](std::optional<std::string> id) { events.source(std::move(id)); };
  run.on_activity = [&runner](PipelineStage stage, std::string label, bool operation) {
    // std::function requires a copyable target, so the activity sits behind a shared_ptr: copies
    // of the returned function finish the same activity, which lives until the last copy is gone.
    // Only one branch of the conditional runs, so label is moved once.
    auto step = std::make_shared<ApplicationActivity>(
        operation ? runner.application_activity(stage, std::move(label), std::nullopt)
                  : runner.observed_activity(std::move(label)));
    return std::function<void()>([step] { step->finish(); });
  };
  run.on_resolution_plan = [&runner](presets::Quality quality, std::optional<uint64_t> memory,
                                     uint32_t width, uint32_t height, bool fit) {
    return resolution_plan(runner, quality, memory, width, height, fit);
  };
  return run;
}

}  // namespace tz::pipeline
