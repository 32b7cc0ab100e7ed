#pragma once
// What one pass of the video road needs of the run that carries it: the process manager and the
// run's cancellation token, the engine programs, the stage events, the line observers that turn
// an engine's output into progress, the check that the run may read an outside path, and the
// hand-off that trains a model the road itself never trains.
// The road reaches the run only through this record, so the runner of the work-order dispatcher
// and the tests fill it the same way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "core/process/process.h"
#include "core/threads/cancel.h"
#include "engines/colmap/acceleration.h"
#include "media/video/frame_plan.h"
#include "media/video/generation_policy.h"
#include "media/video/probe.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/progress/events/event.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/state.h"
#include "project/records/neighbour_types.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

// The refusal of a working set whose records cannot be trusted to continue safely.
inline constexpr std::string_view kUnrestorable =
    "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。";

struct RoadEngines {
  stdfs::path ffmpeg;
  stdfs::path ffprobe;
  stdfs::path colmap;
  stdfs::path trainer;
};

// One stage event: stage, message, stage fraction (0.0 at a step's start, 1.0 when done).
using StageSink = std::function<void(project::PipelineStage, std::string_view, double)>;
// What a stage or progress event carries besides its stage, message and fraction: its kind,
// engine, whether its end is unknown (then it has no fraction) and its counts.
struct StageDetail {
  EventKind kind = EventKind::Stage;
  PipelineEngine engine = PipelineEngine::System;
  bool indeterminate = false;
  std::optional<uint64_t> current;
  std::optional<uint64_t> total;
  std::optional<std::string> unit;
};
using DetailedStageSink =
    std::function<void(project::PipelineStage, std::string_view, double, const StageDetail&)>;
// One log line of the run (English, with its bracketed tag).
using LogSink = std::function<void(project::PipelineStage, std::string_view)>;
// What a log line carries besides its text: its level, the stage fraction, its counts and
// whether it is marked as having no known end.
struct LogDetail {
  EventLevel level = EventLevel::Info;
  std::optional<double> fraction;
  std::optional<uint64_t> current;
  std::optional<uint64_t> total;
  std::optional<std::string> unit;
  bool indeterminate = false;
};
using DetailedLogSink =
    std::function<void(project::PipelineStage, std::string_view, const LogDetail&)>;
// Whether the run may read an outside path (a video file, a photo folder): the canonical path,
// or the refusal.
using PathAuthorizer = std::function<Result<stdfs::path>(const stdfs::path&)>;

// How an engine's output lines are read as progress; the values are the run's observer codes.
enum class ObserverCode : uint8_t {
  None = 0,               // no progress grammar: the run is observed for its start, log and exit
  FfmpegFrames = 1,       // FFmpeg's frame counter
  FeatureExtraction = 2,  // COLMAP's processed files
  Matching = 3,           // COLMAP's matching blocks or pairs
  MapperCount = 5,        // the mapper's registered images
  MapperEstimate = 6,     // the same, with a running estimate of the mapper's progress
  Trainer = 7,            // the trainer's iterations
};
// The mapper's code: a panorama project's mapping counts registered images only.
constexpr ObserverCode mapper_observer_code(bool panorama) {
  return panorama ? ObserverCode::MapperCount : ObserverCode::MapperEstimate;
}
// The line observer of one engine run: its stage, engine, observer code and expected item count.
using ObserverFactory = std::function<process::UpdateCallback(
    project::PipelineStage, PipelineEngine, ObserverCode, std::optional<uint64_t>)>;

// The run's resolution plan: quality, known GPU memory in MiB, frame width and height, whether the
// plan fits the frame.
using ResolutionPlanner = std::function<presets::PlannerResolutionPlan(
    presets::Quality, std::optional<uint64_t>, uint32_t, uint32_t, bool)>;

// What a road tells the run's planner metrics; a hook left empty records nothing (a run without
// a planner tracker fills none).
struct RoadMetrics {
  // The frame plan of one source: the state's source facts, the selected count, the plan if any.
  std::function<void(const project::PipelineStateFile&, uint64_t, const media::FramePlan*)> frames;
  // The frame plan of one video material: quality, facts, plan, re-shoot flag, removal rate.
  std::function<void(presets::Quality, const media::VideoInfo&, const media::FramePlan&, bool,
                     std::optional<double>)>
      material_plan;
  std::function<void(PlannerFramePlanMetrics)> frame_plan;
  // The first sparse model: input images, registered images, 3D points, the COLMAP decision, the
  // two-view-track flag, and whether no bridge will run on this road.
  std::function<void(uint64_t, uint64_t, uint64_t, const engines::ColmapAccelerationStatus&, bool,
                     bool)>
      reconstruction;
  std::function<void(PlannerBridgeMetrics)> bridge;
  std::function<void(const project::ProjectOutput&)> final_result;
  // A trainer output reused from the state's saved training record.
  std::function<void(const project::PipelineStateFile&)> brush;
  // A collection's saved planner telemetry, put back: checkpoint, quality, policy.
  std::function<void(const InputCheckpoint&, presets::Quality,
                     const std::optional<media::GenerationPolicy>&)>
      collection;
};

