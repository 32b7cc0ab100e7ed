/*
 * Fills a project's frames, COLMAP and mask folders from a video, a photo set or panorama photos,
 * and describes the result as one PreparedFrames. A video is opened, probed, planned, in some
 * cases replanned on real frame times, checked against free space and then extracted by FFmpeg.
 * Photos are authorised first and then analysed and prepared in blocking tasks with every image
 * kept. A saved extraction is turned back into the same struct once its records and files agree,
 * and the struct in turn feeds the state's frame record. RoadRun supplies the engines, progress
 * reports and cancellation throughout.
 */
#include "pipeline/roads/video/frames.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "core/errors/debug_form.h"
#include "core/files/fs.h"
#include "core/files/staging.h"
#include "core/process/ffmpeg_input.h"
#include "engines/ffmpeg/extraction/extraction.h"
#include "engines/ffmpeg/extraction/extraction_checks.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/image_sequence.h"
#include "media/images/image_set_plan.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/frames/frame_times.h"
#include "media/panorama/prepare.h"
#include "media/video/generation_policy.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/progress/events/panorama_progress.h"
#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

std::optional<stdfs::path> log_in(const std::optional<stdfs::path>& logs, const char* name) {
  if (!logs) return std::nullopt;
  return *logs / name;
}

// An existing folder is no error for create_directories, so this can run over folders that the
// caller has already made.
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

// A policy wins over the planner flag, and removal_rate counts only there. Without a policy, the
// planner selects frames from the preset's two rates and the configured minimum; with neither, the
// preset's retention ratio alone decides.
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
  return media::ratio_only_plan(video, preset.frame_retention_ratio);
}

}  // namespace

Result<engines::FrameExtractionResult> extract_uniform_frames(
    const RoadRun& run, const stdfs::path& video, const stdfs::path& frames,
    const stdfs::path& colmap_frames, const stdfs::path& masks, double fps, bool alpha,
    const std::optional<engines::TargetSize>& target, const std::optional<stdfs::path>& log,
    process::UpdateCallback observer) {
  std::error_code ec;
  // This overload turns a lookup error into false, so a missing video and one that is not a
  // regular file give the same error.
  if (!stdfs::is_regular_file(video, ec)) return fail(Error::unsupported_path(video));
  TZ_CHECK(engines::ensure_clean_output(frames, colmap_frames, masks));
  TZ_CHECK(make_dirs(frames));
  TZ_CHECK(make_dirs(colmap_frames));
  if (alpha) TZ_CHECK(make_dirs(masks));
  process::ProcessSpec spec;
  spec.program = run.engines.ffmpeg;
  spec.args = engines::frame_extraction_args(video, frames, masks, fps, alpha, target);
  // A bare folder name has an empty parent path; the working directory is then left at the spec's
  // default.
  if (frames.has_parent_path()) spec.working_dir = frames.parent_path();
  ffmpeg_input::pass_input(spec, video);
  spec.log_path = log;
  spec.on_update = std::move(observer);
  spec.cancel = run.cancel.child();
  TZ_TRY(output, run.processes->run(std::move(spec)));
  // TZ_TRY above passes on the error of a run that gave no output; an FFmpeg run that ended badly
  // arrives here as an output without success. Its exit code may be absent, hence debug_opt.
  if (!output.success)
    return fail_message(fmt::format("FFmpeg {}失败，退出码 {}",
                                    alpha ? "透明画面或 Alpha Mask 提取" : "画面提取",
                                    debug_opt(output.termination.exit_code)));
  // The COLMAP copies are made only after a successful run and before validation, which is given
  // both folders.
  TZ_CHECK(engines::mirror_images(frames, colmap_frames));
  return engines::validate_extraction(frames, colmap_frames, masks, alpha);
}

