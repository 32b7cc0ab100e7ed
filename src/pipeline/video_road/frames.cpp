/*
 * Turns a video into validated frame folders and the plan that produced them, or recovers that
 * result from an earlier run. A fresh run goes through prepare_frames: authorise the path, probe,
 * plan, extract, then check the size, reporting each stage on the way. A resumed run goes through
 * prepared_frames_from_checkpoint, which revalidates the folders on disk against the saved record
 * and answers empty when they disagree. frame_state_for and update_frame_checkpoint write the
 * record that the resume path later reads, so a plan field added to one direction must be added to
 * the other.
 */
#include "pipeline/video_road/frames.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "core/debug_form.h"
#include "engines/ffmpeg/extraction.h"
#include "engines/ffmpeg/extraction_checks.h"
#include "engines/ffmpeg/probe.h"
#include "media/generation_policy.h"
#include "media/panorama/frame_times.h"
#include "pipeline/video_road/reuse.h"
#include "presets/config_scope.h"
#include "presets/quality_preset.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

// Zero, negative values and NaN all fail the v > 0 test and give 0. Halves round away from zero,
// so 2.5 gives 3.
uint64_t saturating_round(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  // The literal is 2 to the power 64, one above the largest uint64_t. Converting a double that
  // large is undefined behaviour, so the maximum is returned before the cast is reached.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// Without a log folder no log path is produced, and the callers pass that absence on to the
// process they start.
std::optional<stdfs::path> log_in(const std::optional<stdfs::path>& logs, const char* name) {
  if (!logs) return std::nullopt;
  return *logs / name;
}

// An existing directory is no error for create_directories, so calling this again on the same path
// succeeds.
Status make_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  return {};
}

std::string video_summary(const media::VideoInfo& v) {
  std::string text =
      fmt::format("视频 {:.1f} 秒 · {:.2f} FPS · {}×{}", v.duration, v.fps, v.width, v.height);
  if (v.has_alpha) text += fmt::format(" · 检测到 Alpha 通道（{}）", v.pixel_format);
  return text;
}

// A policy takes precedence over the planner flag, and the flag over the fixed ratio. The preset
// is looked up only when there is no policy, since a policy plans from its own quality settings
// and the removal rate.
Result<media::FramePlan> plan_for(const VideoFrameRequest& r, const media::VideoInfo& video) {
  if (r.policy)
    return r.policy->frame_plan_for_material(video, media::quality_planning(r.quality),
                                             r.removal_rate);
  const auto preset = presets::preset(r.quality);
  if (r.planner_enabled) {
    const auto config = presets::pipeline_optimization_config();
    media::QualityV2FrameSelection selection(config->shared.minimum_selected_frames);
    return selection.create_plan_with_source(
        video, media::FrameSelection{preset.initial_fps, preset.rescue_max_fps}, false);
  }
  return fixed_ratio_plan(video, preset.frame_retention_ratio);
}

}  // namespace

media::FramePlan fixed_ratio_plan(const media::VideoInfo& video, double retention_ratio) {
  media::FramePlan plan;
  plan.retention_ratio = retention_ratio;
  plan.sampling_fps = video.fps * retention_ratio;
  plan.estimated_frames =
      saturating_round(static_cast<double>(video.total_frames) * retention_ratio);
  return plan;
}

// Extracts at a constant rate with one FFmpeg run, copies the result to the COLMAP folder and
// returns what the validation measured. The order matters: the input is checked before the output
// folders are touched, so a missing video fails without disturbing them.
Result<engines::FrameExtractionResult> extract_uniform_frames(
    const RoadRun& run, const stdfs::path& video, const stdfs::path& frames,
    const stdfs::path& colmap_frames, const stdfs::path& masks, double fps, bool alpha,
    const std::optional<engines::TargetSize>& target, const std::optional<stdfs::path>& log) {
  std::error_code ec;
  if (!stdfs::is_regular_file(video, ec)) return fail(Error::unsupported_path(video));
  TZ_CHECK(engines::ensure_clean_output(frames, colmap_frames, masks));
  TZ_CHECK(make_dirs(frames));
  TZ_CHECK(make_dirs(colmap_frames));
  // The mask folder exists only for video with alpha; the same flag goes to the FFmpeg arguments
  // and to the validation, so all three must agree.
  if (alpha) TZ_CHECK(make_dirs(masks));
  process::ProcessSpec spec;
  spec.program = run.engines.ffmpeg;
  spec.args = engines::frame_extraction_args(video, frames, masks, fps, alpha, target);
  if (frames.has_parent_path()) spec.working_dir = frames.parent_path();
  spec.log_path = log;
  // A child token lets cancellation of the road reach this process.
  spec.cancel = run.cancel.child();
  // Two failures are told apart here: an error from the process manager returns at once, while a
  // process that ran and did not succeed becomes the message with its exit code below.
  TZ_TRY(output, run.processes->run(std::move(spec)));
  if (!output.success)
    return fail_message(fmt::format("FFmpeg {}失败，退出码 {}",
                                    alpha ? "透明画面或 Alpha Mask 提取" : "画面提取",
                                    debug_opt(output.termination.exit_code)));
  // Mirroring has to come before validation, which examines both image folders.
  TZ_CHECK(engines::mirror_images(frames, colmap_frames));
  return engines::validate_extraction(frames, colmap_frames, masks, alpha);
}

