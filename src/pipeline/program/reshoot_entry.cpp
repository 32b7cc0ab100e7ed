/*
 * Turns a re-shoot request into a set of callbacks bound to the current run and hands both to the
 * shared re-shoot generator. The callbacks pass results to each other through one shared record:
 * the input probe feeds the frame plan, and the engine check and the created project's store feed
 * the final execution. Metadata and state travel through the project's files instead, so they must
 * be written before execution reads them back. The path for requests without confirmed options
 * does its source and capture checks first and creates the project only once they pass.
 */
#include "pipeline/program/reshoot_entry.h"

#include <memory>

#include <fmt/format.h>

#include "core/records/crypto.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/program/legacy_report_services.h"
#include "pipeline/program/reshoot_roads.h"
#include "pipeline/roads/collection/creation.h"
#include "pipeline/roads/reshoot/entry/entry.h"
#include "pipeline/roads/reshoot/entry/legacy_reports.h"
#include "pipeline/roads/reshoot/entry/probe.h"
#include "pipeline/run/metrics/run_metrics.h"
#include "pipeline/run/runner.h"
#include "presets/config_scope.h"
#include "project/store/catalog.h"
#include "project/store/roots.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using reshoot_runner::ReshootRequest;

namespace {

// What the entry's steps hand each other: the probe's verdict for the frame plan, the engine
// check for the dispatcher, and the project store bound to the run.
struct EntryRun {
  std::optional<reshoot_runner::ReshootInputInfo> probed;
  std::optional<EngineVerification> verification;
  // Stays empty until a project has been created. The execution step dereferences it without a
  // check, so creation has to come first.
  std::optional<project::ProjectManager> manager;
};

std::string new_batch_id() {
  auto bytes = crypto::random_bytes(16);
  // Sixteen random bytes give 32 hex digits. The fallback has the same length, since a UUID's 36
  // characters lose their four dashes.
  if (bytes) return crypto::hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // No randomness available: a fresh UUID's digits serve as well.
  std::string id = crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

// The new project of a re-shoot, bound to the run's creation intent and stopped with the run;
// `progress` hears of the capture's images as they are copied in.
Result<project::ProjectPaths> create_reshoot_project(PipelineRunner& runner, EntryRun& run,
                                                     const ReshootRequest& r,
                                                     const project::ProgressCallback& progress) {
  project::ProjectManager manager(r.projects_root, true);
  // The intent is attached before anything is created, so that the creation itself runs under it.
  // A run without an intent keeps the plain manager.
  if (runner.creation_intent())
    manager = std::move(manager).with_creation_intent(*runner.creation_intent());
  CancellationToken token = runner.child_token();
  TZ_TRY(created, manager.create_with_progress(r.input, r.quality, &token, progress));
  auto& [paths, metadata] = created;
  // The capture is the one the user confirmed, where it lies: its identity is checked again
  // there before every run of the re-shoot.
  metadata.source_path = r.input;
  metadata.workspace_task_id = runner.workspace_task_id();
  // Saved at once because callers get only the paths and read the metadata back from disk. Without
  // this write the source path and the task id set above would be lost.
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));
  // Handed over only after creation and the metadata write have both succeeded, so a failed
  // attempt leaves no store in the run's record.
  run.manager = std::move(manager);
  return paths;
}