// The frames a plan would write, estimated from their size (a JPEG of high quality takes about a
// third of a byte per pixel and colour; a transparent frame is a PNG with its mask), checked
// against the free space where the frames go, before FFmpeg writes any.
static Status check_room_for_frames(const VideoFrameRequest& r, const media::VideoInfo& video,
                                    uint64_t frames) {
  // The target size replaces the probed one because the frames are written at the target; the
  // estimate would otherwise follow the source. The values are widened to 64 bits before they are
  // multiplied.
  const uint64_t width = r.target ? r.target->first : video.width;
  const uint64_t height = r.target ? r.target->second : video.height;
  // At 1920×1080 an opaque frame counts 2073600 * 3 / 10 = 622080 bytes and a transparent one
  // 4147200 + 259200 = 4406400. 300 opaque frames thus need 186624000 bytes, about 178.0 MiB. Very
  // small frames count as 4096 bytes each: 100×100 would give 3000.
  const uint64_t per_frame =
      video.has_alpha ? width * height * 2 + width * height / 8 : width * height * 3 / 10;
  const uint64_t needed = frames * std::max<uint64_t>(per_frame, 4096);
  TZ_TRY(free, fs::free_bytes(r.frames));
  if (needed <= free) return {};
  auto mib = [](uint64_t bytes) { return fmt::format("{:.1f} MiB", bytes / 1048576.0); };
  return fail_message(fmt::format("磁盘空间不足：预计提取 {} 帧约需 {}，{} 所在磁盘仅剩 {}", frames,
                                  mib(needed), r.frames.parent_path().string(), mib(free)));
}

