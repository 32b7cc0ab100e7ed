// The runner's entries: generate (a new project from one video or image folder), resume (a saved
// project found through the catalogue), and the two steps both end in.
#include <fmt/format.h>

#include "pipeline/run/runner.h"
#include "pipeline/run/work_order/work_order.h"
#include "presets/config_scope.h"
#include "project/store/catalog.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

Result<PipelineResult> PipelineRunner::generate(const stdfs::path& source,
                                                const stdfs::path& projects_root,
                                                project::Quality quality) {
  return generate_with_manager(project::ProjectManager(projects_root, true), source, quality);
}

// Creates the project, writes its first state and hands both to execute_project. Errors up to the
// creation are simply returned, since there is no project yet to record them in; later ones go
// through settled.
Result<PipelineResult> PipelineRunner::generate_with_manager(project::ProjectManager manager,
                                                             const stdfs::path& source,
                                                             project::Quality quality) {
  if (creation_intent_) manager = std::move(manager).with_creation_intent(*creation_intent_);
  // Recorded inputs take a road of their own, which leaves before the engines are verified here.
  // The boundary and the expected identity set below are therefore not applied to its manager.
  if (inputs_) {
    const auto& road = work_order_roads().generate_inputs;
    if (!road) return fail_message("Generation road is not available");
    return road(*this, manager, *inputs_, quality);
  }
  if (input_boundary_) manager = std::move(manager).with_input_boundary(*input_boundary_);
  if (source_identity_) manager = std::move(manager).with_expected_identity(*source_identity_);

  // The engines are verified before anything is created, so a missing engine leaves no new project
  // behind.
  TZ_TRY(verification, verify_pipeline_engines());
  events_.acceleration(verification.acceleration);

  std::error_code ec;
  std::optional<std::pair<project::ProjectPaths, project::ProjectMetadata>> created;
  // With the error code overload, a path that cannot be examined counts as no directory and goes
  // to the single-file branch instead of throwing.
  if (stdfs::is_directory(source, ec)) {
    photo_input_->store(true);
    events_.stage(PipelineStage::ProbingVideo, "正在快速读取图片头", 0.0f);
    CancellationToken import_token = child_token();
    auto progress = [this](const project::ProjectImportProgress& p) {
      // Import fills the last nine tenths of the stage: 5 of 10 images give 0.5 × 0.9 + 0.1 =
      // 0.55. An import of nothing counts as done, which also avoids dividing by zero.
      float fraction = p.total == 0
                           ? 1.0f
                           : static_cast<float>(p.done) / static_cast<float>(p.total) * 0.9f + 0.1f;
      events_.send(EventReport::of(PipelineStage::ProbingVideo, EventKind::Stage,
                                   fmt::format("正在导入图片 {}/{} 张", p.done, p.total))
                       .fraction_is(fraction)
                       .counts(p.done, p.total, "images"));
    };
    TZ_TRY(made, manager.create_with_progress(source, quality, &import_token, progress));
    created = std::move(made);
  } else {
    // A single file is created without a token or progress callback, so this call cannot be
    // cancelled through the runner's token.
    TZ_TRY(made, manager.create_with_progress(source, quality, nullptr, {}));
    created = std::move(made);
  }
  auto& [paths, metadata] = *created;
  // From here on the project exists: a failure before its work order starts is recorded in it.
  auto settled = [&](Error e) {
    // The error is recorded first and moved out afterwards; the other order would record an
    // emptied error.
    settle_failure_before_road(*this, paths, metadata, e, std::nullopt);
    return std::unexpected(std::move(e));
  };
  // The steps run in a lambda so that every early return of the TZ macros lands in one place,
  // where settled records the failure in the project.
  auto prepared = [&]() -> Result<project::PipelineStateFile> {
    metadata.workspace_task_id = workspace_task_id_;
    TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));

    // The state is read back from the new project and then extended, so what the manager put
    // there, such as a creation record, is kept.
    TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
    save_hardware_plan(state);
    state.video_projection = video_projection_;
    if (metadata.input_type == project::ProjectInputType::Images) {
      state.image_matching_strategy = matching_strategy_;
      state.gps = project::GpsCheckpoint::pending();
    }
    // The configuration in force is copied into the state; execute_work_order installs that copy
    // again, so a resumed run works with the values saved here.
    state.configuration = *presets::pipeline_optimization_config();
    state.generation_policy = policy();
    // The resolution policy version depends on the planner: 1 when it is enabled, absent
    // otherwise.
    state.planner_enabled = planner_enabled_;
    state.resolution_policy_version =
        planner_enabled_ ? std::optional<uint32_t>(1) : std::optional<uint32_t>();
    TZ_CHECK(manager.write_state(paths.state_json, state));
    return state;
  }();
  if (!prepared) return settled(std::move(prepared).error());
  auto state = std::move(*prepared);

  return execute_project(manager, paths, std::move(state), std::move(metadata),
                         std::move(verification));
}

