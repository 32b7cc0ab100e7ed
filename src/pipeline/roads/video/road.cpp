/*
 * Carries one video or photo project from its source to a published result or to the training
 * handoff. run_project builds one Road per pass; it owns the pipeline state and borrows its other
 * inputs. run() authorises the source, settles the projection, repairs the checkpoints, then
 * prepares frames, runs COLMAP's features, matching and mapping, and validates the model with the
 * bridge and GPS steps. The frame and COLMAP steps reuse a finished checkpoint, or else do the
 * work and write state.json. The order is fixed, because later steps read the panorama checkpoint,
 * size plan, prepared frames and flags that earlier ones leave in the members.
 */
#include "pipeline/roads/video/road.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/atomic_write.h"

#include "engines/colmap/mapper/mapper.h"
#include "engines/colmap/matching/features.h"
#include "engines/colmap/matching/matching.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/projection.h"
#include "media/panorama/frames/folder.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/video/bridge/bridge.h"
#include "pipeline/roads/video/checkpoints.h"
#include "pipeline/roads/video/focal.h"
#include "pipeline/roads/video/frames.h"
#include "pipeline/roads/video/gps/gps.h"
#include "pipeline/roads/video/gps/stage.h"
#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"
#include "presets/trainer_profile.h"
#include "sfm/gps/gps.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

// The size after rotation: a quarter turn swaps width and height. C++ keeps the dividend's sign in
// %, so 180 is added and the remainder taken again: -90 gives -90, then 90, and 270 also gives 90,
// so 1920x1080 becomes 1080x1920. A rotation of 180 gives 0 and leaves the size alone.
std::pair<uint32_t, uint32_t> oriented_size(const media::VideoInfo& v) {
  const int32_t r = ((v.rotation % 180) + 180) % 180;
  return r == 90 ? std::pair{v.height, v.width} : std::pair{v.width, v.height};
}

// Empty, not zero, when COLMAP runs on the CPU or no device is known, so the resolution planner
// can tell unknown memory from a measured amount.
std::optional<uint64_t> gpu_memory(const engines::ColmapAccelerationStatus& a) {
  if (!a.on_gpu() || !a.device) return std::nullopt;
  return a.device->totalMemoryMb;
}

// The planner's record of the bridge backfill as it ended: the backfill's own status, budget and
// choice, and the counts of the first and of the model the road goes on with.
PlannerBridgeMetrics bridge_metrics(const media::BridgeBackfillCheckpoint& checkpoint,
                                    const sfm::ReconstructionReport& first,
                                    const sfm::ReconstructionReport& last) {
  PlannerBridgeMetrics m;
  m.triggerRatio = media::bridge_trigger_ratio();
  using S = media::BridgeBackfillStatus;
  // The statuses are mapped by name and not by a cast, so the two enums need not share numeric
  // values. A status added to the checkpoint needs its own case here, or m.status keeps its
  // default.
  switch (checkpoint.status) {
    case S::NotEvaluated:
      m.status = PlannerBridgeStatus::NotEvaluated;
      break;
    case S::NotNeeded:
      m.status = PlannerBridgeStatus::NotNeeded;
      break;
    case S::NoBudget:
      m.status = PlannerBridgeStatus::NoBudget;
      break;
    case S::Running:
      m.status = PlannerBridgeStatus::Running;
      break;
    case S::Completed:
      m.status = PlannerBridgeStatus::Completed;
      break;
    case S::FailedRolledBack:
      m.status = PlannerBridgeStatus::FailedRolledBack;
      break;
  }
  // A backfill that never got as far as a plan leaves these counts at their defaults.
  if (const auto& plan = checkpoint.plan) {
    m.availableBudget = plan->available_budget;
    m.requestedFrames = plan->selected_frame_indices.size();
    m.internalBridgeCount = plan->internal_bridge_count;
    m.edgeExtensionCount = plan->edge_extension_count;
  }
  // A rolled-back backfill counts its frames as added too, and only the adopted flag tells the two
  // ends apart: 12 planned frames that were rolled back give addedFrames 12 and adopted false.
  if (checkpoint.status == S::Completed || checkpoint.status == S::FailedRolledBack)
    m.addedFrames = m.requestedFrames;
  m.adopted = checkpoint.status == S::Completed;
  m.durationMs = checkpoint.duration_ms;
  m.initialInputImages = first.input_images;
  m.initialRegisteredImages = first.registered_images;
  m.initialPoints3d = first.points3d;
  m.finalInputImages = last.input_images;
  m.finalRegisteredImages = last.registered_images;
  m.finalPoints3d = last.points3d;
  return m;
}