// Runs the whole preparation for one request. Any failing step returns its error at once, and a
// PreparedFrames is built only after extraction and the size check have succeeded.
Result<PreparedFrames> prepare_frames(const RoadRun& run, const VideoFrameRequest& r) {
  // Everything below uses the authorised path, not the one in the request, so probing and
  // extraction read the same file that was admitted.
  TZ_TRY(video_path, run.authorize_external_path(r.video));
  run.stage(PipelineStage::ProbingVideo, "正在读取视频信息", 0.0);
  media::VideoInfo video;
  // A caller that already holds the probe result avoids a second FFprobe run; the stage reports
  // are sent either way.
  if (r.known_video) {
    video = *r.known_video;
  } else {
    TZ_TRY(probed, engines::probe_video(*run.processes, run.engines.ffprobe, video_path,
                                        log_in(r.logs, "ffprobe.log")));
    video = probed;
  }
  run.stage(PipelineStage::ProbingVideo, video_summary(video), 1.0);
  run.stage(PipelineStage::PlanningFrames, "正在规划均匀抽帧", 0.0);
  TZ_TRY(plan, plan_for(r, video));
  // Panorama videos and policies of version 4 or later plan on the video's real frame times:
  // FFprobe reads every frame's presentation time, the plan's frames take them, and the index
  // is kept beside the frames folder for the bridge frames.
  if (r.panorama || (r.policy && r.policy->version >= 4)) {
    // This branch needs an explicit target size, and the check comes before the frame times are
    // read so that a request without one fails early.
    if (!r.target) return fail_message("抽帧缺少目标尺寸");
    if (r.panorama)
      return fail(Error::engine_interface_unsupported(
          "panorama video extraction is not available on this road"));
    run.stage(PipelineStage::ExtractingFrames, "正在读取视频帧时间信息", 0.0);
    TZ_TRY(times, media::actual_frame_plan(run.engines.ffprobe, video_path, plan, *run.processes));
    // The count of real frames replaces the probed total, and the changed value is what ends up in
    // the returned video record.
    if (plan.bridge_source_frames) video.total_frames = *plan.bridge_source_frames;
    // A bare relative folder name has no parent path, in which case the index goes into the frames
    // folder itself.
    const stdfs::path index_folder = r.frames.has_parent_path() ? r.frames.parent_path() : r.frames;
    TZ_CHECK(media::write_frame_times(index_folder, times));
  }
  // The pool is the number of source frames when the plan knows it, otherwise the length of the
  // candidate list. It serves only the progress message: 300 frames over 10 seconds are shown as
  // at most 30 FPS. The epsilon there keeps a zero duration from dividing by zero.
  const uint64_t pool = plan.bridge_source_frames.value_or(plan.candidate_frames.size());
  run.stage(PipelineStage::PlanningFrames,
            fmt::format("预计提取 {} 帧（目标 {:.2f} FPS，候选池 {} 帧 / 最高约 {:.2f} FPS）",
                        plan.estimated_frames, plan.sampling_fps, pool,
                        static_cast<double>(pool) /
                            std::max(video.duration, std::numeric_limits<double>::epsilon())),
            1.0);
  run.stage(
      PipelineStage::ExtractingFrames,
      video.has_alpha ? "FFmpeg 正在同步提取透明 PNG 画面与 COLMAP Mask" : "FFmpeg 开始提取画面",
      0.0);
  const auto log = log_in(r.logs, "ffmpeg.log");
  Result<engines::FrameExtractionResult> extracted;
  // A planner request extracts exactly the frames listed in the plan; otherwise only the plan's
  // sampling rate is used and its frame lists play no part in the extraction.
  if (r.planner_enabled || r.panorama) {
    engines::ExtractionOptions options{log, {}, run.cancel.child()};
    extracted = engines::extract_selected_frames(
        run.engines.ffmpeg, video_path, r.frames, r.colmap_frames, r.masks, plan.selected_frames,
        *run.processes, r.target, video.has_alpha, options);
  } else {
    extracted = extract_uniform_frames(run, video_path, r.frames, r.colmap_frames, r.masks,
                                       plan.sampling_fps, video.has_alpha, r.target, log);
  }
  if (!extracted) return fail(std::move(extracted).error());
  // The measured size is compared with the requested one because later steps receive the size from
  // this record. Without a target, whatever size was extracted is accepted.
  if (r.target && (extracted->width != r.target->first || extracted->height != r.target->second))
    return fail_message(fmt::format("FFmpeg produced {}x{} frames; expected {}x{}",
                                    extracted->width, extracted->height, r.target->first,
                                    r.target->second));
  run.stage(PipelineStage::ExtractingFrames,
            extracted->has_alpha ? fmt::format("已提取 {} 张透明 PNG 和 {} 张 Mask",
                                               extracted->frame_count, extracted->mask_count)
                                 : fmt::format("已提取 {} 帧", extracted->frame_count),
            1.0);
  // Format, counts, size and mask flag come from the validated extraction rather than from the
  // probe, so the record describes what is on disk.
  PreparedFrames out;
  out.plan = std::move(plan);
  out.image_format = extracted->has_alpha ? "png" : "jpeg";
  out.video = video;
  out.frame_count = extracted->frame_count;
  out.mask_count = extracted->mask_count;
  out.width = extracted->width;
  out.height = extracted->height;
  out.has_masks = extracted->has_alpha;
  return out;
}

