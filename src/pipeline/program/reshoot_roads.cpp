#include "pipeline/program/reshoot_roads.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "core/files/fs.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/image_sequence.h"
#include "media/panorama/checkpoint.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"
#include "media/video/frame_plan.h"
#include "pipeline/artifacts/identities.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/publication/candidates.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/roads/handoff/handoff.h"
#include "pipeline/roads/reshoot/incremental/colmap_input.h"
#include "pipeline/roads/reshoot/incremental/colmap_steps.h"
#include "pipeline/roads/reshoot/incremental/matching.h"
#include "pipeline/roads/reshoot/incremental/normalization.h"
#include "pipeline/roads/reshoot/v2/executor.h"
#include "pipeline/roads/reshoot/v2/migration.h"
#include "pipeline/roads/reshoot/v2/wiring.h"
#include "pipeline/roads/video/checkpoints.h"
#include "pipeline/roads/video/frames.h"
#include "pipeline/roads/video/gps/reshoot_records.h"
#include "pipeline/roads/video/gps/stage.h"
#include "pipeline/roads/video/saved_training.h"
#include "pipeline/roads/video/training.h"
#include "pipeline/run/feature_progress/feature_progress.h"
#include "pipeline/run/metrics/run_metrics.h"
#include "pipeline/run/road_run.h"
#include "presets/await_blocking.h"
#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"
#include "sfm/gps/gps.h"
#include "sfm/model/validator.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStage;
using project::PipelineStateFile;
using project::ProjectManager;
using project::ProjectMetadata;
using project::ProjectPaths;
using reshoot_runner::ExecutorSteps;
using reshoot_source::SourceAssets;

namespace {

constexpr std::string_view kContinuedTraining = "continued-training";

// The image-name lists of the recipe as the executor last saved them.
Result<project::ReshootRecipe> saved_recipe(const ProjectPaths& paths) {
  TZ_TRY(state, ProjectManager::read_state(paths.state_json));
  if (!state.reshoot || !state.reshoot->recipe) return fail_message("Missing reshoot recipe");
  return std::move(*state.reshoot->recipe);
}

// The project's frozen source snapshot made sure of on the records a step is about to write.
std::function<Status(ProjectMetadata&, PipelineStateFile&)> snapshot_ensurer(
    PipelineRunner& runner, const ProjectPaths& paths) {
  return [&runner, paths](ProjectMetadata& m, PipelineStateFile& s) -> Status {
    TZ_TRY(frozen, reshoot_source::ensure_reshoot_snapshot_v3(paths, m, s,
                                                              reshoot_snapshot_services(runner)));
    (void)frozen;
    return {};
  };
}

// The shared executor's hand-off for a re-shoot of this project: its frozen source snapshot is
// bound and proven there, and the executor trains and publishes (or continues a saved training).
// A working set the hand-off declines (with or without a generation policy) is refused by the
// caller with the text of `unrestorable`, and nothing is changed.
video_road::TrainingHandoff reshoot_training_handoff(PipelineRunner& runner,
                                                     const ProjectPaths& paths) {
  HandoffServices services;
  services.ensure_snapshot = snapshot_ensurer(runner, paths);
  return training_handoff(runner, std::move(services));
}

// The steps of one version-2 run, over the run's record and the new project.
class V2Steps {
 public:
  V2Steps(PipelineRunner& runner, const ProjectManager& manager, const ProjectPaths& paths,
          ProjectMetadata& metadata, const project::ReshootProvenance& provenance,
          const SourceAssets& assets, const EngineVerification& verification)
      : runner_(runner),
        run_(road_run_of(runner)),
        manager_(manager),
        paths_(paths),
        metadata_(metadata),
        provenance_(provenance),
        assets_(assets),
        acceleration_(verification.acceleration),
        handoff_(reshoot_training_handoff(runner, paths)) {}

