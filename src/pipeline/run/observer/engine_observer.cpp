// The process observer of one engine step: it turns the starts, output lines, one-second ticks,
// resource samples and exits that the process manager reports into the run's progress, log,
// heartbeat and runtime events, keeps the trainer's live snapshot, registers execution logs and
// tells the artifact cache that a COLMAP step is changing its outputs.
#include <fmt/format.h>

#include "core/text/utf8.h"
#include "pipeline/progress/runtime/tracker.h"
#include "pipeline/run/observer/display_gate.h"
#include "pipeline/run/observer/engine_lines.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {

namespace {

using Clock = std::chrono::steady_clock;
using process::ProcessUpdate;

// Silence needed before a heartbeat line is sent.
constexpr uint64_t kHeartbeatSilenceMs = 15000;
// Least time between two heartbeats of the same silence, measured on the process's elapsed time.
constexpr uint64_t kHeartbeatRepeatMs = 30000;

// What the runner hands to one observer. The artifact cache, recorder, log registry, feature group
// and run id may each be absent, and the handlers test for them before use.
struct ObserverSetup {
  EventSink sink;
  PipelineStage stage;
  PipelineEngine engine;
  std::optional<uint64_t> expected_total;
  ObserverParser parser;
  std::optional<FeatureGroupProgress> feature;
  CancellationToken token;
  std::shared_ptr<ArtifactCache> artifacts;
  // The run's effectiveness recorder, not the observer's own tracker_, which holds the live
  // runtime state.
  std::shared_ptr<EffectivenessRecorder> tracker;
  std::shared_ptr<ExecutionLogRegistry> logs;
  std::optional<std::string> run_id;
  SharedCell<std::optional<ActiveProjectContext>> project;
  std::function<std::optional<engines::ColmapAccelerationStatus>()> acceleration;
};

// Each mutex guards one piece of state and is held just while that state is read or changed;
// events are sent after it is released. A Started update resets the state, so one observer can
// follow several processes in turn.
class Observer {
 public:
  explicit Observer(ObserverSetup s) : s_(std::move(s)) {}

  void handle(const ProcessUpdate& u) {
    std::optional<PipelineOperation> op;
    {
      std::lock_guard lock(op_mutex_);
      // A copy, so that the handler works with one operation throughout even if a new process
      // starts meanwhile.
      op = operation_;
    }
    EventSink sink = s_.sink.bound_to(op);
    const bool progress_update = std::holds_alternative<ProcessUpdate::Output>(u.event) ||
                                 std::holds_alternative<ProcessUpdate::Elapsed>(u.event) ||
                                 std::holds_alternative<ProcessUpdate::Resources>(u.event);
    // Late output, ticks and samples of a superseded attempt are discarded. Start, log and exit
    // updates still pass, because they open and close things that must stay paired.
    if (op && progress_update && !sink.binding_current()) return;
    std::visit([&](const auto& e) { on(sink, op, e); }, u.event);
  }

 private:
  std::optional<std::string> feature_label() const {
    if (!s_.feature) return std::nullopt;
    return s_.feature->name();
  }

  void send_displays(const EventSink& sink, std::vector<EngineDisplay> displays) {
    for (auto& d : displays) {
      // In a feature group the counts belong to the whole group and not to the one engine process,
      // so its progress is reported under System.
      PipelineEngine engine =
          (d.kind == EventKind::Progress && s_.feature) ? PipelineEngine::System : s_.engine;
      sink.send(EventReport::of(s_.stage, d.kind, std::move(d.message))
                    .engine_is(engine)
                    .level_is(d.level)
                    .fraction_is(d.fraction)
                    .indeterminate_is(!d.fraction)
                    .counts(d.current, d.total, std::move(d.unit)));
    }
  }

  void submit(const EventSink& sink, EngineDisplay d, bool force) {
    std::vector<EngineDisplay> out;
    {
      std::lock_guard lock(gate_mutex_);
      // The gate decides under the lock, and sending waits until the lock is gone, so a slow sink
      // does not hold up other threads at the gate.
      out = gate_.submit(std::move(d), Clock::now(), force);
    }
    send_displays(sink, std::move(out));
  }