// The steps of one pass, sharing the borrowed inputs and the state the pass owns.
class Road {
 public:
  // All arguments but the state are kept as references, so they must outlive the Road; a temporary
  // handoff would dangle. The state is moved in and belongs to this pass.
  Road(const RoadRun& run, const project::ProjectManager& manager,
       const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
       project::PipelineStateFile state, const engines::ColmapAccelerationStatus& acceleration,
       const TrainingHandoff& handoff)
      : run_(run),
        manager_(manager),
        paths_(paths),
        metadata_(metadata),
        state_(std::move(state)),
        acceleration_(acceleration),
        handoff_(handoff),
        accelerator_(acceleration.on_gpu() ? "GPU" : "CPU"),
        preset_(presets::preset(metadata.quality)) {}

  // A failure in any step ends the pass there, with state.json as the last successful write left
  // it. Authorisation must come first, since the projection step reads the path or open file it
  // sets; the projection must be settled before frames, because the panorama checkpoint picks the
  // preparation route and the image sizes.
  Result<PipelineResult> run() {
    TZ_CHECK(authorize_source());
    TZ_CHECK(projection());
    // Panorama work shows as its own substage of extraction and reconstruction.
    run_.substage_code(state_.panorama ? 1 : 0);
    run_.panorama_images(state_.panorama && state_.panorama->image_sources.has_value());
    // Compared before the archive, recovery and normalisation below work on the project's folders,
    // so checkpoints of a video are not carried on as a photo set or the other way round.
    if (state_.input_type != metadata_.input_type)
      return fail_message("项目输入类型与检查点不一致，无法安全继续");
    TZ_CHECK(archive_incompatible_colmap_input_cache(paths_, state_));
    TZ_CHECK(focal_preflight_on_resume());
    TZ_CHECK(recover_interrupted_publish(paths_, state_));
    TZ_CHECK(normalize_checkpoints(paths_, state_));
    // Puts the recovered and normalised state on disk before the long steps, so a stop during them
    // resumes from the repaired checkpoints.
    TZ_CHECK(write_state());
    TZ_CHECK(planned_resolution());
    TZ_CHECK(frames());
    TZ_CHECK(focal_preflight_after_preparation());
    if (run_.metrics.frames) run_.metrics.frames(state_, prepared_.frame_count, &prepared_.plan);
    TZ_CHECK(features());
    TZ_CHECK(matching());
    TZ_CHECK(mapping());
    TZ_TRY(model, validation());
    return finish(model);
  }

 private:
  Status write_state() { return manager_.write_state(paths_.state_json, state_); }

  bool photo_set() const { return metadata_.input_type == project::ProjectInputType::Images; }

  Status authorize_source() {
    if (photo_set()) {
      TZ_CHECK(authorize_external_images(run_, metadata_.source_path));
      TZ_TRY(folder, run_.authorize_external_path(metadata_.source_path));
      video_path_ = folder;
      return {};
    }
    // The video is opened once here: the probes read this open file, and the frame step
    // refuses a name that no longer leads to it.
    TZ_TRY(video, run_.open_external_input(metadata_.source_path));
    // Read before the move on the next line, which hands the opened file over to source_.
    video_path_ = video.canonical();
    // Kept open for the whole pass: video_read_path() names its descriptor, which is of use only
    // while the file stays open.
    source_.emplace(std::move(video));
    return {};
  }

  // What the engines read of the video: its open descriptor.
  stdfs::path video_read_path() const { return source_ ? source_->descriptor_path() : video_path_; }