// A re-shoot without confirmed options: the earlier source and capture checks, then a new
// project with the capture's images copied in and a re-shoot section without a recipe, which the
// dispatcher takes to the legacy incremental road.
Result<PipelineResult> legacy_reshoot(PipelineRunner& runner, EntryRun& run,
                                      const reshoot_runner::EntryServices& s,
                                      const ReshootRequest& r) {
  // Comes before any reading of the source or the capture, so an unsupported preparation version
  // ends the run with nothing done.
  TZ_CHECK(video_road::validate_legacy_v1_preparation_policy(
      runner.ordinary_image_preparation_version()));
  const reshoot_runner::LegacyReportServices reports =
      legacy_report_services(runner.engine_paths());
  // An error while inspecting and an ineligible source are separate outcomes: the first is passed
  // on as it is, the second fails with the inspection's reason or a general text if it gave none.
  TZ_TRY(source, reshoot_runner::inspect_reshoot_source(r.source_id, reports));
  if (!source.eligible) return fail_message(source.reason.value_or("原项目不能进行高清补拍"));
  if (r.input_is_folder)
    runner.events().stage(PipelineStage::ProbingVideo, "正在快速读取补拍图片头", 0.0f);
  TZ_TRY(input, reshoot_runner::probe_reshoot_input(r.source_id, r.input,
                                                    r.input_is_folder
                                                        ? reshoot_runner::ReshootInputType::Images
                                                        : reshoot_runner::ReshootInputType::Video,
                                                    r.quality, reports));
  if (!input.compatible)
    return fail_message(input.incompatibility_reason.value_or("补拍素材与原项目相机尺寸不一致"));
  // Runs after the source and capture checks but before the project is created, so an engine
  // failure leaves no new project behind. It also stores the verification that the execution step
  // passes on.
  TZ_CHECK(s.verify_engines());
  TZ_TRY(registered, project::load_registered_project(r.source_id));
  const auto& [source_dir, source_metadata] = registered;
  // An unreadable source state stops the re-shoot here, while there is still no new project.
  TZ_TRY(source_state, project::ProjectManager::read_state(source_dir / "state.json"));
  (void)source_state;  // read as the source's own record; the road reads the source again

  const EventSink& events = runner.events();
  const project::ProgressCallback copied = [&events](const project::ProjectImportProgress& p) {
    // Copying fills the range from 0.1 to 1.0: 5 of 10 images give 0.5 * 0.9 + 0.1 = 0.55. A total
    // of zero is reported as complete, which also avoids dividing by zero.
    const float fraction =
        p.total == 0 ? 1.0f
                     : static_cast<float>(p.done) / static_cast<float>(p.total) * 0.9f + 0.1f;
    // Progress is attached to the stage reported last, so copying does not open a new one. If no
    // stage has been reported yet, the probing stage is used.
    events.send(EventReport::of(events.last_stage().value_or(PipelineStage::ProbingVideo),
                                EventKind::Progress,
                                fmt::format("正在导入补拍图片 {}/{} 张", p.done, p.total))
                    .fraction_is(fraction)
                    .counts(p.done, p.total, "images"));
  };
  TZ_TRY(paths, create_reshoot_project(runner, run, r, copied));

  // Read back from the file so that the fields written during creation are kept when the name and
  // the provenance are added.
  TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
  metadata.name = reshoot_runner::reshoot_project_name(source_metadata.name);
  project::ReshootProvenance p;
  p.source_project_id = r.source_id;
  p.source_project_path = source_dir;
  // When no model path can be resolved for the source, final.ply in its folder is recorded
  // instead.
  p.source_final_ply = project::project_model_path(source_dir, source_metadata.imported)
                           .value_or(source_dir / "final.ply");
  p.reshoot_source_path = r.input;
  p.camera_id = source.camera_id;
  p.camera_model = source.camera_model;
  // Size and camera are those of the source project, not of the new capture. The probe above has
  // already turned away a capture that does not fit them.
  p.width = source.width;
  p.height = source.height;
  p.has_alpha = input.has_alpha;
  p.source_image_count = source.source_image_count;
  // This is the probe's figure, which for a video is an estimate made before any frame is
  // extracted.
  p.reshoot_frame_count = input.estimated_frames;
  metadata.reshoot = std::move(p);
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));

  TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
  s.save_hardware_plan(state);
  // An empty section marks the project as a re-shoot while leaving the recipe unset. It has to be
  // in the state file before execution, which loads the state from disk.
  state.reshoot = project::ReshootState{};
  TZ_CHECK(project::ProjectManager(r.projects_root).write_state(paths.state_json, state));
  return s.execute_project(paths);
}

}  // namespace