  ExecutorSteps steps() {
    ExecutorSteps s;
    s.source_identity = [this] { return reshoot_source::source_identity(assets_); };
    s.source_panorama_records = [this] {
      return reshoot_incremental::source_panorama_records(assets_);
    };
    s.input_identity = [](const stdfs::path& input) { return reshoot_input_identity(input); };
    s.prepare_capture = [this](const stdfs::path& staging, bool panorama, PipelineStateFile& st) {
      return prepare_capture(staging, panorama, st);
    };
    s.take_photos = [this] { return take_photos(); };
    s.prepare_photos = [this](const stdfs::path& staging, const PipelineStateFile& st,
                              const std::function<void(uint64_t)>& progress) {
      return prepare_photos(staging, st, progress);
    };
    s.ensure_masks = [this](const std::vector<std::string>&,
                            const std::function<void(uint64_t)>& progress) {
      return ensure_masks(progress);
    };
    s.actual_transparency = [this](PipelineStateFile& st, bool masks_written) {
      return video_road::actual_transparency(run_, paths_, st, masks_written);
    };
    s.begin_feature_groups = [this](const std::vector<std::vector<std::string>>& groups) {
      begin_feature_groups(groups);
    };
    s.extract_group = [this](const stdfs::path& list, std::optional<uint32_t> camera, size_t group,
                             bool masks) { return extract_group(list, camera, group, masks); };
    s.complete_feature_groups = [this] {
      if (features_)
        runner_.complete_feature_progress(PipelineStage::ExtractingFeatures, *features_);
    };
    s.match = [this](bool full) { return match(full); };
    s.map = [this](const stdfs::path& output) { return map(output); };
    s.georeference = [this](const stdfs::path& model, PipelineStateFile& st) {
      return georeference(model, st);
    };
    s.publish_trained = [this](PipelineStateFile& st, const stdfs::path& model) {
      return publish_trained(st, model);
    };
    s.train_and_publish = [this](PipelineStateFile st, const stdfs::path& model) {
      return train_and_publish(std::move(st), model);
    };
    s.record_frames = [this](const PipelineStateFile& st, uint64_t new_frames) {
      record_frame_metrics(runner_, st, new_frames, nullptr);
    };
    s.validate_reconstruction = [this](const stdfs::path& model) {
      return validate_reconstruction(model);
    };
    return s;
  }

 private:
  stdfs::path colmap_log() const { return paths_.logs / "colmap.log"; }
  uint32_t source_long_edge() const {
    return static_cast<uint32_t>(std::max(provenance_.width, provenance_.height));
  }

  Result<reshoot_runner::PreparedCapture> prepare_capture(const stdfs::path& staging, bool panorama,
                                                          const PipelineStateFile& state) {
    TZ_TRY(capture, run_.authorize_external_path(provenance_.reshoot_source_path));
    const stdfs::path frames = staging / "frames", colmap = staging / "colmap",
                      masks = staging / "masks";
    if (panorama) return prepare_panorama_capture(capture, frames, colmap, masks, state);
    std::error_code ec;
    if (stdfs::is_directory(capture, ec)) {
      TZ_CHECK(take_photos());
      TZ_CHECK(prepare_photos(staging, state, [](uint64_t) {}));
      return reshoot_runner::PreparedCapture{};
    }
    // A video is extracted at the source camera's size, so its frames fit the source camera; the
    // frame step opens it once and its engines read that open file.
    return extract_capture_video(capture, frames, colmap, masks,
                                 engines::TargetSize{static_cast<uint32_t>(provenance_.width),
                                                     static_cast<uint32_t>(provenance_.height)},
                                 std::nullopt, state, std::nullopt);
  }

  // The capture folder's photos taken into the project, kept for their preparation one by one.
  Result<uint64_t> take_photos() {
    TZ_TRY(capture, run_.authorize_external_path(provenance_.reshoot_source_path));
    std::error_code ec;
    if (!stdfs::is_directory(capture, ec)) return fail_message("补拍素材不是图片文件夹");
    TZ_TRY(images, video_road::authorize_external_images(run_, capture));
    TZ_TRY(taken, take_capture_photos(images));
    photos_ = std::move(images);
    taken_ = std::move(taken);
    return static_cast<uint64_t>(taken_.size());
  }

  // The taken photos, in one blocking job, each as "frame_" + its 10-digit index + its
  // extension; the job stops at the first photo that fails, and before a photo once cancelled.
  Status prepare_photos(const stdfs::path& staging, const PipelineStateFile& state,
                        const std::function<void(uint64_t done)>& progress) {
    if (taken_.size() != photos_.size()) return fail_message("补拍图片不在已读取的素材中");
    return run_blocking("准备补拍图片失败：{}", [&]() -> Status {
      for (size_t i = 0; i < taken_.size(); ++i) {
        TZ_CHECK(run_.check_cancelled());
        const std::string staged =
            fmt::format("frame_{:010}{}", i, photos_[i].extension().string());
        TZ_CHECK(reshoot_incremental::normalize_image_with_preparation(
            taken_[i].copy, staging / "frames", staging / "colmap", staging / "masks", staged,
            run_.cancel, state.ordinary_image_preparation_version));
        progress(i + 1);
      }
      return {};
    });
  }

