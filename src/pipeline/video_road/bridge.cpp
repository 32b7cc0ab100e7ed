#include "pipeline/video_road/bridge.h"

#include <fmt/format.h>

#include <string>

#include "presets/config_scope.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

constexpr std::string_view kUnrestorable =
    "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。";

std::string status_of(const json::Value& checkpoint) {
  const json::Value* s = checkpoint.find("status");
  return s && s->is_string() ? s->as_string() : std::string("notEvaluated");
}

json::Value checkpoint_with(std::string_view status) {
  json::Value v = project::default_bridge_backfill();
  v.set("status", json::Value(status));
  return v;
}

}  // namespace

Result<SparseModel> maybe_run_bridge_backfill(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile& state, const PreparedFrames& prepared, const SparseModel& initial) {
  const std::string status = status_of(state.bridge_backfill);
  if (!state.planner_enabled || prepared.from_images || status == "notNeeded" ||
      status == "noBudget" || status == "failedRolledBack")
    return initial;

  if (status == "completed") {
    const json::Value* selected = state.bridge_backfill.find("selectedModel");
    if (!selected || !selected->is_string()) return fail_message(std::string(kUnrestorable));
    TZ_TRY(folder, recorded_model_folder(paths, selected->as_string()));
    auto model = best_sparse_model_with_input_count(folder, prepared.frame_count);
    if (!model) return fail_message(std::string(kUnrestorable));
    return *model;
  }

  const double trigger = presets::pipeline_optimization_config()->shared.bridge_trigger_ratio;
  const auto& r = initial.report;
  if (r.registered_ratio >= trigger) {
    state.bridge_backfill = checkpoint_with("notNeeded");
    TZ_CHECK(manager.write_state(paths.state_json, state));
    run.stage(PipelineStage::ValidatingReconstruction,
              fmt::format("初始注册 {}/{} 张（{:.1f}%）达到 {:.1f}% 阈值，无需 Bridge Backfill",
                          r.registered_images, r.input_images, r.registered_ratio * 100.0,
                          trigger * 100.0),
              1.0);
    return initial;
  }

  json::Value next = checkpoint_with(status == "running" ? "failedRolledBack" : "noBudget");
  next.set("initialModel", json::Value(relative_model_path(paths, initial.folder)));
  if (status == "running") {
    // A backfill stopped by an earlier process: without an attempt to resume, the initial model
    // is the usable one and the checkpoint records the rollback to it.
    next.set("finalRegisteredImages", json::Value(r.registered_images));
    next.set("finalPoints3d", json::Value(r.points3d));
  }
  state.bridge_backfill = std::move(next);
  TZ_CHECK(manager.write_state(paths.state_json, state));
  run.log(PipelineStage::ValidatingReconstruction,
          fmt::format("Bridge Backfill unavailable: initial registration {}/{} ({:.1f}%) is below "
                      "{:.1f}%, continuing with the initial model",
                      r.registered_images, r.input_images, r.registered_ratio * 100.0,
                      trigger * 100.0));
  return initial;
}

}  // namespace tz::pipeline::video_road
