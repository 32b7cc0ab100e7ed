/*
 * Rebuilds a runtime estimate for a saved project from its metadata and checkpoint state. Stored
 * facts are preferred throughout: the source images are scanned or the video probed only when the
 * checkpoint holds no usable record of them. The trainer preset is resolved from the checkpoint,
 * the full-run estimate is computed from it, and resume_adjusted then scales that estimate to the
 * work left and adds the time already spent. The scaling must come last, since the estimators are
 * given the whole input and not the progress.
 */
#include "app/operations/analysis/runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/operations/analysis/plan.h"
#include "core/files/input_access.h"
#include "engines/colmap/check.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/image_sequence.h"
#include "media/images/image_set_plan.h"
#include "pipeline/planning/catalog_samples.h"
#include "pipeline/planning/splat_budget.h"
#include "presets/await_blocking.h"
#include "presets/quality/quality_preset.h"
#include "presets/trainer_profile.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"

namespace tz::app::operations::analysis {

namespace {

// Converts to the nearest integer, halves going up: 2.5 gives 3. NaN and negative values become 0
// and huge ones the maximum, because casting a double outside the target range is undefined. The
// limit literal rounds to 2^64 as a double, so whatever reaches the cast fits.
uint64_t rounded_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::round(v));
}

// Compares against the room left above `a` before adding, so the sum stops at the maximum instead
// of wrapping round to a small time.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint32_t plan_long_edge(const presets::PlannerResolutionPlan& plan) {
  return std::max(plan.working_width, plan.working_height);
}

}  // namespace

// Tries sources from most to least specific: the stored preset, then one made with the generation
// policy when points are known, then one from the checkpoint's own settings. The makers in the
// policy branch may return nothing, and control then falls through to the last group, whose final
// returns give a preset unconditionally.
presets::ResolvedBrushTrainingPreset resolve_checkpoint_brush(
    const project::PipelineStateFile& state, presets::Quality quality,
    std::optional<uint64_t> memory, uint32_t long_edge, uint64_t points) {
  if (state.brush_training.resolved) return *state.brush_training.resolved;
  const bool high = quality == presets::Quality::High;
  const auto& budget = state.brush_training.fine_splat_budget;
  // The preset of the plan's profile at its initial trainer resolution.
  const auto from_plan = [&](const presets::PlannerResolutionPlan& plan) {
    // High resolves straight from the plan's initial profile. Other qualities resolve the usual
    // preset and then have its profile and resolution overwritten by the plan's, with the
    // resolution kept at 1 or more.
    if (high)
      return presets::resolve_high_profile(plan.brush_initial_profile, memory, long_edge, points);
    auto preset = presets::resolve_brush_training_preset(quality, true, memory, long_edge, points);
    preset.profile = plan.brush_initial_profile;
    preset.preset.max_resolution = std::max<uint32_t>(plan.brush_initial_max_resolution, 1);
    return preset;
  };
  if (points != 0 && state.generation_policy) {
    const media::GenerationPolicy& policy = *state.generation_policy;
    if (state.panorama) {
      if (auto p = pipeline::panorama_training(quality, memory, state.panorama->face_size, points,
                                               points))
        return *p;
    } else {
      // A checkpoint without a resolution plan gets one computed now. Only the long edge is known
      // here, so it stands for both sides, and High is planned with unlimited memory just as in
      // plan_input.
      const presets::PlannerResolutionPlan plan =
          state.resolution_plan
              ? *state.resolution_plan
              : presets::resolve_planner_resolution_plan(
                    quality, high ? std::optional(std::numeric_limits<uint64_t>::max()) : memory,
                    long_edge, long_edge, false);
      // High from policy version 2 and other qualities from version 7 train without a splat limit
      // unless the checkpoint carries a budget. The limit is held in two places and both must be
      // cleared. High at version 1 goes on to the capped preset below.
      if ((high ? policy.version > 1 : policy.version > 6) && !budget) {
        auto preset = from_plan(plan);
        preset.configured_max_splats.reset();
        preset.preset.max_splats.reset();
        return preset;
      }
      // The budget's own training resolution wins when set; otherwise High takes the plan's
      // working long edge, and other qualities its initial trainer resolution, at least 1.
      const uint32_t cap = budget && budget->trainingMaxResolution ? *budget->trainingMaxResolution
                           : high                                  ? plan_long_edge(plan)
                                  : std::max<uint32_t>(plan.brush_initial_max_resolution, 1);
      if (auto p = pipeline::training_with_max_resolution(policy, quality, memory, plan, points,
                                                          points, budget, cap))
        return *p;
    }
  }
  // Without a policy (or when its preset cannot be made): the checkpoint's own settings.
  if (state.panorama) {
    if (auto p = presets::resolve_panorama_training_preset(quality, state.planner_enabled, memory,
                                                           state.panorama->face_size, points))
      return *p;
  }
  if (!state.resolution_plan)
    return presets::resolve_brush_training_preset(quality, state.planner_enabled, memory, long_edge,
                                                  points);
  return from_plan(*state.resolution_plan);
}