struct RoadRun {
  const process::ProcessManager* processes = nullptr;
  CancellationToken cancel;
  RoadEngines engines;
  std::optional<std::string> run_id;
  StageSink on_stage;
  // Stage and progress events with an engine, counts or no known end; empty: they go to on_stage.
  DetailedStageSink on_detailed_stage;
  LogSink on_log;
  // Warning-level log lines; empty: they go to on_log.
  LogSink on_warning;
  // Log lines with a level, fraction and counts; empty: they go to on_warning or on_log.
  DetailedLogSink on_detailed_log;
  // Empty: the path must name an existing regular file (a video) or folder (a photo set).
  PathAuthorizer authorize;
  // The check of a file the run then reads: the file opened once, without following a link.
  // Empty: any regular file may be opened.
  fs::InputOpen open_input;
  // The event sink's substage code (1 panorama work, 4 panorama frame times, 8 video frame
  // times, 0 none) and its panorama-images flag; empty: the events carry no substage.
  std::function<void(uint32_t)> on_substage_code;
  std::function<void(bool)> on_panorama_images;
  // Empty: engine runs report no progress.
  ObserverFactory on_observer;
  RoadMetrics metrics;
  // The material source the next events belong to; none clears it. Empty: events carry none.
  std::function<void(std::optional<std::string>)> on_source;
  // Starts the heartbeat of a long step without engine output: an operation of its own at the
  // stage (`operation`), or a step observed inside the current one. The callable it returns
  // finishes the step; dropping it stops the heartbeat without an event. Empty: no heartbeat.
  std::function<std::function<void()>(project::PipelineStage, std::string, bool operation)>
      on_activity;
  // Empty: the quality's plan for the memory as given.
  ResolutionPlanner on_resolution_plan;

  void substage_code(uint32_t code) const {
    if (on_substage_code) on_substage_code(code);
  }
  void panorama_images(bool images) const {
    if (on_panorama_images) on_panorama_images(images);
  }

  // The observer to hand an engine run; empty when the run observes nothing.
  process::UpdateCallback observer(project::PipelineStage s, PipelineEngine engine,
                                   ObserverCode code,
                                   std::optional<uint64_t> expected_total = std::nullopt) const {
    return on_observer ? on_observer(s, engine, code, expected_total) : process::UpdateCallback{};
  }
  void source(std::optional<std::string> id) const {
    if (on_source) on_source(std::move(id));
  }
  // The finisher of the step's heartbeat; an empty one when the run keeps none.
  std::function<void()> activity(project::PipelineStage s, std::string label,
                                 bool operation) const {
    return on_activity ? on_activity(s, std::move(label), operation) : std::function<void()>{};
  }
  presets::PlannerResolutionPlan resolution_plan(presets::Quality quality,
                                                 std::optional<uint64_t> gpu_memory_mb,
                                                 uint32_t width, uint32_t height, bool fit) const {
    if (on_resolution_plan) return on_resolution_plan(quality, gpu_memory_mb, width, height, fit);
    return presets::resolve_planner_resolution_plan(quality, gpu_memory_mb, width, height, fit);
  }
  void stage(project::PipelineStage s, std::string_view message, double fraction) const {
    if (on_stage) on_stage(s, message, fraction);
  }
  void stage(project::PipelineStage s, std::string_view message, double fraction,
             const StageDetail& detail) const {
    if (on_detailed_stage)
      on_detailed_stage(s, message, fraction, detail);
    else
      stage(s, message, fraction);
  }
  // An event whose own fields were made elsewhere (kind, engine, fraction, counts, message); the
  // run's sink adds the rest.
  void event(const PipelineEvent& e) const {
    stage(e.stage, e.message, e.stageProgress.value_or(0.0f),
          StageDetail{e.kind, e.engine.value_or(PipelineEngine::System), e.indeterminate, e.current,
                      e.total, e.unit});
  }
  void log(project::PipelineStage s, std::string_view line) const {
    if (on_log) on_log(s, line);
  }
  void warn(project::PipelineStage s, std::string_view line) const {
    if (on_warning)
      on_warning(s, line);
    else
      log(s, line);
  }
  void log(project::PipelineStage s, std::string_view line, const LogDetail& detail) const {
    if (on_detailed_log)
      on_detailed_log(s, line, detail);
    else if (detail.level == EventLevel::Warning)
      warn(s, line);
    else
      log(s, line);
  }
  Result<stdfs::path> authorize_external_path(const stdfs::path& path) const;
  // Opens an outside input file (a video) that engines then read only by its descriptor.
  Result<fs::OpenedInput> open_external_input(const stdfs::path& path) const;
  // open_external_input as an opener, for as long as this run lives.
  fs::InputOpen external_opener() const {
    return [this](const stdfs::path& p) { return open_external_input(p); };
  }
  Status check_cancelled() const {
    if (cancel.cancelled()) return fail(Error::cancelled());
    return {};
  }
};

// Runs a blocking job on the pool with the run's configuration in force and waits for it; a job
// that throws becomes the plain message `job_failure` with the exception's text in its braces.
template <class F>
auto run_blocking(std::string_view job_failure, F&& job) -> std::invoke_result_t<std::decay_t<F>>;

}  // namespace tz::pipeline

#include "pipeline/road_run/context_inl.h"
