/*
 * Gives the dispatcher a plain Status step: it runs the reconciliation with the runner's token and
 * bridge services, and drops the flag that tells whether an adoption was completed, passing on
 * only errors.
 */
#include "pipeline/roads/collection/bridge/reconcile.h"

#include "pipeline/roads/collection/bridge/adoption.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline::joint_bridge {

Status reconcile_collection_bridge_step(PipelineRunner& runner,
                                        const project::ProjectManager& manager,
                                        const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state) {
  TZ_CHECK(reconcile_collection_bridge(runner.token(), manager, paths, state,
                                       runner_bridge_services(runner)));
  return {};
}

}  // namespace tz::pipeline::joint_bridge