  // Each photo of the capture is opened once and taken into the project; only those copies are
  // read after (the preparation and the GPS stage), and nothing of a photo that could not be
  // taken stays.
  Result<std::vector<media::TakenInput>> take_capture_photos(
      const std::vector<stdfs::path>& photos) {
    const stdfs::path kept = video_road::reshoot_inputs_folder(paths_);
    std::error_code ec;
    stdfs::remove_all(kept, ec);
    if (ec) return fs::fail_at(kept, ec.value());
    TZ_CHECK(fs::make_dirs(kept));
    const fs::InputOpen open = run_.external_opener();
    auto taken = run_blocking("准备补拍图片失败：{}",
                              [&] { return media::take_inputs(open, photos, kept, &run_.cancel); });
    if (!taken) stdfs::remove_all(kept, ec);
    return taken;
  }

  // The capture video's frames at `target` into the staging folders (a panorama video when its
  // facts are given: its frames on their real times, the frame-time index beside them).
  Result<reshoot_runner::PreparedCapture> extract_capture_video(
      const stdfs::path& capture, const stdfs::path& frames, const stdfs::path& colmap,
      const stdfs::path& masks, engines::TargetSize target,
      std::optional<media::VideoInfo> panorama_video, const PipelineStateFile& state,
      std::optional<fs::FileIdentity> opened_as) {
    video_road::VideoFrameRequest request;
    request.video = capture;
    request.opened_as = opened_as;
    request.known_video = panorama_video;
    request.frames = frames;
    request.colmap_frames = colmap;
    request.masks = masks;
    request.logs = paths_.logs;
    request.target = target;
    request.planner_enabled = state.planner_enabled;
    request.panorama = panorama_video.has_value();
    request.quality = metadata_.quality;
    request.policy = state.generation_policy ? &*state.generation_policy : nullptr;
    // The extraction makes its own folders and refuses leftovers; the executor left them empty.
    std::error_code ec;
    for (const auto& f : {frames, colmap, masks}) stdfs::remove(f, ec);
    TZ_TRY(prepared, video_road::prepare_frames(run_, request));
    (void)prepared;
    for (const auto& f : {frames, colmap, masks}) stdfs::create_directories(f, ec);
    // A panorama video's records are made by the executor from the frame-time index.
    return reshoot_runner::PreparedCapture{};
  }

  // A panorama capture is prepared at the size its own panorama checkpoint gives for the
  // project's quality: a video's frames on their real times (the frame-time index lands in the
  // staging folder), a folder's photos as the checkpoint maps them, each mapping a record of
  // this batch.
  Result<reshoot_runner::PreparedCapture> prepare_panorama_capture(const stdfs::path& capture,
                                                                   const stdfs::path& frames,
                                                                   const stdfs::path& colmap,
                                                                   const stdfs::path& masks,
                                                                   const PipelineStateFile& state) {
    const bool policy = state.generation_policy.has_value();
    const CancellationToken cancel = run_.cancel.child();
    std::error_code ec;
    if (stdfs::is_directory(capture, ec)) {
      if (!state.reshoot || !state.reshoot->recipe)
        return fail_message("Unsupported reshoot recipe");
      run_.stage(PipelineStage::ExtractingFrames, "正在准备补拍画面", 0.0);
      ApplicationActivity activity = runner_.observed_activity("正在准备补拍画面");
      TZ_TRY(checkpoint, run_blocking("{}", [&] {
               return media::checkpoint_for_policy(capture, metadata_.quality, cancel, policy);
             }));
      TZ_TRY(
          prepared,
          video_road::prepare_panorama_images(
              run_, checkpoint, capture, frames, colmap, masks, PanoramaPreparationCaller::Reshoot,
              [&activity](uint64_t done, uint64_t total) { activity.update(done, total); }));
      (void)prepared;
      activity.finish();
      reshoot_runner::PreparedCapture out;
      if (checkpoint.image_sources)
        out.panorama_records = reshoot_incremental::panorama_records_of_images(
            *checkpoint.image_sources, state.reshoot->recipe->batch_id);
      return out;
    }
    // The capture video is opened once, never through a link: FFprobe and the fingerprint read
    // that open file, and the frame step refuses any other file under the name.
    TZ_TRY(opened, run_.open_external_input(capture));
    TZ_TRY(video, engines::probe_video(*run_.processes, run_.engines.ffprobe,
                                       opened.descriptor_path(), paths_.logs / "ffprobe.log"));
    TZ_TRY(checkpoint, run_blocking("{}", [&] {
             return media::new_for_policy(opened.descriptor_path(), metadata_.quality, video,
                                          cancel, policy);
           }));
    return extract_capture_video(capture, frames, colmap, masks,
                                 engines::TargetSize{checkpoint.sfm_width, checkpoint.sfm_height},
                                 video, state, opened.identity());
  }

