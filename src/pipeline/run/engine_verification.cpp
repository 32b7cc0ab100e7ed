/*
 * Checks that the four engines exist and can start, then settles COLMAP's acceleration and, when a
 * GPU was selected, the hardware plan. The runner's stored acceleration and plan are set only
 * after every check has passed, so a failure leaves the earlier values in place.
 */
#include <algorithm>

#include <fmt/format.h>

#include "engines/check_all.h"
#include "engines/gpu/hardware_plan.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {

Result<EngineVerification> PipelineRunner::verify_pipeline_engines() const {
  auto statuses =
      engines::check_all_with_policy(engines_, engines::AccelerationProbePolicy::FreshRequired);
  const engines::EngineStatus* colmap = nullptr;
  // The order of this list decides which engine is reported when several fail.
  for (auto kind : {engines::EngineKind::Ffmpeg, engines::EngineKind::Ffprobe,
                    engines::EngineKind::Colmap, engines::EngineKind::Brush}) {
    auto it = std::find_if(statuses.begin(), statuses.end(),
                           [&](const engines::EngineStatus& s) { return s.kind == kind; });
    if (it == statuses.end()) {
      return fail_message(fmt::format("missing engine status for {}", engines::debug_name(kind)));
    }
    if (!it->exists) return fail(Error::engine_not_found(it->path.string()));
    if (!it->canStart) {
      return fail(Error::engine_start_failed(std::string(engines::debug_name(kind)), it->detail));
    }
    if (kind == engines::EngineKind::Colmap) colmap = &*it;
  }
  for (const auto* p : {&engines_.colmap, &engines_.brush}) {
    if (!engines::names_regular_file(*p)) return fail(Error::engine_not_found(p->string()));
  }
  if (!colmap->acceleration) {
    return fail(Error::engine_interface_unsupported("无法确定 COLMAP 自动加速状态"));
  }
  EngineVerification v{*colmap->acceleration, std::nullopt};
  // With a GPU selected, the resolved acceleration replaces the probed one. Without one the plan
  // stays empty, and storing it below clears an earlier plan.
  if (gpu_selection_) {
    TZ_TRY(resolution, engines::resolve_hardware_plan(engines_, *gpu_selection_));
    v.acceleration = std::move(resolution.acceleration);
    v.hardware_plan = std::move(resolution.plan);
  }
  acceleration_.set(v.acceleration);
  hardware_plan_.set(v.hardware_plan);
  return v;
}

}  // namespace tz::pipeline