Result<PreparedFrames> prepare_frames(const RoadRun& run, const VideoFrameRequest& r) {
  // Holds the file when this function opens it itself. It lives at function scope because the
  // reference `input` and the descriptor path must stay valid until the last check; a file passed
  // in r.opened must be kept open by the caller for as long.
  std::optional<fs::OpenedInput> own;
  if (!r.opened) {
    TZ_TRY(opened, run.open_external_input(r.video));
    own.emplace(std::move(opened));
  }
  const fs::OpenedInput& input = r.opened ? *r.opened : *own;
  // Compared before the probe, so a different file under the expected name is refused before any
  // engine reads it.
  if (r.opened_as && !(input.identity() == *r.opened_as))
    return fail_message(std::string(kMaterialChangedMessage));
  // Every engine below reads the open file through its descriptor.
  const stdfs::path video_path = input.descriptor_path();
  run.stage(PipelineStage::ProbingVideo, "正在读取视频信息", 0.0);
  media::VideoInfo video;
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
  // Captures the plan and the video by reference: the second call, after the frame times are read,
  // reports the changed values. Without a metrics hook it does nothing.
  const auto record_plan = [&] {
    if (run.metrics.material_plan)
      run.metrics.material_plan(r.quality, video, plan, false, r.removal_rate);
  };
  record_plan();
  // Panorama videos and policies of version 4 or later plan on the video's real frame times:
  // FFprobe reads every frame's presentation time, the plan's frames take them, and the index
  // is kept beside the frames folder for the bridge frames. The plan is reported at its own
  // stage once its frames are final, after the extraction was announced; the overall progress
  // never goes back for it.
  if (r.panorama || (r.policy && r.policy->version >= 4)) {
    // This path cannot go on without a target size, while the other one also takes a request
    // without it and skips the size check at the end.
    if (!r.target) return fail_message("抽帧缺少目标尺寸");
    run.substage_code(r.panorama ? 4 : 8);
    StageDetail reading;
    reading.engine = PipelineEngine::Ffmpeg;
    reading.indeterminate = true;
    run.stage(PipelineStage::ExtractingFrames, "正在读取视频帧时间信息", 0.0, reading);
    TZ_TRY(times, media::actual_frame_plan(run.engines.ffprobe, video_path, plan, *run.processes));
    run.substage_code(r.panorama ? 1 : 0);
    // The count found by reading the frames replaces the probed one, and travels with `video` to
    // the metrics, the `planned` callback and the returned record.
    if (plan.bridge_source_frames) video.total_frames = *plan.bridge_source_frames;
    record_plan();
    run.stage(PipelineStage::ExtractingFrames,
              r.panorama ? "正在提取全景画面" : "FFmpeg 开始提取画面", 0.0);
    // The index goes beside the frames folder; a bare folder name has no parent, so the index then
    // goes into the folder itself.
    const stdfs::path index_folder = r.frames.has_parent_path() ? r.frames.parent_path() : r.frames;
    TZ_CHECK(media::write_frame_times(index_folder, times));
  }
  // The pool is the bridge source count if the plan has one, otherwise the number of candidates.
  // 900 frames over 30 seconds are shown as at most 30.00 FPS; the epsilon below keeps a zero
  // duration from dividing by zero.
  const uint64_t pool = plan.bridge_source_frames.value_or(plan.candidate_frames.size());
  run.stage(PipelineStage::PlanningFrames,
            fmt::format("预计提取 {} 帧（目标 {:.2f} FPS，候选池 {} 帧 / 最高约 {:.2f} FPS）",
                        plan.estimated_frames, plan.sampling_fps, pool,
                        static_cast<double>(pool) /
                            std::max(video.duration, std::numeric_limits<double>::epsilon())),
            1.0);
  // Runs ahead of the space check, so what the callback saves is already in place when the disk
  // turns out to be too full.
  if (r.planned) TZ_CHECK(r.planned(video, plan));
  run.stage(
      PipelineStage::ExtractingFrames,
      video.has_alpha ? "FFmpeg 正在同步提取透明 PNG 画面与 COLMAP Mask" : "FFmpeg 开始提取画面",
      0.0);
  // The count follows the same condition as the extraction below: a selected extraction writes the
  // listed frames, a uniform one is judged by the plan's estimate.
  TZ_CHECK(check_room_for_frames(
      r, video,
      r.planner_enabled || r.panorama ? plan.selected_frames.size() : plan.estimated_frames));
  const auto log = log_in(r.logs, "ffmpeg.log");
  // Moved into whichever extraction runs, so it must not be used again after the branches.
  process::UpdateCallback observer =
      run.observer(PipelineStage::ExtractingFrames, PipelineEngine::Ffmpeg,
                   ObserverCode::FfmpegFrames, plan.estimated_frames);
  Result<engines::FrameExtractionResult> extracted;
  if (r.planner_enabled || r.panorama) {
    engines::ExtractionOptions options{log, std::move(observer), run.cancel.child()};
    extracted = engines::extract_selected_frames(
        run.engines.ffmpeg, video_path, r.frames, r.colmap_frames, r.masks, plan.selected_frames,
        *run.processes, r.target, video.has_alpha, options);
  } else {
    extracted = extract_uniform_frames(run, video_path, r.frames, r.colmap_frames, r.masks,
                                       plan.sampling_fps, video.has_alpha, r.target, log,
                                       std::move(observer));
  }
  if (!extracted) return fail(std::move(extracted).error());
  // Both sides must match exactly: with a target of 1600×900, frames of 1600×898 fail the
  // preparation instead of being passed on with another size.
  if (r.target && (extracted->width != r.target->first || extracted->height != r.target->second))
    return fail_message(fmt::format("FFmpeg produced {}x{} frames; expected {}x{}",
                                    extracted->width, extracted->height, r.target->first,
                                    r.target->second));
  // The open file must still be as it was opened: one rewritten during the run fails it.
  struct stat now {};
  // fstat asks the descriptor, not the name, so a new file placed under the same name does not
  // matter here. A failed fstat counts as a changed file.
  if (::fstat(input.fd(), &now) != 0 || !(fs::FileIdentity::of(now) == input.identity()))
    return fail_message(std::string(kMaterialChangedMessage));
  run.stage(PipelineStage::ExtractingFrames,
            extracted->has_alpha ? fmt::format("已提取 {} 张透明 PNG 和 {} 张 Mask",
                                               extracted->frame_count, extracted->mask_count)
                                 : fmt::format("已提取 {} 帧", extracted->frame_count),
            1.0);
  PreparedFrames out;
  out.plan = std::move(plan);
  // The format and has_masks follow what the extraction reported, not the probe's alpha flag.
  // from_images stays false and image_sequence empty, which sets a video's record apart from an
  // image set's.
  out.image_format = extracted->has_alpha ? "png" : "jpeg";
  out.video = video;
  out.frame_count = extracted->frame_count;
  out.mask_count = extracted->mask_count;
  out.width = extracted->width;
  out.height = extracted->height;
  out.has_masks = extracted->has_alpha;
  return out;
}

