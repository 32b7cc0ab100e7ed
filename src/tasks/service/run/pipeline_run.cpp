/*
 * Asks a run built only for this question what a re-shoot source is now; no road is started on it.
 */
#include "tasks/service/run/pipeline_run.h"

namespace tz::tasks {

Result<pipeline::reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
    const PipelineFactory& factory, const engines::EnginePaths& paths,
    const std::optional<pipeline::InvocationAccess>& access, const std::string& source_project_id) {
  if (!factory) return fail_message("the pipeline runner is not available in this build");
  RunSettings settings;
  settings.engine_paths = paths;
  settings.invocation_access = access;
  std::shared_ptr<PipelineRun> run = factory(std::move(settings), RunObservers{});
  // A factory that is set may still return no run, so the pointer is checked before it is used.
  if (!run) return fail_message("the pipeline runner is not available in this build");
  return run->inspect_reshoot_source(source_project_id);
}

}  // namespace tz::tasks