  // A photo set's projection: an equirectangular set (chosen, or recognised by its metadata)
  // gets a panorama checkpoint, which must equal a saved one; a set whose kind cannot be told is
  // refused.
  Status image_projection() {
    if (state_.video_projection == media::VideoProjection::Perspective) return {};
    TZ_TRY(analysis, run_blocking("{}", [&] { return media::analyze_impl(video_path_, false); }));
    // A projection the user chose is enough by itself. Without that choice the detection must both
    // confirm the equirectangular layout and find it supported; if it does neither and asks for no
    // choice, the set goes on as ordinary photos.
    const bool equirectangular =
        state_.video_projection == media::VideoProjection::Equirectangular ||
        (analysis.detection.confirmed_erp && analysis.detection.supported_erp);
    if (!equirectangular) {
      if (analysis.detection.requires_choice)
        return fail(Error::invalid_video(
            "无法判断图片类型。请选择普通图片或全景图片。当前不支持双鱼眼、双目、VR180、"
            "裁切全景和厂商私有原片。"));
      return {};
    }
    const CancellationToken cancel = run_.cancel.child();
    TZ_TRY(checkpoint, run_blocking("{}", [&] {
             return media::checkpoint_for_policy(video_path_, metadata_.quality, cancel,
                                                 state_.generation_policy.has_value());
           }));
    // The checkpoint is computed afresh in every pass that gets here and compared as a whole, so a
    // changed photo set stops the pass instead of being mixed with results made from the earlier
    // one.
    if (state_.panorama && !(*state_.panorama == checkpoint)) return fail_message("INPUT_CHANGED");
    state_.panorama = std::move(checkpoint);
    // Records a recognised kind as if it had been chosen, so a resumed pass satisfies the first
    // half of the test above and no longer depends on the detection's verdict.
    state_.video_projection = media::VideoProjection::Equirectangular;
    return write_state();
  }

  // Ordinary photos of the user's own folder (not imported, not a re-shoot, not a panorama).
  bool focal_eligible() const {
    return photo_set() && !metadata_.imported && !metadata_.reshoot && !state_.panorama;
  }

  // focal_done_ is kept apart from focal_ because finding no override is a valid answer too: an
  // empty focal_ alone could not show that the check had already run.
  Status run_focal_preflight() {
    TZ_TRY(found, temporary_png_focal_preflight(run_, manager_, paths_, state_));
    focal_ = std::move(found);
    focal_done_ = true;
    return {};
  }

  // Checks early only when the saved frames can be used. A record saved by save_planned_frames has
  // no extracted count yet, and a count of 0 or another COLMAP input version rules the frames out
  // as well; the check then waits until frames() has prepared the set.
  Status focal_preflight_on_resume() {
    if (!focal_eligible() || !state_.frames) return {};
    const auto& f = *state_.frames;
    if (!f.extracted_frames || *f.extracted_frames == 0 ||
        f.colmap_input_version != project::kColmapInputVersion)
      return {};
    return run_focal_preflight();
  }

  Status focal_preflight_after_preparation() {
    if (!focal_eligible() || focal_done_) return {};
    return run_focal_preflight();
  }

  Result<media::VideoInfo> probe() {
    return engines::probe_video(*run_.processes, run_.engines.ffprobe, video_read_path(),
                                paths_.logs / "ffprobe.log");
  }

  // The projection of a video whose projection is not fixed as perspective. An equirectangular
  // video gets a panorama checkpoint (its SfM size, face size and hash), which must equal a
  // saved one; a saved checkpoint of a video that is no longer equirectangular is refused.
  Status projection() {
    if (photo_set()) return image_projection();
    if (state_.video_projection == media::VideoProjection::Perspective) return {};
    TZ_TRY(video, probe());
    // Remembered so that prepare() can hand this probe to the frame step.
    probed_ = video;
    TZ_TRY(detection,
           media::detect(run_.engines.ffprobe, video_read_path(), video, *run_.processes));
    TZ_TRY(equirectangular, media::resolve(state_.video_projection, detection));
    if (!equirectangular) {
      if (state_.panorama)
        return fail_message("源视频投影已发生变化，不能复用球面重建；请将修改后的素材创建为新任务");
      return {};
    }
    const CancellationToken cancel = run_.cancel.child();
    TZ_TRY(checkpoint, run_blocking("{}", [&] {
             return media::new_for_policy(video_path_, metadata_.quality, video, cancel,
                                          state_.generation_policy.has_value());
           }));
    if (state_.panorama && !(*state_.panorama == checkpoint)) return fail_message("INPUT_CHANGED");
    state_.panorama = std::move(checkpoint);
    // The probe is saved together with the panorama checkpoint derived from it, so the state never
    // holds one without the other from this step.
    state_.video = video;
    return write_state();
  }

  // An unset policy version compares unequal to 1, so such a state gets no new plan, and
  // max_image_size() falls back to the preset's limits.
  bool planned_resolution_path() const {
    return state_.planner_enabled && state_.resolution_policy_version == 1u;
  }