  void flush(const EventSink& sink, bool force) {
    std::vector<EngineDisplay> out;
    {
      std::lock_guard lock(gate_mutex_);
      out = gate_.flush(Clock::now(), force);
    }
    send_displays(sink, std::move(out));
  }

  void send_runtime(const EventSink& sink) {
    RuntimeSnapshot snap;
    {
      std::lock_guard lock(tracker_mutex_);
      snap = tracker_.refresh(Clock::now());
    }
    // Remembering what was sent lets the next output line see that nothing changed and skip a
    // second snapshot.
    last_signature_.store(runtime_line_signature(snap));
    sink.runtime(s_.stage, s_.engine, std::move(snap));
  }

  // Opens a new attempt, clears what the previous process left, publishes the new operation and
  // then sends the first events. It ignores the sink it is given, since that one is bound to the
  // operation before this one.
  void on(const EventSink&, const std::optional<PipelineOperation>&,
          const ProcessUpdate::Started& e) {
    PipelineOperation op = s_.sink.begin_attempt(s_.stage, feature_label());
    // The cache is invalidated at the start, before the step's output lines are handled, because
    // the files change while the process runs. The parser tells which COLMAP step this is, and one
    // without its own case invalidates the whole cache.
    if (s_.engine == PipelineEngine::Colmap && s_.artifacts) {
      switch (s_.parser) {
        case ObserverParser::FeatureExtraction:
        case ObserverParser::Matching:
          s_.artifacts->invalidate_colmap(0);
          break;
        case ObserverParser::Undistortion:
          s_.artifacts->invalidate_colmap(2);
          break;
        case ObserverParser::MapperCount:
        case ObserverParser::MapperEstimate:
          s_.artifacts->invalidate_colmap(1);
          break;
        default:
          s_.artifacts->invalidate();
          break;
      }
    }
    {
      std::lock_guard lock(tracker_mutex_);
      tracker_ = RuntimeTracker(Clock::now());
      tracker_.set_process_id(e.pid);
      // For the trainer the phase is left as the new tracker has it.
      if (s_.parser != ObserverParser::Trainer) tracker_.set_phase("running");
      // The one place where two of these mutexes are held together, tracker before mapper. Code
      // that took them in the opposite order could deadlock with it.
      std::lock_guard mapper(mapper_mutex_);
      mapper_ = MapperProgressEstimate{};
    }
    registered_.store(0);
    last_heartbeat_.store(0);
    {
      std::lock_guard lock(gate_mutex_);
      // A fresh gate forgets the last counter, so a first count equal to the previous process's
      // last one is not dropped as a repeat.
      gate_ = EngineDisplayGate{};
    }
    {
      std::lock_guard lock(seen_mutex_);
      last_seen_emission_.reset();
    }
    started_.store(true);
    pid_.store(e.pid);
    {
      std::lock_guard lock(op_mutex_);
      // Published after the resets above, so an update that already carries the new operation
      // finds cleared state.
      operation_ = op;
    }
    if (s_.parser == ObserverParser::Trainer && s_.tracker) s_.tracker->brush_started();
    EventSink sink = s_.sink.bound_to(op);

    std::optional<FeatureCounts> begun;
    // The group may return no counts; the start event then carries neither a count nor a total.
    if (s_.feature) begun = s_.feature->begin(op.id);
    EventReport start =
        EventReport::of(s_.stage, EventKind::Stage, fmt::format("进程已启动 · PID {}", e.pid));
    start.engine = s_.engine;
    if (begun) {
      auto [done, total] = *begun;
      start.current = done;
      start.total = total;
      start.unit = "images";
      // Held below 1 because the process has just started: a group already at 120 of 120 shows
      // 0.999.
      start.fraction = std::min(static_cast<float>(done) / static_cast<float>(total), 0.999f);
    } else if (!s_.feature) {
      start.total = s_.expected_total;
      if (s_.parser == ObserverParser::MapperEstimate && s_.expected_total &&
          *s_.expected_total != 0) {
        // The estimate will supply fractions against this same total, so the bar starts at 0
        // instead of indeterminate.
        start.fraction = 0.0f;
      }
    }
    start.indeterminate = !start.fraction;
    sink.send(std::move(start));
    if (begun) {
      auto [done, total] = *begun;
      EngineDisplay d;
      d.current = done;
      d.total = total;
      d.message = fmt::format("正在分析画面（{}/{}）", done, total);
      d.unit = "images";
      d.fraction = std::min(static_cast<float>(done) / static_cast<float>(total), 0.999f);
      d.coalescible = true;
      // The stage event above bypasses the gate. This forced display goes through it, which
      // records the group's count, so that an identical count from the first lines is dropped.
      submit(sink, std::move(d), true);
    }
    send_runtime(sink);
  }

