/*
 * Connects the training functions to a run: the wrappers fill a request or context from the
 * PipelineRunner and call the overload of the same name that takes it. Progress comes back through
 * callbacks, and training events among them pass through send_training_event. These callbacks hold
 * the runner by reference, so it must outlive the work they are given to.
 * record_collection_artifacts does its own work instead: it waits for a capture job and changes
 * the state only when that succeeds.
 */
#include "pipeline/run/training_steps.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "pipeline/run/application_activity/activity.h"

namespace tz::pipeline {

// An event without a substage makes no substage call, so the one set earlier stays in force for
// its report.
void send_training_event(const PipelineRunner& runner, const PipelineEvent& e) {
  const EventSink& sink = runner.events();
  if (e.substage) sink.training_substage(*e.substage);
  EventReport report = EventReport::of(e.stage, e.kind, e.message)
                           .engine_is(e.engine)
                           .level_is(e.level)
                           .fraction_is(e.stageProgress)
                           .indeterminate_is(e.indeterminate)
                           .counts(e.current, e.total, e.unit);
  sink.send(std::move(report));
}

Status record_collection_artifacts(const PipelineRunner& runner, const project::ProjectPaths& paths,
                                   project::PipelineStateFile& state) {
  ApplicationActivity activity = runner.observed_activity("正在保存生成检查点");
  const CancellationToken token = runner.child_token();
  // Checked before the job is started, so a run that is already cancelled captures nothing.
  if (token.cancelled()) return fail(Error::cancelled());
  // Holds a failure until the job's result is assigned; both handlers below return, so this first
  // value is not read after them.
  Result<ArtifactManifestSet> captured = fail_message("Artifact capture failed");
  try {
    // get() waits for the job and rethrows what it threw; the handlers turn that into an ordinary
    // failure so that no exception leaves this step.
    captured = runner.artifact_recorder()
                   .spawn_record(paths, state, runner.execution_run_id(), token)
                   .get();
  } catch (const std::exception& e) {
    return fail_message(fmt::format("Artifact capture failed: {}", e.what()));
  } catch (...) {
    return fail_message("Artifact capture failed: blocking job ended without a result");
  }
  // Tested before the result itself, so a capture that fails after a cancel request is reported as
  // cancelled rather than as an artifact failure, and a capture that succeeded by then is
  // discarded.
  if (token.cancelled()) return fail(Error::cancelled());
  if (!captured) return fail(std::move(captured).error().with_io_diagnostic(kArtifactDiagnostic));
  // The single change to the state: on each earlier return the manifests it already held are left
  // as they were.
  state.artifact_manifests = std::move(*captured);
  activity.finish();
  return {};
}

namespace {

// A reporter of the dataset build; the build's substage is set before it opens.
DatasetActivity dataset_activity(const PipelineRunner& runner, DatasetActivityKind kind,
                                 std::string_view substage, std::string_view label,
                                 std::optional<uint64_t> total) {
  // An empty substage leaves the sink's current one in place.
  if (!substage.empty()) runner.events().training_substage(substage);
  // The three callbacks returned below share this one activity, which lives until the last of them
  // is gone. The Observed kind takes no total, so a total passed with it is dropped.
  auto activity = std::make_shared<ApplicationActivity>(
      kind == DatasetActivityKind::Operation
          ? runner.application_activity(PipelineStage::TrainingSplats, std::string(label), total)
      : kind == DatasetActivityKind::Observed
          ? runner.observed_activity(std::string(label))
          : ApplicationActivity::create(runner.events(), PipelineStage::TrainingSplats,
                                        runner.child_token(), std::string(label), total));
  return DatasetActivity{[activity](uint64_t done, uint64_t all) { activity->update(done, all); },
                         [activity] { activity->touch(); }, [activity] { activity->finish(); }};
}

}  // namespace

// Copies what the run knows into a DatasetRequest, then calls the overload that builds the
// dataset. That call gets the run's own token, while the activities opened for it are created
// through the runner or with a child token.
Result<Dataset> input_dataset(const PipelineRunner& runner,
                              const std::filesystem::path& sparse_folder,
                              std::vector<media::PanoramaFrameRecord> panorama_frames,
                              std::vector<std::string> reference_candidates,
                              const project::ProjectPaths& paths, presets::Quality quality) {
  DatasetRequest request;
  request.sparse_folder = sparse_folder;
  request.panorama_frames = std::move(panorama_frames);
  request.reference_candidates = std::move(reference_candidates);
  request.paths = paths;
  request.quality = quality;
  request.colmap = runner.engine_paths().colmap;
  request.trainer = runner.engine_paths().brush;
  // The total is nullopt here, unlike for the trainer's observer below, which is given a step
  // count.
  request.undistortion_observer =
      runner.process_observer(PipelineStage::TrainingSplats, PipelineEngine::Colmap, std::nullopt,
                              ObserverParser::Undistortion);
  request.open_activity = [&runner](DatasetActivityKind kind, std::string_view substage,
                                    std::string_view label, std::optional<uint64_t> total) {
    return dataset_activity(runner, kind, substage, label, total);
  };
  return input_dataset(request, runner.process_manager(), runner.token(),
                       [&runner](PipelineEvent e) { send_training_event(runner, e); });
}

Status prepare_fine_splat_budget(const PipelineRunner& runner, const FineBudgetRequest& request,
                                 project::PipelineStateFile& state) {
  // Each log line of the budget calculation becomes a Log event of the TrainingSplats stage.
  return prepare_fine_splat_budget(request, state, runner.token(), [&runner](const std::string& l) {
    runner.events().send(EventReport::of(PipelineStage::TrainingSplats, EventKind::Log, l));
  });
}

Result<std::filesystem::path> train_brush_with_oom_retry(const PipelineRunner& runner,
                                                         const project::ProjectManager& manager,
                                                         const project::ProjectPaths& paths,
                                                         project::PipelineStateFile& state,
                                                         TrainerRunInputs inputs) {
  // The callbacks set below refer to the caller's runner, manager and paths, so the context must
  // not be used after this call returns.
  TrainerRunContext c;
  c.processes = &runner.process_manager();
  c.paths = paths;
  c.trainer = runner.engine_paths().brush;
  c.hardware = runner.resolved_hardware();
  c.token = runner.token();
  c.events = [&runner](PipelineEvent e) { send_training_event(runner, e); };
  c.write_state = [&manager, &paths](const project::PipelineStateFile& s) {
    return manager.write_state_for_training(paths.state_json, s);
  };
  // Each attempt is announced to the lifecycle observer and its preset goes to the planner
  // metrics before its trainer starts: the first attempt's, and the downgraded one after running
  // out of memory.
  c.attempt_prepared = [&runner](const project::BrushTrainingCheckpoint& training) {
    // Sent even when the run has no planner tracker; only the metrics call depends on one.
    runner.notify(RunnerUpdate{RunnerUpdate::TrainingHandoff{}});
    if (const auto& tracker = runner.planner_tracker())
      tracker->prepare_brush(training.initial_resolved, training.resolved, training.oom_retry_used);
  };
  // Once "oomRetryStarted" is durable: the run's mark, then the observer.
  c.retry_started = [&runner] {
    runner.mark_brush_retry_started();
    runner.notify(RunnerUpdate{RunnerUpdate::TrainingHandoff{}});
  };
  // A factory rather than a ready observer, because the step total is not known here and arrives
  // as its argument.
  c.process_observer = [&runner](uint64_t total_steps) {
    return runner.process_observer(PipelineStage::TrainingSplats, PipelineEngine::Brush,
                                   total_steps, ObserverParser::Trainer);
  };
  return train_brush_with_oom_retry(c, state, std::move(inputs));
}

}  // namespace tz::pipeline