// Tests the flags from the latest stage back to the earliest, so the furthest finished stage
// decides `done`; reversing the order would pick an early stage for a nearly finished project.
// With matching complete, an estimate of 100000 ms and 20000 ms spent, 55% remains: 55000 + 20000
// = 75000 ms.
pipeline::RuntimeEstimate resume_adjusted(pipeline::RuntimeEstimate e,
                                          const project::PipelineStateFile& state,
                                          uint64_t spent_ms) {
  std::string_view stage = "画面提取";
  double done = 0;
  if (state.brush_complete) {
    stage = "结果发布";
    done = 0.98;
  } else if (state.reconstruction_complete) {
    stage = "Brush 训练";
    done = 0.6;
  } else if (state.matching_complete) {
    stage = "相机重建";
    done = 0.45;
  } else if (state.features_complete) {
    stage = "顺序匹配";
    // A frame record with a missing or zero extracted count is treated as not extracted, leaving
    // the whole estimate to do.
    done = 0.32;
  } else if (state.frames && state.frames->extracted_frames.value_or(0) != 0) {
    stage = "特征提取";
    done = 0.2;
  }
  // The remaining work is at least one second: 10000 ms at 0.98 done leaves 200, which is raised
  // to 1000 before the spent time is added.
  const auto remaining = [&](uint64_t v) {
    const uint64_t left =
        std::max<uint64_t>(rounded_u64(static_cast<double>(v) * (1.0 - done)), 1000);
    return saturating_add(spent_ms, left);
  };
  e.estimatedMs = remaining(e.estimatedMs);
  e.lowerBoundMs = remaining(e.lowerBoundMs);
  e.upperBoundMs = remaining(e.upperBoundMs);
  e.basis += "；已计入此前耗时，预计从";
  e.basis += stage;
  e.basis += "阶段继续";
  return e;
}

Result<pipeline::RuntimeEstimate> estimate_project_runtime(const std::string& project_id,
                                                           const engines::EnginePaths& engines) {
  TZ_TRY(loaded, project::load_registered_project(project_id));
  const auto& [folder, metadata] = loaded;
  TZ_TRY(state, project::ProjectManager::read_state(folder / "state.json"));
  const presets::Quality quality = metadata.quality;
  const std::vector<pipeline::RuntimeSample> samples = pipeline::catalog_runtime_samples();
  const std::optional<uint64_t> memory =
      known_gpu_memory(engines::check_colmap_acceleration_cached(engines));
  // Zero when the project has no output yet, which makes resolve_checkpoint_brush skip its policy
  // branch.
  const uint64_t points = metadata.output ? metadata.output->points3d : 0;
  std::optional<media::FramePlan> stored;
  if (state.frames) stored = state.frames->to_plan();
  pipeline::RuntimeEstimate estimate;
  if (metadata.input_type == project::ProjectInputType::Images) {
    media::ImageSequenceInfo images;
    // The empty failure only marks an absent record. A stored record that does not parse takes the
    // same path, so either case leads to a new scan instead of an error.
    auto stored_images = state.image_sequence
                             ? media::ImageSequenceInfo::from_json(*state.image_sequence)
                             : Result<media::ImageSequenceInfo>(fail_message(""));
    if (stored_images) {
      images = *stored_images;
    } else {
      const std::filesystem::path source = metadata.source_path;
      using Scan = Result<media::ImageSequenceScan>;
      // Two results are nested here: the outer one fails when the blocking task itself fails, the
      // inner one when the scan does. Each needs its own unwrapping. The path is captured by
      // value, so the task holds its own copy.
      TZ_TRY(scanned, presets::await_blocking(
                          "runtime-estimate-scan",
                          [source] {
                            return Result<Scan>(std::in_place, media::scan_image_sequence(source));
                          },
                          presets::failure_message("图片序列分析任务失败：")));
      TZ_TRY(scan, std::move(scanned));
      images = scan.info;
    }
    const uint32_t long_edge = std::max(images.width, images.height);
    const media::FramePlan plan = stored.value_or(media::every_image_plan(images.image_count));
    const auto preset = resolve_checkpoint_brush(state, quality, memory, long_edge, points);
    // Without a stored resolution plan, the source's long edge serves as the working resolution.
    const uint32_t resolution =
        state.resolution_plan ? plan_long_edge(*state.resolution_plan) : long_edge;
    estimate = pipeline::estimate_runtime_for_images_with_brush_and_resolution(
        images.image_count, plan, quality, samples, preset, state.resolution_policy_version,
        resolution);
  } else {
    media::VideoInfo video;
    if (state.video) {
      video = *state.video;
    } else {
      // FFprobe reads the file opened here, never the name.
      auto opened = fs::open_input(metadata.source_path, std::nullopt);
      if (!opened)
        return fail_message(fmt::format("{}: {}", opened.error().code, opened.error().message));
      process::ProcessManager manager;
      TZ_TRY(probed, engines::probe_video(manager, engines.ffprobe, opened->descriptor_path()));
      video = probed;
    }
    media::FramePlan plan;
    if (stored) {
      plan = *stored;
    } else {
      // Derives a frame plan from the quality's retention ratio alone. At a ratio of 0.5, a 30 fps
      // video of 301 frames is sampled at 15 fps and keeps 150.5, rounded to 151 frames.
      const double r = presets::preset(quality).frame_retention_ratio;
      plan.retention_ratio = r;
      plan.sampling_fps = r * video.fps;
      plan.estimated_frames = rounded_u64(static_cast<double>(video.total_frames) * r);
    }
    const uint32_t long_edge = std::max(video.width, video.height);
    const auto preset = resolve_checkpoint_brush(state, quality, memory, long_edge, points);
    const uint32_t resolution =
        state.resolution_plan ? plan_long_edge(*state.resolution_plan) : long_edge;
    estimate =
        pipeline::estimate_runtime_for_input(video.total_frames, plan, quality, samples, false,
                                             resolution, preset, state.resolution_policy_version);
  }
  // A project with no recorded duration counts as having spent nothing.
  return resume_adjusted(std::move(estimate), state, metadata.duration_ms.value_or(0));
}

}  // namespace tz::app::operations::analysis