  // Plans the sizes of an ordinary video before its frames are extracted, because target_size()
  // passes them to the extraction. A saved plan is kept, so a resumed run goes on with the sizes
  // it began with. Photo sets are planned in frames() instead, and a panorama takes its sizes from
  // its own checkpoint.
  Status planned_resolution() {
    if (photo_set() || state_.panorama || !planned_resolution_path() || state_.resolution_plan)
      return {};
    TZ_TRY(video, probe());
    // The planner gets the upright size: a portrait clip stored as 1920x1080 with a 90 degree
    // rotation is planned as 1080x1920.
    const auto [w, h] = oriented_size(video);
    state_.resolution_plan =
        run_.resolution_plan(metadata_.quality, gpu_memory(acceleration_), w, h, true);
    state_.video = video;
    probed_ = video;
    return write_state();
  }

  // The panorama's SfM size takes precedence over a plan, the same order as in max_image_size(),
  // so extraction and feature limits follow the same source. With neither, the request carries no
  // target.
  std::optional<engines::TargetSize> target_size() const {
    if (state_.panorama)
      return engines::TargetSize{state_.panorama->sfm_width, state_.panorama->sfm_height};
    if (state_.resolution_plan)
      return engines::TargetSize{state_.resolution_plan->working_width,
                                 state_.resolution_plan->working_height};
    return std::nullopt;
  }

  // Reuses the saved frames if the checkpoint still yields them; otherwise clears the work
  // folders, prepares the frames anew and drops the results that depended on them. Later steps
  // rely on prepared_ being filled on both routes.
  Status frames() {
    TZ_TRY(saved, prepared_frames_from_checkpoint(paths_, state_));
    if (saved) {
      prepared_ = std::move(*saved);
      run_.stage(PipelineStage::ExtractingFrames,
                 fmt::format("已复用 {} 帧检查点", prepared_.frame_count), 1.0);
      return {};
    }
    focal_.reset();
    // The COLMAP and Brush folders are emptied along with the frames, because what they hold was
    // computed from the old set and must not be picked up with the new one.
    for (const auto& dir :
         {paths_.frames, paths_.colmap_frames, paths_.masks, paths_.colmap, paths_.brush})
      TZ_CHECK(reset_directory(dir));
    TZ_TRY(prepared, prepare());
    prepared_ = std::move(prepared);

    state_.input_type = prepared_.from_images ? project::ProjectInputType::Images
                                              : project::ProjectInputType::Video;
    state_.video = prepared_.video;
    state_.image_sequence = prepared_.image_sequence;
    // A photo set's plan has to wait until here, since its width and height are known only from
    // the prepared images.
    if (prepared_.from_images && planned_resolution_path() && !state_.panorama &&
        !state_.resolution_plan)
      state_.resolution_plan = run_.resolution_plan(metadata_.quality, gpu_memory(acceleration_),
                                                    prepared_.width, prepared_.height, true);
    state_.frames = frame_state_for(prepared_);
    forget_results_of_old_frames();
    return write_state();
  }

  // The frames and every COLMAP result are made anew; so is the bridge decision, and a training
  // prepared on the old frames can no longer be continued.
  void forget_results_of_old_frames() {
    // The flags must fall together, because each step tests only its own. features() empties
    // work/colmap when its flag is false but leaves matching_complete as it is; if that stayed
    // true, matching() would be skipped on a database without matches.
    state_.features_complete = false;
    state_.matching_complete = false;
    state_.reconstruction_complete = false;
    state_.brush_complete = false;
    state_.brush_training.resolved.reset();
    state_.brush_training.legacy_dataset_identity.reset();
    state_.bridge_backfill = media::BridgeBackfillCheckpoint{};
    state_.validated_output.reset();
    state_.stage = PipelineStage::ExtractingFrames;
  }

  // The plan is saved before its frames are extracted, as the frame record's own rules ask of a
  // run that plans frames: the record has no extracted count yet, so a run stopped during the
  // extraction prepares its frames afresh on resume.
  Status save_planned_frames(const media::VideoInfo& video, const media::FramePlan& plan) {
    state_.input_type = project::ProjectInputType::Video;
    state_.video = video;
    state_.frames = project::FrameState::from_plan(plan);
    forget_results_of_old_frames();
    return write_state();
  }