Result<std::vector<stdfs::path>> authorize_external_images(const RoadRun& run,
                                                           const stdfs::path& folder) {
  // The folder is authorised before it is listed, and the listing uses the path that the
  // authorisation returned.
  TZ_TRY(allowed, run.authorize_external_path(folder));
  TZ_TRY(listed, media::list_images(allowed));
  // Each listed name is checked on its own: a link inside the folder may lead anywhere.
  for (auto& image : listed) {
    TZ_TRY(checked, run.authorize_external_path(image));
    // The path returned by the check replaces the listed one, so callers go on with the authorised
    // form. One refused image fails the whole list.
    image = std::move(checked);
  }
  return listed;
}

namespace {

// The record of a prepared image set: every image kept, frames named as images.
PreparedFrames image_set_frames(media::FramePlan plan, json::Value facts, uint64_t frames,
                                uint64_t masks, std::pair<uint32_t, uint32_t> size,
                                bool has_masks) {
  // `video` is left empty; the set's facts take its place in image_sequence. The size comes from
  // the caller because panorama sets record the reconstruction size rather than the photos' own.
  PreparedFrames out;
  out.plan = std::move(plan);
  out.image_format = "images";
  out.image_sequence = std::move(facts);
  out.frame_count = frames;
  out.mask_count = masks;
  out.width = size.first;
  out.height = size.second;
  out.from_images = true;
  out.has_masks = has_masks;
  return out;
}

std::string preparation_message(const media::ImagePreparationProgress& p) {
  switch (p.phase) {
    case 0:
      return fmt::format("正在建立画面链接或复制 {}/{} 张", p.current, p.total);
    case 1:
      return fmt::format("正在检测 Alpha 并生成 Mask {}/{} 张", p.current, p.total);
    case 2:
      return fmt::format("正在补全不透明 Mask {}/{} 张", p.current, p.total);
    default:
      // Phases other than 0, 1 and 2 land here. The finished text appears when current equals
      // total, so a count of 0/0 also reads as finished.
      return p.current == p.total ? "图片与 Mask 完整性校验完成" : "正在校验图片与 Mask";
  }
}

}  // namespace

Result<PreparedFrames> prepare_images(const RoadRun& run, const ImageSetRequest& r) {
  TZ_TRY(listed, authorize_external_images(run, r.input));
  // With the set's facts already in the state, the probing stage is not reopened at zero; its
  // completion is still reported after the scan.
  if (!r.has_image_sequence) run.stage(PipelineStage::ProbingVideo, "正在快速读取图片头", 0.0);
  const CancellationToken cancel = run.cancel.child();
  // Each photo is opened once and taken into a folder of this run's own; its header, its decode
  // and its frame read only that copy. The folder goes when the preparation ends: the frames are
  // links to (or copies of) its files, and a refused photo leaves nothing behind.
  TZ_TRY(taken, fs::Staging::beside(r.frames, ".inputs-"));
  const fs::InputOpen open = run.external_opener();
  TZ_TRY(scan, run_blocking("图片序列分析任务失败：{}", [&] {
           return media::take_image_sequence(open, listed, taken.path(), &cancel);
         }));
  // A copy, because `scan` is moved into the preparation below while these facts are still needed
  // for the returned record.
  const media::ImageSequenceInfo info = scan.info;
  if (run.metrics.frame_plan)
    run.metrics.frame_plan(
        PlannerFramePlanMetrics::images(info.width, info.height, info.image_count));
  run.stage(PipelineStage::ProbingVideo,
            fmt::format("图片序列 {} 张 · {}×{}{}", info.image_count, info.width, info.height,
                        info.has_alpha ? " · 检测到 Alpha 通道" : ""),
            1.0);
  run.stage(PipelineStage::PlanningFrames, fmt::format("将处理全部 {} 张图片", info.image_count),
            1.0);
  run.stage(PipelineStage::ExtractingFrames,
            info.has_alpha ? "正在建立画面链接并检查 Alpha 通道" : "正在建立画面链接", 0.0);
  // The callback holds `run` by reference, so it must not be called after this function has
  // returned, even though it is shared.
  auto progress =
      std::make_shared<const std::function<void(const media::ImagePreparationProgress&)>>(
          [&run](const media::ImagePreparationProgress& p) {
            StageDetail counts;
            counts.current = p.current;
            counts.total = p.total;
            counts.unit = "images";
            run.stage(PipelineStage::ExtractingFrames, preparation_message(p), p.fraction, counts);
          });
  TZ_TRY(prepared, run_blocking("图片序列准备任务失败：{}", [&] {
           return media::prepare_scanned_image_sequence_with_preparation(
               std::move(scan), r.frames, r.colmap_frames, r.masks, false, progress, &cancel,
               r.preparation_version);
         }));
  run.stage(PipelineStage::ExtractingFrames,
            prepared.has_masks ? fmt::format("已准备 {} 张图片和 {} 张 Mask", prepared.image_count,
                                             prepared.mask_count)
                               : fmt::format("已准备 {} 张图片", prepared.image_count),
            1.0);
  // The counts come from the preparation, the size and facts from the scan.
  return image_set_frames(media::every_image_plan(info.image_count), info.to_json(),
                          prepared.image_count, prepared.mask_count, {info.width, info.height},
                          prepared.has_masks);
}

