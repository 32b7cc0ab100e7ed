#include "pipeline/roads/collection/focal_preflight/focal.h"

#include "pipeline/road_run/context.h"
#include "pipeline/roads/collection/stages_table.h"
#include "pipeline/run/recoveries/continuation.h"
#include "pipeline/run/work_order/work_order.h"

namespace tz::pipeline::collection {

namespace {

using project::PipelineStage;

std::vector<json::Value> as_values(const std::vector<FocalRecord>& records) {
  std::vector<json::Value> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

// state.json through the preparation write, with the working checkpoint in it, as the journaled
// retry-preparation step "project_state".
Status write_prepared_state(CollectionContext& ctx) {
  set_input_checkpoint(ctx.state, ctx.inputs);
  return ctx.runner.retry_preparation_step(
      ctx.paths, PreparationOperation::WriteRetryReuseBarrier, "project_state", std::nullopt,
      [&] { return ctx.manager.write_state_for_preparation(ctx.paths.state_json, ctx.state); });
}

Status make_folder(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  return {};
}

}  // namespace

FocalServices default_focal_services() {
  FocalServices services;
  services.inspect = [](CollectionContext& ctx) -> Result<std::optional<std::vector<FocalRecord>>> {
    const stdfs::path colmap = ctx.runner.engine_paths().colmap;
    const process::ProcessManager& processes = ctx.runner.process_manager();
    const project::ProjectPaths paths = ctx.paths;
    const project::PipelineStateFile state = ctx.state;
    CancellationToken token = ctx.cancel.child();
    // On the run's task: the detection runs its own file work as jobs of the blocking pool.
    return inspect_collection_focal(colmap, processes, paths, state, token);
  };
  // The dispatcher's own step, over the state with the working checkpoint in it.
  services.prepare_continuation = [](CollectionContext& ctx) -> Status {
    const auto& step = ctx.runner.work_order_roads().prepare_continuation;
    if (!step) return {};
    set_input_checkpoint(ctx.state, ctx.inputs);
    TZ_CHECK(step(ctx.runner, ctx.manager, ctx.paths, ctx.state));
    TZ_TRY(after, input_checkpoint_of(ctx.state));
    if (after) ctx.inputs = std::move(*after);
    return {};
  };
  // A collection re-shoot's private base (database and model) becomes the working one again.
  services.restore_database_base = [](CollectionContext& ctx) -> Status {
    set_input_checkpoint(ctx.state, ctx.inputs);
    TZ_CHECK(restore_collection_database_base(ctx.runner, ctx.paths, ctx.state));
    TZ_TRY(after, input_checkpoint_of(ctx.state));
    if (after) ctx.inputs = std::move(*after);
    return {};
  };
  return services;
}

Status apply_collection_focal_preflight(CollectionContext& ctx, const FocalServices& services) {
  ApplicationActivity activity = ctx.runner.observed_activity(std::string(kFocalActivity));
  set_input_checkpoint(ctx.state, ctx.inputs);
  TZ_TRY(pending, focal_records(*ctx.state.inputs, "temporaryPngFocalPendingRecords"));
  TZ_TRY(stored, focal_records(*ctx.state.inputs, "temporaryPngFocalRecords"));
  ctx.inputs.appliedFocalRecords.reset();

  std::vector<FocalRecord> candidate;
  if (pending) {
    candidate = std::move(*pending);
  } else {
    if (!services.inspect) return fail(missing_stage("focal inspection"));
    TZ_TRY(found, services.inspect(ctx));
    if (!found) {
      // The workaround does not apply: records of an earlier run stay as they are.
      activity.finish();
      return {};
    }
    candidate = std::move(*found);
    if (stored && *stored == candidate) {
      ctx.inputs.appliedFocalRecords = as_values(candidate);
      activity.finish();
      return {};
    }
  }

  // Phase one: the change is recorded, and every result that depends on it invalidated, before
  // any cache is touched.
  if (begin_collection_focal_update(ctx.state, candidate)) {
    TZ_TRY(changed, input_checkpoint_of(ctx.state));
    ctx.inputs = std::move(*changed);
    TZ_CHECK(write_prepared_state(ctx));
  }
  if (services.prepare_continuation) TZ_CHECK(services.prepare_continuation(ctx));
  TZ_CHECK(ctx.check_cancelled());
  TZ_CHECK(make_folder(ctx.paths.colmap));
  TZ_CHECK(make_folder(ctx.paths.brush));
  if (services.restore_database_base) TZ_CHECK(services.restore_database_base(ctx));

  // Phase two: the records are in force.
  if (!ctx.state.inputs) return fail_message(std::string(kMissingFocalInputs));
  ctx.inputs.temporaryPngFocalRecords = as_values(candidate);
  ctx.inputs.temporaryPngFocalPendingRecords.reset();
  ctx.inputs.appliedFocalRecords = as_values(candidate);
  TZ_CHECK(write_prepared_state(ctx));
  for (const auto& record : candidate)
    ctx.log(PipelineStage::ExtractingFeatures, record.log_summary() + " cacheInvalidated=true");
  activity.finish();
  return {};
}

Status apply_work_order_focal_preflight(PipelineRunner& runner,
                                        const project::ProjectManager& manager,
                                        const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state) {
  TZ_TRY(stored, input_checkpoint_of(state));
  if (!stored) return {};
  InputCheckpoint inputs = std::move(*stored);
  // The preflight reads neither the project record nor the engine verification.
  project::ProjectMetadata metadata;
  const EngineVerification verification;
  const std::optional<ValidatedReconstruction> validated;
  CollectionContext ctx = CollectionContext::begin(runner, manager, paths, metadata, state, inputs,
                                                   verification, validated);
  TZ_CHECK(apply_collection_focal_preflight(ctx, default_focal_services()));
  set_input_checkpoint(state, inputs);
  return {};
}

}  // namespace tz::pipeline::collection