  // The GPS stage over the accepted model, the source's cameras held constant, with the kept
  // source images' fixes from the source's validated manifest. A re-shoot whose
  // state asked for no GPS assistance keeps the model as it is, in the source's frame.
  Result<stdfs::path> georeference(const stdfs::path& model, PipelineStateFile& state) {
    if (!state.gps) return model;
    TZ_TRY(recipe, saved_recipe(paths_));
    const CancellationToken cancel = run_.cancel.child();
    TZ_TRY(records, run_blocking("{}", [&] {
             return video_road::reshoot_records(metadata_, paths_, recipe.source_names,
                                                recipe.new_names, cancel);
           }));
    video_road::GpsStageInput input;
    input.records = std::move(records.records);
    input.origin = std::move(records.origin);
    input.model = model;
    input.frozen = video_road::FrozenGpsSource{paths_.colmap / "base-model",
                                               paths_.colmap / "fixed-cameras.txt"};
    TZ_TRY(aligned, video_road::apply_gps(run_, manager_, paths_, state, std::move(input)));
    return aligned ? *aligned : model;
  }

  // Every image gets a mask of its size (a missing one is made fully opaque), so the extraction
  // never reads an image without its mask beside masked ones.
  Status ensure_masks(const std::function<void(uint64_t)>& progress) {
    return run_blocking("无法检查补拍蒙版：{}", [&] {
      return reshoot_incremental::ensure_masks(
          paths_.colmap_frames, paths_.masks, run_.cancel,
          [&progress](uint64_t done, uint64_t) { progress(done); });
    });
  }

  reshoot_incremental::ReshootColmapRun colmap_run() const {
    return {&run_, &paths_, acceleration_};
  }

  // The groups' progress names: "legacy-reshoot:" with the batch and the group's index.
  std::string group_name(size_t group) const {
    const std::string batch = metadata_.reshoot ? metadata_.reshoot->source_project_id : "";
    return fmt::format("legacy-reshoot:{}:{}", batch, group);
  }

  void begin_feature_groups(const std::vector<std::vector<std::string>>& groups) {
    std::vector<std::pair<std::string, uint64_t>> sized;
    for (size_t i = 0; i < groups.size(); ++i) sized.emplace_back(group_name(i), groups[i].size());
    features_.emplace(sized);
  }

  Status extract_group(const stdfs::path& list, std::optional<uint32_t> camera, size_t group,
                       bool use_masks) {
    TZ_TRY(state, ProjectManager::read_state(paths_.state_json));
    std::optional<stdfs::path> masks;
    if (use_masks) masks = paths_.masks;
    process::UpdateCallback observer;
    if (features_)
      observer = runner_.feature_process_observer(PipelineStage::ExtractingFeatures, *features_,
                                                  group_name(group));
    TZ_CHECK(reshoot_incremental::extract_reshoot_features(colmap_run(), list, camera, masks,
                                                           metadata_.quality, state.planner_enabled,
                                                           std::move(observer)));
    if (features_)
      runner_.complete_feature_group(PipelineStage::ExtractingFeatures, *features_,
                                     group_name(group));
    return {};
  }