Result<PreparedFrames> prepare_panorama_images(
    const RoadRun& run, const media::PanoramaCheckpoint& checkpoint, const stdfs::path& input,
    const stdfs::path& frames, const stdfs::path& colmap_frames, const stdfs::path& masks,
    PanoramaPreparationCaller caller, const PreparedCount& counted) {
  // One refused image ends the preparation before anything is analysed or written.
  TZ_CHECK(authorize_external_images(run, input));
  const CancellationToken cancel = run.cancel.child();
  // The return type is spelled out because the early error returns and the final record differ in
  // type and must both convert to one Result.
  return run_blocking("{}", [&]() -> Result<PreparedFrames> {
    TZ_TRY(analysis, media::analyze_impl(input, false));
    const uint64_t count = analysis.info.image_count;
    if (run.metrics.frame_plan)
      run.metrics.frame_plan(
          PlannerFramePlanMetrics::images(analysis.info.width, analysis.info.height, count));
    run.stage(PipelineStage::PlanningFrames, fmt::format("将处理全部 {} 张图片", count), 1.0);
    run.stage(PipelineStage::ExtractingFrames, media::panorama_images_message(0, count), 0.0);
    TZ_TRY(prepared, media::prepare(input, checkpoint, frames, colmap_frames, masks, cancel,
                                    [&](const media::PanoramaPreparationProgress& p) {
                                      // The counts go out before the event, and only for a
                                      // re-shoot; `counted` is tested because its default is an
                                      // empty function, and calling that would throw.
                                      if (caller == PanoramaPreparationCaller::Reshoot && counted)
                                        counted(p.current, p.total);
                                      run.event(panorama_preparation_event(p, caller));
                                    }));
    // The prepared images are the equirectangular sources at the reconstruction size.
    return image_set_frames(media::every_image_plan(count), analysis.info.to_json(),
                            prepared.image_count, prepared.mask_count,
                            {checkpoint.sfm_width, checkpoint.sfm_height},
                            prepared.has_transparency);
  });
}