Result<PipelineResult> run_reshoot_entry(PipelineRunner& runner, const std::string& source_id,
                                         const stdfs::path& input, bool input_is_folder,
                                         const stdfs::path& projects_root,
                                         project::Quality quality) {
  // Options that are present but cannot be parsed fail the run here, before any service is built.
  // Absent options stay empty and are passed on that way.
  std::optional<project::ReshootOptions> options;
  if (runner.reshoot_options()) {
    TZ_TRY(parsed, project::ReshootOptions::from_json(*runner.reshoot_options()));
    options = std::move(parsed);
  }

  // Shared ownership lets the callbacks below, each holding its own copy of the pointer, read and
  // write the same record.
  auto run = std::make_shared<EntryRun>();
  const reshoot_runner::ProbeServices probe = reshoot_probe_services(runner);

  reshoot_runner::EntryServices s;
  s.has_generation_request = runner.inputs().has_value();
  s.options = options;
  s.policy = runner.policy();
  s.planner_enabled = runner.planner_enabled();
  // A photo folder asks for GPS assistance, as an ordinary photo generation does: its fixes are
  // read once the new images are registered.
  s.gps = input_is_folder;
  // The creation binds the run's creation intent itself.
  s.generate_inputs = [&runner](const ReshootRequest& r) -> Result<PipelineResult> {
    return collection::generate_reshoot_inputs(
        runner, project::ProjectManager(r.projects_root, true), r.source_id, r.quality);
  };
  // Holds the service table by reference, so it sees the entries assigned further down, such as
  // the engine check and the execution step. The table must outlive each call of this callback.
  s.legacy = [&runner, run, &s](const ReshootRequest& r) -> Result<PipelineResult> {
    return legacy_reshoot(runner, *run, s, r);
  };
  s.source_assets = [&runner](const project::Uuid& id) {
    return reshoot_source::source_assets(id, reshoot_asset_services(runner.child_token()));
  };
  s.inspect_source = [&runner](const project::Uuid& id) {
    return reshoot_source::inspect_reshoot_source_v2(id, reshoot_inspection_services(runner));
  };
  s.probe_input = [run,
                   probe](const ReshootRequest& r) -> Result<reshoot_runner::ReshootInputInfo> {
    TZ_TRY(info, reshoot_runner::probe_reshoot_input_v2_cached(
                     r.source_id, r.input,
                     r.input_is_folder ? reshoot_runner::ReshootInputType::Images
                                       : reshoot_runner::ReshootInputType::Video,
                     r.quality, std::nullopt, probe));
    // The whole result is kept so that the frame plan can use the video facts without probing the
    // capture again.
    run->probed = info;
    return info;
  };
  s.input_identity = reshoot_input_identity;
  s.open_input = [&runner](const stdfs::path& p) {
    return open_outside_input(runner.invocation_input_access(), p);
  };
  s.source_identity = reshoot_source::source_identity;
  s.source_model_path = [](const reshoot_source::SourceAssets& a) {
    return project::project_model_path(a.project_dir, a.metadata.imported);
  };
  s.record_input_plan = [&runner, run, probe](const ReshootRequest& r) -> Status {
    // Nothing is recorded if the probe has not run or its result carries no video facts. A
    // successful return therefore does not prove that a plan was recorded.
    if (!run->probed || !run->probed->video) return {};
    const media::VideoInfo& video = *run->probed->video;
    TZ_TRY(plan, reshoot_runner::reshoot_frame_plan(video, r.quality, probe));
    record_input_plan(runner, r.quality, video, plan, true);
    return {};
  };
  s.verify_engines = [&runner, run]() -> Status {
    TZ_TRY(verification, runner.verify_pipeline_engines());
    // The acceleration is announced before the verification is moved into the run's record, as it
    // could not be read from the local value afterwards.
    runner.events().acceleration(verification.acceleration);
    run->verification = std::move(verification);
    return {};
  };
  s.create_project = [&runner, run](const ReshootRequest& r) {
    // Images are copied without progress reports on this path, as the callback is empty. The path
    // without confirmed options passes its own.
    return create_reshoot_project(runner, *run, r, {});
  };
  s.save_hardware_plan = [&runner](project::PipelineStateFile& state) {
    runner.save_hardware_plan(state);
  };
  s.configuration = []() -> std::optional<presets::PipelineOptimizationConfig> {
    return *presets::pipeline_optimization_config();
  };
  s.execute_project = [&runner, run](const project::ProjectPaths& paths) -> Result<PipelineResult> {
    // Both records are loaded afresh, so execution starts from what the earlier steps saved and
    // not from copies they held in memory. A change that was not written is not seen here.
    TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
    TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
    return runner.execute_project(*run->manager, paths, std::move(state), std::move(metadata),
                                  run->verification);
  };
  s.batch_id = new_batch_id;

  ReshootRequest request{source_id, input, input_is_folder, projects_root, quality};
  // The callbacks refer to the runner and to the local service table, so they are valid only
  // during this call and must not be stored for later use.
  return reshoot_runner::generate_incremental_reshoot(request, s);
}

}  // namespace tz::pipeline