  // Picks one of three routes: panorama photos, ordinary photos, or a video, which may itself be a
  // panorama. All fill the same frame, COLMAP image and mask folders, so the steps after this need
  // not know the route.
  Result<PreparedFrames> prepare() {
    if (photo_set() && state_.panorama)
      return prepare_panorama_images(run_, *state_.panorama, video_path_, paths_.frames,
                                     paths_.colmap_frames, paths_.masks);
    if (photo_set()) {
      ImageSetRequest request;
      request.input = video_path_;
      request.frames = paths_.frames;
      request.colmap_frames = paths_.colmap_frames;
      request.masks = paths_.masks;
      request.has_image_sequence = state_.image_sequence.has_value();
      request.preparation_version = state_.ordinary_image_preparation_version;
      return prepare_images(run_, request);
    }
    VideoFrameRequest request;
    // This pass's own probe wins over the saved one. Both can be empty, for instance for a new
    // video fixed as perspective that has no resolution plan.
    request.known_video = probed_ ? probed_ : state_.video;
    request.video = video_path_;
    if (source_) request.opened_as = source_->identity();
    request.frames = paths_.frames;
    request.colmap_frames = paths_.colmap_frames;
    request.masks = paths_.masks;
    request.logs = paths_.logs;
    request.target = target_size();
    request.planner_enabled = state_.planner_enabled;
    request.quality = metadata_.quality;
    // Borrowed from state_. The callback below rewrites parts of state_ while the frame step is
    // still running, but not the policy, so the pointer stays valid throughout.
    request.policy = state_.generation_policy ? &*state_.generation_policy : nullptr;
    request.panorama = state_.panorama.has_value();
    request.planned = [this](const media::VideoInfo& video, const media::FramePlan& plan) {
      return save_planned_frames(video, plan);
    };
    return prepare_frames(run_, request);
  }

  // The progress of a COLMAP step over the prepared frames.
  process::UpdateCallback colmap_observer(PipelineStage stage, ObserverCode code) const {
    // Usable only after frames(), which sets the frame count that the progress is measured
    // against.
    return run_.observer(stage, PipelineEngine::Colmap, code, prepared_.frame_count);
  }

  stdfs::path database() const { return paths_.colmap / "database.db"; }
  stdfs::path sparse() const { return paths_.colmap / "sparse"; }
  stdfs::path colmap_log() const { return paths_.logs / "colmap.log"; }
  // COLMAP runs in work/colmap and reads the images and masks beside it.
  static stdfs::path image_folder() { return "../colmap_frames"; }

  // The longest image side for feature extraction, taken from the panorama, then the plan, then
  // the preset. Only a High quality panorama under a generation policy is capped: an SfM width of
  // 5760 becomes 4096 and 3840 stays 3840, while without the policy 5760 is kept.
  uint32_t max_image_size() const {
    if (state_.panorama) {
      const bool capped =
          metadata_.quality == presets::Quality::High && state_.generation_policy.has_value();
      return capped ? std::min<uint32_t>(state_.panorama->sfm_width, 4096)
                    : state_.panorama->sfm_width;
    }
    if (state_.resolution_plan) return state_.resolution_plan->sfm_max_image_size;
    return state_.planner_enabled ? preset_.automatic_sfm_max_image_size
                                  : preset_.sfm_max_image_size;
  }