Result<std::optional<PreparedFrames>> prepared_frames_from_checkpoint(
    const project::ProjectPaths& paths, const project::PipelineStateFile& state) {
  using None = std::optional<PreparedFrames>;
  // None() is a success without a value: the saved extraction cannot be reused, but nothing has
  // failed. The record checks come first since they cost no file access; another input version, or
  // a missing or zero count, ends it here.
  if (!state.frames) return None();
  const auto& f = *state.frames;
  if (f.colmap_input_version != project::kColmapInputVersion) return None();
  if (!f.extracted_frames || *f.extracted_frames == 0) return None();
  if (state.input_type == project::ProjectInputType::Images) {
    if (!state.image_sequence) return None();
    // Saved facts that cannot be parsed make the extraction unusable instead of raising an error.
    auto info = media::ImageSequenceInfo::from_json(*state.image_sequence);
    if (!info) return None();
    const bool ordinary =
        !state.panorama && state.video_projection == media::VideoProjection::Perspective;
    // The preparation version counts only for plain perspective photos. Panorama sets are
    // validated without one, even if the state holds a value.
    const std::optional<uint32_t> version =
        ordinary ? state.ordinary_image_preparation_version : std::nullopt;
    const uint64_t expected = *f.extracted_frames;
    const bool alpha = f.has_alpha;
    auto validated = run_blocking("图片检查点校验失败：{}", [&] {
      return media::validate_image_sequence_with_preparation(
          paths.frames, paths.colmap_frames, paths.masks, expected, alpha, false, nullptr, version);
    });
    // Sorts the outcome: an error that is more than an unusable cache is returned, an unusable
    // cache comes back empty and leads to None().
    TZ_TRY(checked, reusable_cache_validation(std::move(validated)));
    if (!checked) return None();
    // A record without a mask count is accepted as it is; one that has a count must match the
    // files.
    if (f.mask_count && *f.mask_count != checked->mask_count) return None();
    // Must agree with the size that the panorama preparation records, which is the checkpoint's
    // and not that of the source photos.
    const auto size = state.panorama
                          ? std::pair{state.panorama->sfm_width, state.panorama->sfm_height}
                          : std::pair{info->width, info->height};
    return None(image_set_frames(f.to_plan(), *state.image_sequence, checked->image_count,
                                 checked->mask_count, size, checked->has_masks));
  }
  if (!state.video) return None();
  // Either record of transparency is enough to have the extraction validated as one with alpha.
  const bool alpha = state.video->has_alpha || f.has_alpha;
  TZ_TRY(checked, reusable_cache_validation(engines::validate_extraction(
                      paths.frames, paths.colmap_frames, paths.masks, alpha)));
  if (!checked) return None();
  // This validation is not given the expected count, so it is compared here: 240 recorded frames
  // with 239 found means no reuse.
  if (checked->frame_count != *f.extracted_frames) return None();
  if (f.image_format && *f.image_format != (checked->has_alpha ? "png" : "jpeg")) return None();
  if (f.mask_count && *f.mask_count != checked->mask_count) return None();
  // A saved working size that differs from the files in either dimension rules out reuse; without
  // a resolution plan the size is not compared.
  if (state.resolution_plan && (checked->width != state.resolution_plan->working_width ||
                                checked->height != state.resolution_plan->working_height))
    return None();
  PreparedFrames out;
  out.plan = f.to_plan();
  out.image_format = checked->has_alpha ? "png" : "jpeg";
  out.video = state.video;
  out.frame_count = checked->frame_count;
  out.mask_count = checked->mask_count;
  out.width = checked->width;
  out.height = checked->height;
  out.has_masks = checked->has_alpha;
  return None(std::move(out));
}

project::FrameState frame_state_for(const PreparedFrames& p) {
  // The plan's record comes first and the real results are set over it; in the reverse order the
  // plan would replace them.
  project::FrameState f = project::FrameState::from_plan(p.plan);
  f.extracted_frames = p.frame_count;
  f.initial_extracted_frames = p.frame_count;
  f.mask_count = p.mask_count;
  f.image_format = p.image_format;
  f.has_alpha = p.has_masks;
  f.colmap_input_version = project::kColmapInputVersion;
  return f;
}

void update_frame_checkpoint(project::PipelineStateFile& state, const PreparedFrames& p) {
  if (!state.frames) return;
  auto& f = *state.frames;
  f.extracted_frames = p.frame_count;
  // The estimate becomes the real count. The initial count, image format and alpha flag are left
  // alone: after 200 frames at first and 260 now, extracted and estimated read 260 while the
  // initial count stays 200.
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