namespace {

// Restores the plan fields that frame_state_for and update_frame_checkpoint save, so a resumed run
// continues with the same plan without planning again.
media::FramePlan plan_from_record(const project::FrameState& f) {
  media::FramePlan plan;
  plan.retention_ratio = f.retention_ratio;
  plan.sampling_fps = f.sampling_fps;
  plan.estimated_frames = f.estimated_frames;
  plan.selected_frames = f.selected_frames;
  plan.candidate_frames = f.candidate_frames;
  plan.rescue_max_frames = f.rescue_max_frames;
  plan.bridge_source_frames = f.bridge_source_frames;
  plan.minimum_frame_override_applied = f.minimum_frame_override_applied;
  return plan;
}

}  // namespace

// An empty answer means the saved frames cannot be reused, which is not an error. The cheap checks
// on the record come first, and the folders are read only when those pass.
Result<std::optional<PreparedFrames>> prepared_frames_from_checkpoint(
    const project::ProjectPaths& paths, const project::PipelineStateFile& state) {
  using None = std::optional<PreparedFrames>;
  if (!state.frames) return None();
  const auto& f = *state.frames;
  if (f.colmap_input_version != project::kColmapInputVersion) return None();
  if (!f.extracted_frames || *f.extracted_frames == 0) return None();
  if (state.input_type == project::ProjectInputType::Images) {
    // Photo sets are prepared by the image-sequence road; their saved sets are not trusted here.
    return None();
  }
  if (!state.video) return None();
  // Either the video record or the frame record is enough to demand masks, so a set recorded with
  // alpha is not accepted without them.
  const bool alpha = state.video->has_alpha || f.has_alpha;
  // An error that still comes out of reusable_cache_validation is passed on; an empty result only
  // rules out reuse.
  TZ_TRY(checked, reusable_cache_validation(engines::validate_extraction(
                      paths.frames, paths.colmap_frames, paths.masks, alpha)));
  if (!checked) return None();
  // The count must match exactly: a record of 120 frames with 119 on disk is not reused. Format,
  // mask count and resolution are compared only where the record holds them.
  if (checked->frame_count != *f.extracted_frames) return None();
  if (f.image_format && *f.image_format != (checked->has_alpha ? "png" : "jpeg")) return None();
  if (f.mask_count && *f.mask_count != checked->mask_count) return None();
  if (state.resolution_plan && (checked->width != state.resolution_plan->working_width ||
                                checked->height != state.resolution_plan->working_height))
    return None();
  PreparedFrames out;
  out.plan = plan_from_record(f);
  out.image_format = checked->has_alpha ? "png" : "jpeg";
  out.video = state.video;
  out.frame_count = checked->frame_count;
  out.mask_count = checked->mask_count;
  out.width = checked->width;
  out.height = checked->height;
  out.has_masks = checked->has_alpha;
  return None(std::move(out));
}

// Builds the first checkpoint record of a fresh extraction. The initial count equals the current
// one here.
project::FrameState frame_state_for(const PreparedFrames& p) {
  project::FrameState f = project::FrameState::from_plan(p.plan);
  f.extracted_frames = p.frame_count;
  f.initial_extracted_frames = p.frame_count;
  f.mask_count = p.mask_count;
  f.image_format = p.image_format;
  f.has_alpha = p.has_masks;
  f.colmap_input_version = project::kColmapInputVersion;
  return f;
}

// Refreshes an existing record and does nothing when there is none. The initial extracted count is
// left alone, so it keeps the number from the first extraction even when the current count
// changes.
void update_frame_checkpoint(project::PipelineStateFile& state, const PreparedFrames& p) {
  if (!state.frames) return;
  auto& f = *state.frames;
  f.extracted_frames = p.frame_count;
  // The estimate is replaced by the real count, since the frames now exist.
  f.estimated_frames = p.frame_count;
  f.retention_ratio = p.plan.retention_ratio;
  f.sampling_fps = p.plan.sampling_fps;
  f.selected_frames = p.plan.selected_frames;
  f.candidate_frames = p.plan.candidate_frames;
  f.bridge_source_frames = p.plan.bridge_source_frames;
  f.rescue_max_frames = p.plan.rescue_max_frames;
  f.minimum_frame_override_applied = p.plan.minimum_frame_override_applied;
  f.mask_count = p.mask_count;
  f.colmap_input_version = project::kColmapInputVersion;
}

}  // namespace tz::pipeline::video_road
