#include "pipeline/program/reshoot_entry.h"

#include <memory>

#include "core/records/crypto.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/program/reshoot_roads.h"
#include "pipeline/roads/collection/creation.h"
#include "pipeline/roads/reshoot/entry/entry.h"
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
  std::optional<project::ProjectManager> manager;
};

std::string new_batch_id() {
  auto bytes = crypto::random_bytes(16);
  if (bytes) return crypto::hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // No randomness available: a fresh UUID's digits serve as well.
  std::string id = crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

Result<PipelineResult> run_reshoot_entry(PipelineRunner& runner, const std::string& source_id,
                                         const stdfs::path& input, bool input_is_folder,
                                         const stdfs::path& projects_root,
                                         project::Quality quality) {
  std::optional<project::ReshootOptions> options;
  if (runner.reshoot_options()) {
    TZ_TRY(parsed, project::ReshootOptions::from_json(*runner.reshoot_options()));
    options = std::move(parsed);
  }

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
  s.legacy = [](const ReshootRequest&) -> Result<PipelineResult> {
    return fail_message("re-shoot without confirmed options is not available in this build");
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
    if (!run->probed || !run->probed->video) return {};
    const media::VideoInfo& video = *run->probed->video;
    TZ_TRY(plan, reshoot_runner::reshoot_frame_plan(video, r.quality, probe));
    record_input_plan(runner, r.quality, video, plan, true);
    return {};
  };
  s.verify_engines = [&runner, run]() -> Status {
    TZ_TRY(verification, runner.verify_pipeline_engines());
    runner.events().acceleration(verification.acceleration);
    run->verification = std::move(verification);
    return {};
  };
  s.create_project = [&runner, run](const ReshootRequest& r) -> Result<project::ProjectPaths> {
    project::ProjectManager manager(r.projects_root, true);
    if (runner.creation_intent())
      manager = std::move(manager).with_creation_intent(*runner.creation_intent());
    CancellationToken token = runner.child_token();
    TZ_TRY(created, manager.create_with_progress(r.input, r.quality, &token, {}));
    auto& [paths, metadata] = created;
    // The capture is the one the user confirmed, where it lies: its identity is checked again
    // there before every run of the re-shoot.
    metadata.source_path = r.input;
    metadata.workspace_task_id = runner.workspace_task_id();
    TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));
    run->manager = std::move(manager);
    return paths;
  };
  s.save_hardware_plan = [&runner](project::PipelineStateFile& state) {
    runner.save_hardware_plan(state);
  };
  s.configuration = []() -> std::optional<presets::PipelineOptimizationConfig> {
    return *presets::pipeline_optimization_config();
  };
  s.execute_project = [&runner, run](const project::ProjectPaths& paths) -> Result<PipelineResult> {
    TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
    TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
    return runner.execute_project(*run->manager, paths, std::move(state), std::move(metadata),
                                  run->verification);
  };
  s.batch_id = new_batch_id;

  ReshootRequest request{source_id, input, input_is_folder, projects_root, quality};
  return reshoot_runner::generate_incremental_reshoot(request, s);
}

}  // namespace tz::pipeline