  void on(const EventSink&, const std::optional<PipelineOperation>& op,
          const ProcessUpdate::LogOpened& e) {
    if (!op || !s_.run_id || !s_.logs) return;
    // Read when the log opens, so it is the project current at that moment; without one there is
    // no logs folder to register under.
    auto project = s_.project.get();
    if (!project) return;
    s_.logs->opened(*s_.run_id, *op, s_.engine, pid_.load(), project->logs_folder, e.path,
                    e.offset);
  }

  void on(const EventSink&, const std::optional<PipelineOperation>& op,
          const ProcessUpdate::LogClosed& e) {
    if (!op || !s_.run_id || !s_.logs) return;
    s_.logs->closed(*s_.run_id, *op, s_.engine, pid_.load(), e);
  }

  // A line first updates the runtime tracker and is then shown at most once, by the first rule
  // that fits: severity, counter, matching phase, plain text.
  void on(const EventSink& sink, const std::optional<PipelineOperation>& op,
          const ProcessUpdate::Output& e) {
    if (e.line.empty()) return;
    const bool trainer = s_.parser == ObserverParser::Trainer;
    // For the matcher, silence means time without output, so a new line ends the current silence
    // and its heartbeat spacing.
    if (s_.parser == ObserverParser::Matching) last_heartbeat_.store(0);
    std::optional<std::pair<uint64_t, uint64_t>> iteration;
    bool runtime_changed = false;
    {
      std::lock_guard lock(tracker_mutex_);
      iteration = tracker_.line(e.line, Clock::now(), trainer);
      if (trainer) {
        // The device facts come from the run's COLMAP acceleration status. The observer's own
        // description has the hardware plan enrich the snapshot, the tracker's has the
        // acceleration status do it; the tracker's is followed, since `enrich_device` is the
        // tracker's and its contract names what it reads.
        if (auto status = s_.acceleration ? s_.acceleration() : std::nullopt) {
          tracker_.enrich_device(*status);
        }
        uint64_t sig = runtime_line_signature(tracker_.refresh(Clock::now()));
        // The exchange stores the new signature and returns the old one in a single step, so two
        // threads seeing the same change do not both announce it.
        runtime_changed = last_signature_.exchange(sig) != sig;
      }
    }
    // Must stay outside the block above: send_runtime locks tracker_mutex_ again, and a std::mutex
    // cannot be locked twice by the same thread.
    if (runtime_changed) send_runtime(sink);

    const std::string_view trimmed = utf8::trim(e.line);
    const LineSeverity severity = classify_line(trimmed);
    if (severity != LineSeverity::None) {
      EngineDisplay d;
      d.total = s_.expected_total;
      d.message = friendly_engine_line(trimmed);
      d.kind = EventKind::Log;
      d.level = severity == LineSeverity::Error ? EventLevel::Error : EventLevel::Warning;
      // Forced through, and the return keeps a counter in the same line from being read as
      // progress.
      submit(sink, std::move(d), true);
      return;
    }

    std::optional<ProgressReading> reading;
    std::optional<std::string> unit;
    switch (s_.parser) {
      case ObserverParser::None:
        break;
      case ObserverParser::FfmpegFrames:
        if (auto frames = parse_ffmpeg_frame(e.line)) {
          reading = ProgressReading{s_.expected_total, *frames,
                                    fmt::format("FFmpeg 已输出 {} 帧", *frames)};
        }
        unit = "images";
        break;
      case ObserverParser::FeatureExtraction:
        if (auto p = parse_bracket_progress(e.line)) {
          reading = ProgressReading{p->total, p->current, friendly_engine_line(e.line)};
        }
        unit = "images";
        break;
      case ObserverParser::Matching:
        if (auto p = parse_matching_progress(e.line)) {
          reading = ProgressReading{p->total, p->current, friendly_engine_line(e.line)};
        }
        unit = matching_unit(e.line);
        break;
      case ObserverParser::Undistortion:
        if (auto p = parse_undistortion_progress(e.line)) {
          reading = ProgressReading{p->total, p->current,
                                    fmt::format("正在准备训练图片 {}/{}", p->current, p->total)};
        }
        unit = "images";
        break;
      case ObserverParser::MapperCount:
      case ObserverParser::MapperEstimate:
        reading = parse_mapper_progress(e.line, registered_, s_.expected_total);
        unit = "registeredImages";
        break;
      case ObserverParser::Trainer:
        if (iteration) {
          reading = ProgressReading{
              iteration->second, iteration->first,
              fmt::format("Brush 训练 · {}/{} 步", iteration->first, iteration->second)};
        }
        unit = "steps";
        break;
    }
    if (s_.feature) {
      std::optional<FeatureCounts> counts;
      if (op && reading && reading->total) {
        counts = s_.feature->report(op->id, reading->current, *reading->total);
      }
      // The single process's count is not shown in a group; the group's total takes its place.
      // When the group returns none, the line goes on as plain text, where "Processed file
      // [3/120]" has no useful word and is dropped.
      reading.reset();
      if (counts) {
        reading =
            ProgressReading{counts->second, counts->first,
                            fmt::format("正在分析画面（{}/{}）", counts->first, counts->second)};
      }
    }
    if (reading) {
      EngineDisplay d;
      d.current = reading->current;
      d.total = reading->total;
      d.message = std::move(reading->message);
      d.unit = unit;
      // The counts 0 and 1 and the final count skip the one-second limit, so the start and the end
      // of a counter show without delay. The gate still drops exact repeats.
      const bool milestone =
          reading->current < 2 || (reading->total && reading->current == *reading->total);
      // The mapper's registered images move the stage through its estimate; the matcher's, the
      // undistortion's and the counting mapper's counts carry no fraction; the other counters
      // move it as they stand.
      const bool mapper =
          s_.parser == ObserverParser::MapperCount || s_.parser == ObserverParser::MapperEstimate;
      if (s_.parser == ObserverParser::MapperEstimate) {
        std::lock_guard lock(mapper_mutex_);
        auto [has, f] = mapper_.observe(e.line, reading->current, reading->total);
        // Without a usable total there is no fraction, and the display goes out as indeterminate.
        if (has) d.fraction = std::min(f, 0.999f);
      } else if (s_.parser != ObserverParser::Matching &&
                 s_.parser != ObserverParser::Undistortion &&
                 s_.parser != ObserverParser::MapperCount && reading->total &&
                 *reading->total != 0) {
        float f = static_cast<float>(reading->current) / static_cast<float>(*reading->total);
        // A full counter does not mean that the process has ended, so the fraction stays below 1:
        // step 30000 of 30000 shows as 0.99 for the trainer, a full counter elsewhere as 0.999.
        d.fraction = std::min(f, trainer ? 0.99f : 0.999f);
      }
      // A mapper's global bundle adjustment or retriangulation is shown even when it reports
      // the count already shown.
      d.coalescible = !(mapper && is_bundle_or_retriangulation(utf8::ascii_lower(e.line)));
      submit(sink, std::move(d), milestone);
      return;
    }
    if (s_.parser == ObserverParser::Matching) {
      if (auto phase = matching_phase(e.line)) {
        EngineDisplay d;
        d.message = friendly_engine_line(e.line);
        // With a unit and no count the gate takes this for a phase display: it passes at once when
        // the phase differs from the last one and is otherwise rate-limited.
        d.unit = *phase;
        submit(sink, std::move(d), false);
        return;
      }
    }
    // Of an engine's other lines those that name its work or trouble are shown; the trainer's
    // are all offered to the gate.
    if (s_.parser != ObserverParser::Trainer && !is_useful_line(e.line)) return;
    EngineDisplay d;
    d.total = s_.expected_total;
    d.message = friendly_engine_line(e.line);
    d.kind = EventKind::Log;
    // An engine's closing lines are forced, so they cannot be replaced in the log slot by a later
    // line.
    submit(sink, std::move(d), engine_final_line(e.line));
  }