  Status match(bool full) {
    TZ_TRY(recipe, saved_recipe(paths_));
    reshoot_incremental::MatchingRun m;
    m.run = &run_;
    m.working = paths_.colmap;
    m.log = colmap_log();
    m.use_gpu = acceleration_.on_gpu();
    m.gpu_index = acceleration_.gpu_index();
    m.expanded_matching = recipe.expanded_matching;
    if (full)
      return reshoot_incremental::reshoot_full_pairs(m, recipe.source_names, recipe.new_names);
    return reshoot_incremental::reshoot_matching(m, recipe.source_names, recipe.new_names, true);
  }

  Status map(const stdfs::path& output) {
    TZ_TRY(state, ProjectManager::read_state(paths_.state_json));
    return reshoot_incremental::map_into_base_model(colmap_run(), paths_.colmap / "base-model",
                                                    output, paths_.colmap / "mapper-images.txt",
                                                    paths_.colmap / "fixed-cameras.txt", state);
  }

  // The accepted model is read once: its metrics, the publication and the training take the
  // same counts.
  Result<video_road::SparseModel> sparse_model(const stdfs::path& model) {
    if (sparse_ && sparse_->first == model) return sparse_->second;
    TZ_TRY(read, video_road::best_sparse_model(model, paths_.colmap_frames));
    sparse_.emplace(model, read);
    return read;
  }

  Result<std::optional<PipelineResult>> publish_trained(PipelineStateFile& state,
                                                        const stdfs::path& model) {
    const auto candidate = video_road::brush_candidate(trainer_folder(paths_, state));
    if (!candidate) return std::optional<PipelineResult>{};
    // Only a trained model that passes the full check is published; a damaged one is trained
    // again.
    auto checked = reshoot_runner::check_training_candidate(*candidate, run_.cancel.child());
    if (!checked) {
      if (const Error* e = checked.error().error()) return fail(*e);
      spdlog::warn("Saved re-shoot training output is not usable: {}",
                   checked.error().into_error().display());
      return std::optional<PipelineResult>{};
    }
    TZ_TRY(sparse, sparse_model(model));
    run_.stage(PipelineStage::Exporting, "正在校验并发布 final.ply", 0.0);
    TZ_TRY(ply, splat::inspect_gaussian_ply(*candidate));
    const auto output = video_road::validated_output(*candidate, ply, sparse.report);
    TZ_TRY(done, video_road::publish_work_order(run_, manager_, paths_, metadata_, state,
                                                *candidate, output, std::string(kContinuedTraining),
                                                low_registration_warning(state)));
    return std::optional(std::move(done));
  }

  // The accepted model checked against the prepared images, and its counts for the planner
  // telemetry; no bridge runs on this road.
  Status validate_reconstruction(const stdfs::path& model) {
    TZ_TRY(sparse, sparse_model(model));
    if (!runner_.planner_tracker()) return {};
    const sfm::ReconstructionReport& r = sparse.report;
    record_reconstruction_metrics(runner_, {r.input_images, r.registered_images, r.points3d},
                                  acceleration_, false, true);
    return {};
  }

  // Told when only part of the new capture found its way into the source's model.
  static std::optional<std::string> low_registration_warning(const PipelineStateFile& state) {
    if (!state.reshoot || !state.reshoot->recipe) return std::nullopt;
    const uint64_t registered = state.reshoot->registered_reshoot_count;
    const uint64_t total = state.reshoot->recipe->new_names.size();
    if (total == 0 || static_cast<double>(registered) / static_cast<double>(total) >=
                          sfm::good_registered_ratio())
      return std::nullopt;
    return fmt::format("补拍画面成功加入 {}/{}，结果已生成，但部分补拍画面未能找到与原项目的联系。",
                       registered, total);
  }

  // The training of this road is labelled by the recipe's training attempt.
  Result<PipelineResult> train_and_publish(PipelineStateFile state, const stdfs::path& model) {
    TZ_TRY(sparse, sparse_model(model));
    std::string attempt = fmt::format("reshoot-v2-training-{}", training_fallbacks(state));
    TZ_TRY(handed, reshoot_incremental::hand_to_training(
                       run_, handoff_, manager_, paths_, metadata_, std::move(sparse),
                       acceleration_, std::move(state), source_long_edge(), std::move(attempt)));
    return handed;
  }

