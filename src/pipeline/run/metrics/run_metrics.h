#pragma once
// What a run puts into its planner-effectiveness tracker, and the resolution plan it asks for.
// Every recorder does nothing when the runner carries no tracker; none of them fails.
#include <cstdint>
#include <optional>

#include "engines/colmap/acceleration.h"
#include "media/video/frame_plan.h"
#include "media/video/probe.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/run/runner.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"

namespace tz::pipeline {

// With a generation policy, quality "high" resolves to its largest-memory profile whatever the
// device; otherwise the detected memory decides.
presets::PlannerResolutionPlan resolution_plan(const PipelineRunner& runner,
                                               presets::Quality quality,
                                               std::optional<uint64_t> gpu_memory_mb,
                                               uint32_t width, uint32_t height, bool fit);

// The frame-plan record of one source from the state's video or image-sequence facts, the
// selected count and, when the caller has one, the plan; none when the state has neither fact.
std::optional<PlannerFramePlanMetrics> frame_plan_metrics(const project::PipelineStateFile& state,
                                                          uint64_t selected,
                                                          const media::FramePlan* plan);
void record_frame_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state,
                          uint64_t selected, const media::FramePlan* plan);
// For runs without a generation policy and for re-shoot plans.
void record_input_plan(const PipelineRunner& runner, presets::Quality quality,
                       const media::VideoInfo& video, const media::FramePlan& plan, bool reshoot);

// One material of a multi-source run: without a generation policy it is record_input_plan;
// with one, the material's video record under the policy and its own removal rate.
void record_material_frame_plan(const PipelineRunner& runner, presets::Quality quality,
                                const media::VideoInfo& video, const media::FramePlan& plan,
                                bool reshoot, std::optional<double> removal_fps);

// On resume: the frame-plan record of a single-source state, rebuilt from what the state saved
// (a multi-source state hands over to restore_collection_metrics).
void restore_source_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state);
// The planner telemetry a multi-source run saved in its input checkpoint, put back into the
// tracker: the saved frame plan of its single material, or one rebuilt from the saved source,
// then the saved GPU vendor, first reconstruction and bridge.
void restore_collection_metrics(const PipelineRunner& runner, const InputCheckpoint& checkpoint,
                                presets::Quality quality,
                                const std::optional<media::GenerationPolicy>& policy);

struct ReconstructionSummary {
  uint64_t input_images = 0;
  uint64_t registered_images = 0;
  uint64_t points3d = 0;
};
// After the first sparse model of a road; `close_bridge` on a road where no bridge will run.
void record_reconstruction_metrics(const PipelineRunner& runner,
                                   const ReconstructionSummary& summary,
                                   const engines::ColmapAccelerationStatus& acceleration,
                                   bool allow_two_view_tracks, bool close_bridge);
// After a publication commits.
void record_final_metrics(const PipelineRunner& runner, const project::ProjectOutput& output);
// On resume: the saved trainer presets of the state.
void record_brush_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state);

}  // namespace tz::pipeline