  void on(const EventSink& sink, const std::optional<PipelineOperation>&,
          const ProcessUpdate::Exited&) {
    // Cleared first, so a tick that arrives during the rest of this handler sends no heartbeat.
    started_.store(false);
    // The last held displays go out now, whatever the interval, before the stopped state is
    // announced.
    flush(sink, true);
    {
      std::lock_guard lock(tracker_mutex_);
      tracker_.set_phase("stopped");
    }
    send_runtime(sink);
  }

  // The regular tick: refreshes the runtime view, releases held displays and, after a long
  // silence, sends a heartbeat.
  void on(const EventSink& sink, const std::optional<PipelineOperation>&,
          const ProcessUpdate::Elapsed& e) {
    send_runtime(sink);
    // Done before silence is measured, so a display released by this tick counts as fresh
    // activity.
    flush(sink, false);
    uint64_t silence = 0;
    if (s_.parser == ObserverParser::Matching) {
      std::lock_guard lock(tracker_mutex_);
      // The matcher is judged by the age of its last output line, the other parsers by the last
      // display that left the gate.
      silence = tracker_.refresh(Clock::now()).lastOutputAgeMs;
    } else {
      std::optional<Clock::time_point> emitted;
      {
        std::lock_guard lock(gate_mutex_);
        emitted = gate_.last_emission();
      }
      std::lock_guard lock(seen_mutex_);
      if (!emitted) {
        // Nothing has been shown since the start, so the whole running time counts as silence.
        silence = e.ms;
        if (last_seen_emission_) {
          last_seen_emission_.reset();
          last_heartbeat_.store(0);
        }
      } else {
        if (last_seen_emission_ != emitted) {
          last_seen_emission_ = emitted;
          // A display went out since the last tick, so the next silence needs just the 15 s
          // threshold and not the 30 s spacing.
          last_heartbeat_.store(0);
        }
        silence = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *emitted).count());
      }
    }
    // Zero stands for no heartbeat yet, which is why a tick at 0 ms is refused. With the last
    // display at 5 s, the first heartbeat is due from 20 s and, if sent then, the next from 50 s.
    uint64_t last = last_heartbeat_.load();
    if (!started_.load() || s_.token.cancelled() || e.ms == 0 || silence < kHeartbeatSilenceMs)
      return;
    if (last != 0 && e.ms - last < kHeartbeatRepeatMs) return;
    // Fails when another tick sent the heartbeat first or a new line reset the value meanwhile; in
    // both cases this one is no longer needed.
    if (!last_heartbeat_.compare_exchange_strong(last, e.ms)) return;
    std::string message;
    if (s_.parser == ObserverParser::Matching) {
      message =
          fmt::format("图像匹配进程仍在运行，最近 {} 秒无新输出。此步骤可能耗时较长，请耐心等待",
                      silence / 1000);
    } else {
      message = fmt::format("{}。此步骤可能耗时较长，请耐心等待", heartbeat_label());
    }
    // Sent past the gate, so a heartbeat does not count as a display and does not end the silence
    // it reports.
    sink.send(EventReport::of(s_.stage, EventKind::Log, std::move(message)).indeterminate_is(true));
  }

  void on(const EventSink& sink, const std::optional<PipelineOperation>&,
          const ProcessUpdate::Resources& e) {
    {
      std::lock_guard lock(tracker_mutex_);
      // A sample taken from another process, such as the one before a restart, must not be shown
      // as this one's.
      if (e.sample.process_id != pid_.load()) return;
      tracker_.set_resources(e.sample);
    }
    send_runtime(sink);
  }

  std::string_view heartbeat_label() const {
    // Undistortion is recognised by its parser and tested ahead of the stage, whose label would
    // describe different work.
    if (s_.parser == ObserverParser::Undistortion) return "正在准备训练图片";
    switch (s_.stage) {
      case PipelineStage::ExtractingFrames:
        return "画面准备";
      case PipelineStage::ExtractingFeatures:
        return "特征提取";
      case PipelineStage::Matching:
        return "图像匹配";
      case PipelineStage::Reconstructing:
      case PipelineStage::ValidatingReconstruction:
        return "相机重建";
      case PipelineStage::TrainingSplats:
        return "Splat 训练";
      case PipelineStage::Exporting:
        return "结果导出";
      default:
        return "正在处理";
    }
  }

  ObserverSetup s_;
  std::mutex op_mutex_;
  // Empty until the first Started; log updates that arrive without an operation are ignored.
  std::optional<PipelineOperation> operation_;
  std::mutex tracker_mutex_;
  RuntimeTracker tracker_;
  std::mutex mapper_mutex_;
  MapperProgressEstimate mapper_;
  std::mutex gate_mutex_;
  EngineDisplayGate gate_;
  std::mutex seen_mutex_;
  // The emission time that the previous tick saw, kept to notice when a new display has gone out.
  std::optional<Clock::time_point> last_seen_emission_;
  std::atomic<bool> started_{false};
  std::atomic<uint32_t> pid_{0};
  // Shared with parse_mapper_progress, which lets bundle adjustment lines repeat the last
  // registered count.
  std::atomic<uint64_t> registered_{0};
  // Elapsed process time of the last heartbeat in milliseconds, or 0 when none was sent in the
  // current silence.
  std::atomic<uint64_t> last_heartbeat_{0};
  std::atomic<uint64_t> last_signature_{0};
};

}  // namespace

