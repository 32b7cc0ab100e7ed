/*
 * Records the artifacts of a collection run as a pool job and stores the manifests in the run's
 * state. The inputs are put into the state first because the job works on a copy of it. The
 * state's manifests are replaced only after a successful capture that was not cancelled meanwhile.
 */
#include "pipeline/collection/artifacts.h"

#include <fmt/format.h>

#include <exception>

namespace tz::pipeline::collection {

Status record_collection_artifacts(CollectionContext& context) {
  ApplicationActivity activity = context.runner.observed_activity("正在保存生成检查点");
  const CancellationToken token = context.runner.child_token();
  if (token.cancelled()) return fail(Error::cancelled());
  set_input_checkpoint(context.state, context.inputs);
  auto job = context.runner.artifact_recorder().spawn_record(
      context.paths, context.state, context.runner.execution_run_id(), token);
  // get() rethrows what the job threw; both handlers turn it into an ordinary error result.
  Result<ArtifactManifestSet> captured = [&]() -> Result<ArtifactManifestSet> {
    try {
      return job.get();
    } catch (const std::exception& e) {
      return fail_message(fmt::format("Artifact capture failed: {}", e.what()));
    } catch (...) {
      return fail_message("Artifact capture failed: blocking job ended without a result");
    }
  }();
  if (token.cancelled()) return fail(Error::cancelled());
  if (!captured) return fail(std::move(captured.error()).with_io_diagnostic(kArtifactDiagnostic));
  context.state.artifact_manifests = std::move(*captured);
  activity.finish();
  return {};
}

}  // namespace tz::pipeline::collection