// The end of the road for a new project: it must be durable before its work order starts. A
// resumed project enters at execute_work_order instead and does not pass through make_durable.
Result<PipelineResult> PipelineRunner::execute_project(
    const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile state, project::ProjectMetadata metadata,
    std::optional<EngineVerification> verification) {
  photo_input_->store(metadata.input_type == project::ProjectInputType::Images);
  if (auto ready = make_durable(manager, paths, state, metadata); !ready) {
    settle_failure_before_road(*this, paths, metadata, ready.error(), std::nullopt);
    return std::unexpected(std::move(ready).error());
  }
  return execute_work_order(manager, paths, std::move(state), metadata, std::move(verification));
}

Status PipelineRunner::make_durable(const project::ProjectManager& manager,
                                    const project::ProjectPaths& paths,
                                    project::PipelineStateFile& state,
                                    const project::ProjectMetadata& metadata) {
  if (state.creation) {
    const auto& intent = state.creation->intent;
    // The saved intent must name this very project and the task in the metadata; a project without
    // a task id is refused as well.
    if (intent.project_id != paths.identifier || !metadata.workspace_task_id ||
        *metadata.workspace_task_id != intent.task_id) {
      return fail_message("Project creation binding mismatch");
    }
    // The order matters: metadata first, then the ready mark, then the registration. A state on
    // disk that says ready therefore has its metadata written, and a project is not registered
    // while its ready mark could still fail to be saved.
    TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));
    state.creation->ready = true;
    TZ_CHECK(manager.write_state(paths.state_json, state));
    if (manager.registers_new_projects())
      TZ_CHECK(project::register_project(paths.identifier, paths.root));
  }
  // The callback runs after the writes and the registration, also for a project without a creation
  // record, and its failure fails the run.
  if (project_ready_ && *project_ready_) TZ_CHECK((*project_ready_)(metadata));
  return {};
}

Result<PipelineResult> PipelineRunner::execute_work_order(
    const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile state, project::ProjectMetadata& metadata,
    std::optional<EngineVerification> verification) {
  if (state.configuration) {
    // The configuration is copied out because the state that holds it is moved away inside the
    // callback.
    auto config = *state.configuration;
    return presets::with_pipeline_config(std::move(config), [&] {
      return execute_configured_work_order(*this, manager, paths, std::move(state), metadata,
                                           std::move(verification));
    });
  }
  return execute_configured_work_order(*this, manager, paths, std::move(state), metadata,
                                       std::move(verification));
}

// Finds the folder of a saved project, reads metadata and state, and continues its work order. The
// preparation context grows on the way, from the bare id to the project root, so each step reports
// with what is known by then.
Result<PipelineResult> PipelineRunner::resume(const std::string& project_id) {
  if (artifacts_) artifacts_->invalidate();
  PreparationContext lookup(project_id, std::nullopt);
  // Stored before the lookup, so that a failed lookup already has a context with the project id.
  preparation_.set(lookup);
  TZ_TRY(folder, lookup.step(PreparationOperation::ReadRetryProject, "project_index", std::nullopt,
                             [&] { return project::registered_project_folder(project_id); }));
  preparation_.set(lookup.with_project_root(folder));

  project::ProjectPaths paths = project::ProjectPaths::existing(project_id, folder);
  (void)retry_preparation_context(paths);
  project_context_.set(
      ActiveProjectContext{paths.root, paths.logs, paths.identifier, workspace_task_id_});

  auto metadata = retry_preparation_context(paths).step(
      PreparationOperation::ReadRetryProject, "project_metadata", std::nullopt,
      [&] { return project::read_project_metadata_at(folder, project_id); });
  // The journal is reported before the metadata result is tested, so it is reported even when the
  // metadata could not be read.
  report_journal(retry_preparation_context(paths));
  if (!metadata) return std::unexpected(std::move(metadata).error());

  // The manager works on the folder that holds the project; a path without a parent stands in for
  // its own parent.
  stdfs::path parent = folder.has_parent_path() ? folder.parent_path() : folder;
  project::ProjectManager manager(parent, true);
  bind_project_context(paths, *metadata);

  auto state = retry_preparation_step(
      paths, PreparationOperation::ReadRetryState, "project_state", std::nullopt,
      [&] { return project::ProjectManager::read_state(paths.state_json); });
  if (!state) return std::unexpected(std::move(state).error());

  // No verification is passed on, because none has been made on this path.
  return execute_work_order(manager, paths, std::move(*state), *metadata, std::nullopt);
}

// Only forwards to the attached re-shoot road; without one the call fails before anything is
// created.
Result<PipelineResult> PipelineRunner::generate_incremental_reshoot(
    const std::string& source_id, const stdfs::path& input, bool input_is_folder,
    const stdfs::path& projects_root, project::Quality quality) {
  const auto& entry = work_order_roads().generate_reshoot;
  if (!entry) return fail_message("Generation road is not available");
  return entry(*this, source_id, input, input_is_folder, projects_root, quality);
}

}  // namespace tz::pipeline