  PipelineRunner& runner_;
  RoadRun run_;
  const ProjectManager& manager_;
  const ProjectPaths& paths_;
  ProjectMetadata& metadata_;
  project::ReshootProvenance provenance_;
  const SourceAssets& assets_;
  engines::ColmapAccelerationStatus acceleration_;
  video_road::TrainingHandoff handoff_;
  std::optional<FeatureProgressScope> features_;
  std::optional<std::pair<stdfs::path, video_road::SparseModel>> sparse_;
  // The capture folder's photos and the run's copies of them, once taken.
  std::vector<stdfs::path> photos_;
  std::vector<media::TakenInput> taken_;
};

// The executor copies the source from its assets, which the road checked as the run began: the
// frozen snapshot is bound only where the training hand-off binds it, after its own checks, and
// the hand-off then proves these copies against it.
Result<reshoot_runner::FrozenCopySource> source_copy(const SourceAssets& assets, bool panorama) {
  reshoot_runner::FrozenCopySource s;
  std::set<std::string> seen;
  for (const std::string& name : assets.names)
    if (seen.insert(name).second) s.names.push_back(name);
  if (panorama) {
    TZ_TRY(records, reshoot_incremental::source_panorama_records(assets));
    s.panorama_records = std::move(records);
  }
  s.frames = assets.frames_dir;
  s.colmap_frames = assets.colmap_frames_dir;
  s.masks = assets.masks_dir;
  s.database = assets.database;
  s.model = assets.model_dir;
  return s;
}

Result<PipelineResult> execute_v2(PipelineRunner& runner, const ProjectManager& manager,
                                  const ProjectPaths& paths, ProjectMetadata& metadata,
                                  PipelineStateFile state,
                                  const project::ReshootProvenance& provenance,
                                  const SourceAssets& assets,
                                  const EngineVerification& verification) {
  const bool panorama =
      state.reshoot && state.reshoot->recipe &&
      state.reshoot->recipe->options.projection == media::VideoProjection::Equirectangular;
  TZ_TRY(source, source_copy(assets, panorama));

  reshoot_runner::ExecutorRun run = reshoot_runner::executor_run(
      runner, manager, paths, metadata.input_type == project::ProjectInputType::Images);
  if (const auto& plan = verification.hardware_plan) run.gpu_memory_mb = plan->brushTotalMemoryMb;
  V2Steps steps(runner, manager, paths, metadata, provenance, assets, verification);
  return reshoot_runner::execute_reshoot_v2(run, std::move(state), metadata, source, steps.steps());
}

}  // namespace

reshoot_incremental::IncrementalReshootServices reshoot_road_services() {
  reshoot_incremental::IncrementalReshootServices s;
  s.authorize_reshoot_source = [](PipelineRunner& runner, const project::Uuid& id) {
    return reshoot_source::authorize_reshoot_source(id, reshoot_inspection_services(runner));
  };
  s.source_assets = [](PipelineRunner& runner, const project::Uuid& id) {
    return reshoot_source::source_assets(id, reshoot_asset_services(runner.child_token()));
  };
  s.execute_reshoot_v2 = execute_v2;
  s.training_handoff = reshoot_training_handoff;
  s.legacy.reusable_reconstruction =
      reshoot_asset_services(CancellationToken{}).reusable_reconstruction;
  // A source imported with an outside COLMAP reconstruction is checked again where it lies.
  s.legacy.revalidate_imported_colmap = [](const stdfs::path&,
                                           const ProjectMetadata& metadata) -> Status {
    if (!metadata.imported || !metadata.imported->colmap)
      return fail_message("外部项目没有可复用的 COLMAP 数据");
    return revalidate_imported_source(*metadata.imported->colmap);
  };
  return s;
}

std::function<Result<bool>(PipelineRunner&, const ProjectManager&, const ProjectPaths&,
                           ProjectMetadata&, PipelineStateFile&)>
reshoot_migration_step(bool shared_road_ready) {
  return [shared_road_ready](PipelineRunner& runner, const ProjectManager& manager,
                             const ProjectPaths& paths, ProjectMetadata& metadata,
                             PipelineStateFile& state) -> Result<bool> {
    if (!shared_road_ready) return false;
    auto services =
        reshoot_runner::migration_services(runner, manager, paths, snapshot_ensurer(runner, paths));
    return reshoot_runner::try_migrate_pending_reshoot_v2(paths, metadata, state, services);
  };
}

}  // namespace tz::pipeline
