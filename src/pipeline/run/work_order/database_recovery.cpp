/*
 * Settles the COLMAP database of a work order before later steps rely on it. With no engine
 * active, it finishes a pending rebuild, runs the recovery through await_blocking and journals the
 * start and the end of it. A recovery that asks for a rebuild hands its reason to
 * begin_database_rebuild once the journal has been reported. Road functions that are not set are
 * passed over.
 */
#include <cerrno>

#include <fmt/format.h>

#include "pipeline/run/work_order/work_order.h"
#include "presets/await_blocking.h"

namespace tz::pipeline {

namespace {

std::string_view outcome_name(WorkingDatabaseRecovery::Outcome o) {
  switch (o) {
    case WorkingDatabaseRecovery::Outcome::NotNeeded:
      return "not_needed";
    case WorkingDatabaseRecovery::Outcome::Recovered:
      return "recovered";
    case WorkingDatabaseRecovery::Outcome::RebuildRequired:
      return "cache_rebuild_required";
  }
  return "unknown";
}

// Only RebuildRequired carries a reason of its own; the other outcomes have a fixed text, so
// r.reason is not read for them.
std::string reason_of(const WorkingDatabaseRecovery& r) {
  switch (r.outcome) {
    case WorkingDatabaseRecovery::Outcome::NotNeeded:
      return "no_pending_writes";
    case WorkingDatabaseRecovery::Outcome::Recovered:
      return "verified_cache";
    case WorkingDatabaseRecovery::Outcome::RebuildRequired:
      return r.reason;
  }
  return "unknown";
}

}  // namespace

Status recover_work_order_database(PipelineRunner& runner, const project::ProjectManager& manager,
                                   const project::ProjectPaths& paths,
                                   project::PipelineStateFile& state) {
  const WorkOrderRoads& roads = runner.work_order_roads();
  // Comes before any other step, so a refusal leaves the state untouched and writes no journal
  // entry.
  if (runner.process_manager().has_active_processes()) {
    return fail(Error::io(
        IoError::custom("COLMAP database recovery cannot run while an engine is active", EAGAIN)));
  }
  // Runs before the state is copied for the recovery below, so the recovery sees what the finished
  // rebuild changed.
  if (state.database_recovery_pending && roads.finish_database_rebuild) {
    TZ_CHECK(roads.finish_database_rebuild(runner, manager, paths, state));
  }
  // A finished rebuild is followed by the journalled recovery, as the dispatcher's own step has
  // it (finish, then recover and journal the outcome); the recovery's own description says the
  // dispatcher skips it after a pending rebuild, and gives way: the rebuilt database is settled
  // and journalled like any other.
  if (!roads.recover_working_database) return {};

  PreparationContext context = runner.retry_preparation_context(paths);
  const std::optional<std::string> cache = "colmap";
  const auto op = PreparationOperation::RecoverWorkingDatabase;
  context.record("started", op, "colmap_database", cache, nullptr);
  CancellationToken token = runner.child_token();
  // The job works on copies of paths and state, so it cannot change the caller's state; its
  // findings come back in the result alone.
  Result<WorkingDatabaseRecovery> recovery = presets::await_blocking(
      "",
      [fn = roads.recover_working_database, paths, state, token] {
        return fn(paths, state, token);
      },
      presets::failure_message());
  if (!recovery) {
    // io is null when the innermost error is not an I/O error, which then counts as
    // recovery_failed. Only EAGAIN selects the lock-or-changed text.
    const IoError* io = recovery.error().innermost().io_error();
    std::string_view result = io && io->code == EAGAIN
                                  ? "exclusive_lock_unavailable_or_database_changed"
                                  : "recovery_failed";
    // Attached before the failed entry is recorded, so the journal receives the result text too;
    // the preparation context line is added afterwards, to the returned error only.
    Error error = std::move(recovery).error().with_io_diagnostic(
        fmt::format("recovery_operation=recover_working_database\npath_role=colmap_database\n"
                    "database_recovery_result={}",
                    result));
    context.record("failed", op, "colmap_database", cache, &error);
    runner.report_journal(context);
    return fail(std::move(error).with_io_diagnostic(
        PreparationContext::context_line(op, "colmap_database", cache)));
  }
  context.record("completed", op, "colmap_database", cache, nullptr);
  runner.report_journal(context);
  // Adds the outcome to the plain completed entry: for Recovered, the texts given to label() are
  // "recovered" and "verified_cache".
  context.append_line(fmt::format(
      "{} preparation_id={} operation=recover_working_database path_role=colmap_database "
      "outcome={} reason={}\n",
      journal_time_now(), context.preparation_id(), label(outcome_name(recovery->outcome)),
      label(reason_of(*recovery))));
  if (recovery->outcome == WorkingDatabaseRecovery::Outcome::RebuildRequired &&
      roads.begin_database_rebuild) {
    TZ_CHECK(roads.begin_database_rebuild(runner, manager, paths, state, recovery->reason));
  }
  return {};
}

}  // namespace tz::pipeline