  // work/colmap/panorama-camera.json: the compact checkpoint the reconstruction was made for.
  Status write_panorama_camera() const {
    if (!state_.panorama) return {};
    std::error_code ec;
    stdfs::create_directories(paths_.colmap, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    return fs::write_file_atomic(paths_.colmap / "panorama-camera.json",
                                 state_.panorama->to_bytes());
  }

  Status features() {
    TZ_CHECK(write_panorama_camera());
    if (state_.resolution_plan) {
      const auto& plan = *state_.resolution_plan;
      // For the log only: a video shows its upright source size, while a photo set has no probe
      // and shows its prepared size.
      const auto [sw, sh] = prepared_.video ? oriented_size(*prepared_.video)
                                            : std::pair{prepared_.width, prepared_.height};
      run_.log(PipelineStage::ExtractingFeatures,
               fmt::format("[ResolutionPlan] version={} source={}x{} working={}x{} sfmMax={} "
                           "brushMax={} profile={}",
                           plan.policy_version, sw, sh, plan.working_width, plan.working_height,
                           plan.sfm_max_image_size, plan.brush_initial_max_resolution,
                           presets::display_text(plan.brush_initial_profile)));
    }
    if (state_.features_complete) {
      run_.stage(PipelineStage::ExtractingFeatures, "已复用特征提取检查点", 1.0);
      return {};
    }
    // The flag is false here, so a database left behind may come from an extraction that stopped
    // midway; the whole folder is emptied rather than added to.
    TZ_CHECK(reset_directory(paths_.colmap));
    // Written a second time because the reset above has just deleted the copy made at the start of
    // this step. That first write serves the route that reuses the features and returns before the
    // reset.
    TZ_CHECK(write_panorama_camera());
    run_.stage(PipelineStage::ExtractingFeatures,
               fmt::format("COLMAP 正在使用 {} 提取特征", accelerator_), 0.0);
    const uint32_t max_features =
        state_.planner_enabled ? preset_.automatic_sfm_max_features : preset_.sfm_max_features;
    std::optional<stdfs::path> masks;
    if (prepared_.has_masks) masks = stdfs::path("../masks");
    // With automatic optimisation off as on, the extraction is COLMAP's driver's one entry for a
    // frame set (its GPU options, command line and run); the two settings differ only in the
    // limits handed to it.
    TZ_CHECK(engines::extract_features_quality_v2(
        colmap_log(), run_.engines.colmap, database(), image_folder(), masks, std::nullopt,
        focal_ ? std::optional<std::string>(focal_->camera_params()) : std::nullopt,
        engines::FeatureGpu{acceleration_.on_gpu(), acceleration_.gpu_index()}, max_image_size(),
        max_features, *run_.processes,
        colmap_observer(PipelineStage::ExtractingFeatures, ObserverCode::FeatureExtraction)));
    // Asked before the flag is set, so that a step cancelled while COLMAP was running is not
    // recorded as complete and is done again on resume. Matching and mapping keep the same order.
    TZ_CHECK(run_.check_cancelled());
    state_.stage = PipelineStage::ExtractingFeatures;
    state_.features_complete = true;
    TZ_CHECK(write_state());
    run_.stage(PipelineStage::ExtractingFeatures, fmt::format("{} 特征提取完成", accelerator_),
               1.0);
    return {};
  }

  Status matching() {
    // Exhaustive matching needs both the strategy and frames that came from images: a video set to
    // Exhaustive is still matched sequentially.
    const bool exhaustive =
        state_.image_matching_strategy == project::ImageMatchingStrategy::Exhaustive &&
        prepared_.from_images;
    // Loop detection is an option of sequential matching only, so it is off whenever the
    // exhaustive route is taken.
    const bool loop =
        !exhaustive && presets::loop_detection_enabled(metadata_.quality, state_.planner_enabled);
    if (state_.matching_complete) {
      run_.stage(PipelineStage::Matching,
                 exhaustive ? "已复用穷举匹配检查点" : "已复用顺序匹配检查点", 1.0);
      return {};
    }
    const std::string label =
        exhaustive ? "穷举匹配" : (loop ? "顺序匹配（已开启闭环检测）" : "顺序匹配");
    run_.stage(PipelineStage::Matching, fmt::format("COLMAP 正在进行 {} {}", accelerator_, label),
               0.0);
    engines::MatchingInputs in{colmap_log(),
                               acceleration_.on_gpu(),
                               acceleration_.gpu_index(),
                               run_.engines.colmap,
                               database(),
                               colmap_observer(PipelineStage::Matching, ObserverCode::Matching)};
    // The matches go into the database that holds the features. Nothing is reset before this step,
    // because emptying work/colmap would throw the features away.
    TZ_CHECK(exhaustive ? engines::match_exhaustive(in, *run_.processes)
                        : engines::match_sequential(in, loop, *run_.processes));
    TZ_CHECK(run_.check_cancelled());
    state_.stage = PipelineStage::Matching;
    state_.matching_complete = true;
    TZ_CHECK(write_state());
    run_.stage(PipelineStage::Matching, label + "完成", 1.0);
    return {};
  }

  Status mapping() {
    // Worked out before the reuse check below, because validation() reports the value even when
    // the reconstruction is not run again. Under a generation policy the transparency found in the
    // images decides; otherwise the planner, the presence of masks and the preset must all agree.
    if (state_.generation_policy) {
      TZ_TRY(transparent, actual_transparency(run_, paths_, state_, prepared_.has_masks));
      two_view_tracks_ = transparent;
    } else {
      two_view_tracks_ =
          state_.planner_enabled && prepared_.has_masks && preset_.allow_two_view_tracks;
    }
    if (state_.reconstruction_complete) {
      run_.stage(PipelineStage::Reconstructing, "已复用相机重建检查点", 1.0);
      return {};
    }
    // Only the model folder is emptied; the database beside it holds the features and matches the
    // mapper is about to read.
    TZ_CHECK(reset_directory(sparse()));
    run_.stage(PipelineStage::Reconstructing, "正在增量重建相机轨迹", 0.0);
    engines::MapInputs in;
    in.log_path = colmap_log();
    in.colmap = run_.engines.colmap;
    in.database = database();
    in.image_folder = paths_.colmap_frames;
    in.output_folder = sparse();
    in.on_update = colmap_observer(PipelineStage::Reconstructing,
                                   mapper_observer_code(state_.panorama.has_value()));
    in.tri_ignore_two_view_tracks = two_view_tracks_;
    if (acceleration_.on_gpu()) in.gpu_index = acceleration_.gpu_index();
    in.optimization_enabled = state_.planner_enabled;
    TZ_CHECK(engines::map(in, *run_.processes));
    TZ_CHECK(run_.check_cancelled());
    state_.stage = PipelineStage::Reconstructing;
    state_.reconstruction_complete = true;
    TZ_CHECK(write_state());
    run_.stage(PipelineStage::Reconstructing, "增量重建完成", 1.0);
    return {};
  }

  Result<SparseModel> validation() {
    run_.stage(PipelineStage::ValidatingReconstruction, "正在核验注册率和三维点", 0.0);
    // Prefers the recorded initial count, so that frames the bridge added later do not count
    // against the first model: with 200 initial frames and 220 prepared now, the input is 200. A
    // missing or zero record falls back to the prepared count.
    const uint64_t input = state_.frames && state_.frames->initial_extracted_frames > 0
                               ? state_.frames->initial_extracted_frames
                               : prepared_.frame_count;
    TZ_TRY(initial, best_sparse_model_with_input_count(sparse(), input));
    const auto& first = initial.report;
    if (run_.metrics.reconstruction)
      run_.metrics.reconstruction(first.input_images, first.registered_images, first.points3d,
                                  acceleration_, two_view_tracks_, false);
    // Holds pointers to this pass's own objects, so it must not be used beyond the backfill call
    // below.
    BridgeBackfillInputs bridge{
        &manager_,
        &paths_,
        &metadata_,
        {database(), image_folder(),
         prepared_.has_masks ? std::optional<stdfs::path>("../masks") : std::nullopt, colmap_log(),
         acceleration_.on_gpu(), acceleration_.gpu_index()}};
    // A copy and not the reference above: initial is handed to the backfill, and the bridge
    // metrics need the counts as they stood before it.
    const sfm::ReconstructionReport initial_report = initial.report;
    TZ_TRY(bridged, maybe_run_bridge_backfill(run_, bridge, state_, prepared_, initial));
    if (run_.metrics.bridge)
      run_.metrics.bridge(bridge_metrics(state_.bridge_backfill, initial_report, bridged.report));
    // Runs after the bridge, so the alignment starts from the model the road would otherwise go on
    // with.
    TZ_TRY(model, gps_alignment(std::move(bridged)));
    const auto& r = model.report;
    // A low ratio does not stop the pass; the warning travels on to the publish or the training
    // handoff. The ratios are fractions, so 0.873 is shown as 87.3%.
    if (r.below_good_ratio)
      warning_ = fmt::format("注册率 {:.1f}%：低于 {:.1f}%，将继续训练，但结果质量可能受影响",
                             r.registered_ratio * 100.0, sfm::good_registered_ratio() * 100.0);
    run_.stage(
        PipelineStage::ValidatingReconstruction,
        fmt::format("注册 {}/{} 张 · 三维点 {}", r.registered_images, r.input_images, r.points3d),
        1.0);
    return model;
  }

  // The GPS step of a photo set that asked for GPS assistance: the photos' fixes are read (every
  // path authorised again) and the stage answers with a georeferenced model or keeps this one.
  Result<SparseModel> gps_alignment(SparseModel model) {
    if (!photo_set() || !state_.gps) return model;
    TZ_CHECK(authorize_external_images(run_, metadata_.source_path));
    TZ_TRY(inputs, generation_inputs(run_, metadata_, state_));
    std::vector<std::pair<std::string, stdfs::path>> pairs;
    pairs.reserve(inputs.size());
    // The names and paths are moved out, so inputs must not be read after this loop.
    for (auto& image : inputs) pairs.emplace_back(std::move(image.name), std::move(image.path));
    const CancellationToken cancel = run_.cancel.child();
    TZ_TRY(records, run_blocking("{}", [&] { return sfm::gps::collect(pairs, cancel); }));
    GpsStageInput input;
    input.records = std::move(records);
    input.model = model.folder;
    TZ_TRY(aligned, apply_gps(run_, manager_, paths_, state_, std::move(input)));
    if (!aligned) return model;
    // The georeferenced model is measured afresh, so the counts and the warning in validation()
    // describe the model that is returned and not the one it replaces.
    TZ_TRY(report, sfm::ReconstructionValidator::validate(paths_.frames, *aligned));
    return SparseModel{*aligned, report};
  }

  // Ends the pass in one of two ways: a training already complete is checked and published here,
  // and anything else goes to the handoff, whose answer becomes the result of the pass.
  Result<PipelineResult> finish(const SparseModel& model) {
    if (state_.brush_complete) {
      if (run_.metrics.brush) run_.metrics.brush(state_);
      run_.stage(PipelineStage::TrainingSplats, "已复用 Brush 训练检查点", 1.0);
      // The flag alone is not enough: the trained file must still be on disk, and it is inspected
      // below before it is published.
      const auto candidate = brush_candidate(paths_.brush);
      if (!candidate) return fail_message("Brush 检查点文件缺失，无法继续发布");
      run_.stage(PipelineStage::Exporting, "正在校验并发布 final.ply", 0.0);
      TZ_TRY(ply, splat::inspect_gaussian_ply(*candidate));
      const auto validated = validated_output(*candidate, ply, model.report);
      return publish_work_order(run_, manager_, paths_, metadata_, state_, *candidate, validated,
                                "normal-training", warning_);
    }
    HandoffRequest request;
    request.manager = &manager_;
    request.paths = &paths_;
    request.metadata = &metadata_;
    request.model = model;
    request.acceleration = acceleration_;
    request.state = state_;
    request.warning = warning_;
    // The longer side whatever the orientation: 1080x1920 and 1920x1080 both give 1920.
    request.source_long_edge = std::max(prepared_.width, prepared_.height);
    // Calling an empty std::function throws std::bad_function_call, so a missing handoff is turned
    // into an ordinary error first. A handoff that returns no result ends with the same message.
    if (!handoff_) return fail_message(std::string(kUnrestorable));
    TZ_TRY(handed, handoff_(run_, std::move(request)));
    if (!handed) return fail_message(std::string(kUnrestorable));
    return std::move(*handed);
  }

  const RoadRun& run_;
  const project::ProjectManager& manager_;
  const project::ProjectPaths& paths_;
  project::ProjectMetadata& metadata_;
  project::PipelineStateFile state_;
  const engines::ColmapAccelerationStatus& acceleration_;
  const TrainingHandoff& handoff_;
  std::string accelerator_;
  presets::QualityPreset preset_;
  stdfs::path video_path_;
  // Empty for a photo set, which is read through video_path_ instead.
  std::optional<fs::OpenedInput> source_;
  std::optional<media::VideoInfo> probed_;
  PreparedFrames prepared_;
  // When set, its camera parameters are passed to feature extraction; when empty, extraction gets
  // none.
  std::optional<focal::FocalOverride> focal_;
  bool focal_done_ = false;
  bool two_view_tracks_ = false;
  std::optional<std::string> warning_;
};

}  // namespace

// The state is taken by value, so changes made during the pass do not reach the caller's object;
// progress is kept in state.json. The metadata is a mutable reference that is passed on to the
// publishing step or the handoff.
Result<PipelineResult> run_project(const RoadRun& run, const project::ProjectManager& manager,
                                   const project::ProjectPaths& paths,
                                   project::ProjectMetadata& metadata,
                                   project::PipelineStateFile state,
                                   const engines::ColmapAccelerationStatus& acceleration,
                                   const TrainingHandoff& handoff) {
  Road road(run, manager, paths, metadata, std::move(state), acceleration, handoff);
  return road.run();
}

}  // namespace tz::pipeline::video_road
