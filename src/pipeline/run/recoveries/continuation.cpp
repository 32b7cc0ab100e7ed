/*
 * Adapts a run to the recovery routines for retry archives and the working database, which take
 * their steps, state writes and cancellation as arguments. The service builders wrap the runner
 * and project manager in callbacks, and the entry points pass those on with a child token. A
 * rebuild can call back into prepare_continuation, which archives pending caches through the same
 * step adapter. The callbacks hold references to the runner and manager, so both must outlive the
 * service objects.
 */
#include "pipeline/run/recoveries/continuation.h"

#include <fmt/format.h>

#include "pipeline/artifacts/checks/normalization.h"
#include "pipeline/recovery/retry_preparation/context.h"

namespace tz::pipeline {

namespace {

using StepFn = std::function<Status(std::string_view operation, std::string_view path_role,
                                    std::optional<std::string_view> cache,
                                    const std::function<Status()>& body)>;

// The services name their steps by the journal's operation names; a name the journal does not
// know is a fault of the caller, reported rather than journalled under another name.
StepFn journalled_step(const PipelineRunner& runner, const project::ProjectPaths& paths) {
  // The runner is held by reference but paths by value, so the returned function stays usable
  // after the caller's paths object is gone, as long as the runner lives.
  return [&runner, paths](std::string_view operation, std::string_view path_role,
                          std::optional<std::string_view> cache,
                          const std::function<Status()>& body) -> Status {
    auto op = preparation_operation_named(operation);
    // Returning here means body does not run, so an unknown step has no effect beyond the error.
    if (!op) return fail_message(fmt::format("Unknown retry preparation step {}", operation));
    // Copied by hand because an optional string_view does not convert implicitly to an optional
    // string. An absent cache stays absent instead of becoming an empty label.
    std::optional<std::string> label;
    if (cache) label = std::string(*cache);
    return runner.retry_preparation_step(paths, *op, path_role, label, body);
  };
}

}  // namespace

void append_retry_archive_observation(const PipelineRunner& runner,
                                      const project::ProjectPaths& paths, std::string_view cache,
                                      const retry_archive::ArchiveIoObservation& observation) {
  // The context is looked up from paths on each call, and its preparation id goes into the line
  // together with the current time.
  PreparationContext context = runner.retry_preparation_context(paths);
  context.append_line(retry_archive::observation_line(
      std::chrono::system_clock::now(), context.preparation_id(), cache, observation));
  // Comes after the append so that the context being reported already includes the new line.
  runner.report_journal(context);
}

retry_archive::ArchiveServices retry_archive_services(const PipelineRunner& runner,
                                                      const project::ProjectManager& manager,
                                                      const project::ProjectPaths& paths) {
  retry_archive::ArchiveServices services;
  services.step = journalled_step(runner, paths);
  // The archive passes only the state, so the destination is fixed here to the state.json of the
  // captured paths.
  services.write_state = [&manager, paths](const project::PipelineStateFile& state) {
    return manager.write_state_for_preparation(paths.state_json, state);
  };
  services.observe = [&runner, paths](std::string_view cache,
                                      const retry_archive::ArchiveIoObservation& o) {
    append_retry_archive_observation(runner, paths, cache, o);
  };
  return services;
}

Status prepare_continuation(const PipelineRunner& runner, const project::ProjectManager& manager,
                            const project::ProjectPaths& paths, project::PipelineStateFile& state) {
  // An empty list succeeds at once: no state is written, no step is journalled, and a pending
  // database rebuild is not validated here.
  if (state.retry_cache_pending.empty()) return {};
  // Runs before the barrier so that a bad rebuild base returns its error while state.json and the
  // caches are still as they were. With one cache listed and a rebuild pending, the order is
  // validate, write state, archive.
  if (state.database_recovery_pending) {
    TZ_CHECK(working_database::validate_database_rebuild_base(paths, state));
  }
  // TZ_CHECK leaves on failure, so archiving does not start unless the state write succeeded. The
  // step has no cache label because it concerns the project state and not one cache.
  TZ_CHECK(runner.retry_preparation_step(
      paths, PreparationOperation::WriteRetryReuseBarrier, "project_state", std::nullopt,
      [&] { return manager.write_state_for_preparation(paths.state_json, state); }));
  CancellationToken token = runner.child_token();
  return retry_archive::archive_retry_cache(paths, state,
                                            retry_archive_services(runner, manager, paths), token);
}

working_database::RebuildServices database_rebuild_services(const PipelineRunner& runner,
                                                            const project::ProjectManager& manager,
                                                            const project::ProjectPaths& paths) {
  working_database::RebuildServices services;
  services.step = journalled_step(runner, paths);
  // The paths parameter hides the outer one: the rebuild chooses which paths to continue with, and
  // only the step adapter above is tied to the paths given at construction.
  services.prepare_continuation = [&runner, &manager](const project::ProjectPaths& paths,
                                                      project::PipelineStateFile& state) {
    return prepare_continuation(runner, manager, paths, state);
  };
  // Unlike the archive's writer, this one receives the state.json location with each call.
  services.write_state = [&manager](const std::filesystem::path& state_json,
                                    const project::PipelineStateFile& state) {
    return manager.write_state_for_preparation(state_json, state);
  };
  services.rebind_focal_base = rebind_restored_focal_base;
  return services;
}

Status begin_database_rebuild(const PipelineRunner& runner, const project::ProjectManager& manager,
                              const project::ProjectPaths& paths, project::PipelineStateFile& state,
                              std::string_view reason) {
  // State is passed by non-const reference, so the caller should expect the rebuild to be able to
  // change it. The services are built afresh for this call.
  return working_database::begin_database_rebuild(paths, state, reason,
                                                  database_rebuild_services(runner, manager, paths),
                                                  runner.child_token());
}

Status finish_database_rebuild(const PipelineRunner& runner, const project::ProjectManager& manager,
                               const project::ProjectPaths& paths,
                               project::PipelineStateFile& state) {
  return working_database::finish_database_rebuild(
      paths, state, database_rebuild_services(runner, manager, paths), runner.child_token());
}

Status restore_collection_database_base(const PipelineRunner& runner,
                                        const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state) {
  // Takes only the focal rebinding function, not the full rebuild services, so no journalled step
  // or state writer is supplied to it.
  return working_database::restore_collection_database_base(
      paths, state, rebind_restored_focal_base, runner.child_token());
}

}  // namespace tz::pipeline