// Builds the observer from the runner's present members and wraps it in a callback. The callback
// owns it through a shared pointer, so copies of the callback share one state and keep it alive.
process::UpdateCallback PipelineRunner::process_observer_with_feature(
    PipelineStage stage, PipelineEngine engine, std::optional<uint64_t> expected_total,
    ObserverParser parser, std::optional<FeatureGroupProgress> feature) const {
  // Captured by itself, so the lambda below does not hold the runner; it calls get() at each use
  // instead of fixing the status now.
  auto acceleration = acceleration_;
  auto observer = std::make_shared<Observer>(
      ObserverSetup{.sink = events_,
                    .stage = stage,
                    .engine = engine,
                    .expected_total = expected_total,
                    .parser = parser,
                    .feature = std::move(feature),
                    .token = child_token(),
                    .artifacts = artifacts_,
                    .tracker = tracker_,
                    .logs = execution_logs_,
                    .run_id = execution_run_id_,
                    .project = project_context_,
                    .acceleration = [acceleration] { return acceleration.get(); }});
  return [observer](const process::ProcessUpdate& u) { observer->handle(u); };
}

// Wraps an observer, which may be empty, and returns a flag beside it. The flag turns true at the
// first Started and is not cleared on exit, so it tells whether a process was ever launched, not
// whether one is running.
std::pair<process::UpdateCallback, std::shared_ptr<std::atomic<bool>>> track_process_start(
    process::UpdateCallback observer) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  return {[observer = std::move(observer), started](const process::ProcessUpdate& u) {
            if (std::holds_alternative<process::ProcessUpdate::Started>(u.event))
              started->store(true);
            if (observer) observer(u);
          },
          started};
}

}  // namespace tz::pipeline
