/*
 * Runs a re-shoot project from its saved state to a published result. The entry function picks one
 * of three ways: the legacy road for a state without a recipe, a direct hand-over to training when
 * only that is left, or the version-2 service after the source has been checked again. The legacy
 * road copies the finished source project, adds the new frames under the "reshoot_" prefix,
 * extracts and matches their features, registers them into the copied model and then publishes or
 * trains. Flags in the saved state mark finished steps, so a later run can skip them; redoing an
 * early step clears the flags of those that build on it.
 */
#include "pipeline/roads/reshoot/incremental/road.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "core/files/staging.h"
#include "core/text/time.h"
#include "engines/colmap/matching/matching.h"
#include "engines/ffmpeg/probe.h"
#include "media/images/image_sequence.h"
#include "media/video/probe.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/roads/reshoot/incremental/colmap_input.h"
#include "pipeline/roads/reshoot/incremental/colmap_steps.h"
#include "pipeline/roads/reshoot/incremental/image_sets.h"
#include "pipeline/roads/reshoot/incremental/matching.h"
#include "pipeline/roads/video/checkpoints.h"
#include "pipeline/roads/video/frames.h"
#include "pipeline/run/blocking/steps.h"
#include "presets/quality/quality_preset.h"
#include "project/store/catalog.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::reshoot_incremental {

using project::PipelineStage;
using project::PipelineStateFile;
using project::ProjectManager;
using project::ProjectMetadata;
using project::ProjectPaths;

namespace {

// An unset code is turned into EIO, so the caller still gets a real error number.
std::unexpected<Error> fail_ec(const std::error_code& ec) {
  return fail_errno(ec.value() ? ec.value() : EIO);
}

// Replaces `to` with a copy of `from` that is on disk, entry included, when this returns.
Status copy_file_over(const stdfs::path& from, const stdfs::path& to,
                      const CancellationToken& cancel) {
  std::error_code ec;
  // Unlinking first replaces a link found at `to` and leaves the link's target alone. A missing
  // `to` is no error.
  stdfs::remove(to, ec);
  if (ec) return fail_ec(ec);
  TZ_CHECK(reshoot_runner::copy_reshoot_file(from, to, cancel));
  return fs::fsync_dir(to.parent_path());
}

// The source project the legacy road reads: its folder and records, the model it reuses, the
// folder COLMAP was fed, its database and its single camera.
struct LegacySource {
  // Filled piece by piece in source_checks and only read afterwards. The later steps copy out of
  // these paths; the files they change are this project's copies.
  stdfs::path folder;
  ProjectMetadata metadata;
  PipelineStateFile state;
  stdfs::path model;
  stdfs::path image_root;
  stdfs::path database;
  sfm::ColmapCamera camera;
};

// The staging folders in which new frames are prepared before they join the project.
struct Staging {
  // An image has the same file name in `frames` and `colmap_frames`, and its mask, if there is
  // one, is that full name plus ".png". merge relies on this to find the three files of an image.
  stdfs::path frames, colmap_frames, masks;
};

// One run of the legacy road, used for a single call of run(). Apart from `state_`, which is moved
// in and belongs to the object, the constructor's arguments are held by reference and must outlive
// it. Changes to `metadata_` therefore reach the caller, while changes to `state_` reach only the
// state file and the publication or training call at the end.
class LegacyRoad {
 public:
  LegacyRoad(const RoadRun& run, const ProjectManager& manager, const ProjectPaths& paths,
             ProjectMetadata& metadata, PipelineStateFile state,
             const engines::ColmapAccelerationStatus& acceleration,
             const LegacyReshootServices& services)
      : run_(run),
        manager_(manager),
        paths_(paths),
        metadata_(metadata),
        state_(std::move(state)),
        acceleration_(acceleration),
        services_(services),
        accelerator_(acceleration.on_gpu() ? "GPU" : "CPU") {}

  // The order is fixed, as each step uses what the one before left: source_checks fills `source_`,
  // source_snapshot makes sure that `state_.reshoot` exists, which later steps dereference without
  // a test, and features fills `new_names_` for the mapper. Steps that are already done return
  // early by themselves, so a resumed run still passes through all of them.
  Result<PipelineResult> run() {
    TZ_CHECK(source_checks());
    TZ_CHECK(run_.check_cancelled());
    TZ_CHECK(source_snapshot());
    TZ_CHECK(run_.check_cancelled());
    TZ_CHECK(new_frames());
    TZ_CHECK(run_.check_cancelled());
    TZ_CHECK(features());
    TZ_CHECK(run_.check_cancelled());
    TZ_CHECK(matching());
    TZ_CHECK(run_.check_cancelled());
    TZ_TRY(model, registration());
    TZ_CHECK(run_.check_cancelled());
    return training(model);
  }

 private:
  // Creates the re-shoot state on first use. Code that runs before the snapshot has to test
  // `state_.reshoot` itself.
  project::ReshootState& reshoot() {
    if (!state_.reshoot) state_.reshoot = project::ReshootState{};
    return *state_.reshoot;
  }
  // Cached images and models count only if they were made under the present COLMAP input version;
  // a state without a re-shoot record gives false.
  bool version_trusted() const {
    return state_.reshoot && state_.reshoot->colmap_input_version == kColmapInputVersion;
  }
  Status write_state() { return manager_.write_state(paths_.state_json, state_); }
  Status write_metadata() { return ProjectManager::write_metadata(paths_.project_json, metadata_); }

  stdfs::path database() const { return paths_.colmap / "database.db"; }
  ReshootColmapRun colmap_run() const { return {&run_, &paths_, acceleration_}; }
  stdfs::path base_database() const { return paths_.colmap / "base-database.db"; }
  stdfs::path base_model() const { return paths_.colmap / "base-model"; }
  stdfs::path reshoot_list() const { return paths_.colmap / "reshoot-images.txt"; }
  stdfs::path mapper_list() const { return paths_.colmap / "mapper-images.txt"; }
  stdfs::path reshoot_masks() const { return paths_.colmap / "reshoot-masks"; }
  stdfs::path sparse() const { return paths_.colmap / "sparse"; }
  stdfs::path colmap_log() const { return paths_.logs / "colmap.log"; }
  // The three folders lie next to the project's frames folder. merge moves files out of them with
  // rename, which fails between different file systems.
  Staging staging() const {
    const stdfs::path parent = paths_.frames.parent_path();
    return {parent / "reshoot-extract", parent / "reshoot-extract-colmap",
            parent / "reshoot-extract-masks"};
  }

  // ---- source checks ------------------------------------------------------------------------

  Status source_checks() {
    // Decides whether the source project can be built on and fills `source_`. The permission
    // callback comes first, before anything of the source is loaded. The model is chosen before
    // the image folder because resolving that folder takes the model as an input, and the camera
    // comes last since it is checked against both the model and the database.
    if (!metadata_.reshoot) return fail_message("补拍项目缺少来源信息");
    provenance_ = *metadata_.reshoot;
    if (services_.authorize_reshoot_source)
      TZ_CHECK(services_.authorize_reshoot_source(provenance_.source_project_id));
    TZ_TRY(found, project::load_registered_project(provenance_.source_project_id));
    source_.folder = found.first;
    source_.metadata = std::move(found.second);
    // A completion that cannot be proven (a committed publication whose model is gone, say) is
    // no complete result either.
    auto completed = project::project_is_durably_completed(source_.folder, source_.metadata);
    TZ_TRY(state, ProjectManager::read_state(source_.folder / "state.json"));
    source_.state = std::move(state);
    if (!completed || !*completed) {
      if (!completed)
        spdlog::warn("Reshoot source completion cannot be proven: {}", completed.error().display());
      return fail_message("只有已完成且结果完整的项目可以进行高清补拍");
    }

    TZ_TRY(model, reusable_reconstruction());
    source_.model = model;
    source_.database = source_.folder / "work" / "colmap" / "database.db";
    TZ_CHECK(video_road::archive_incompatible_colmap_input_cache(paths_, state_));
    TZ_TRY(input, resolve_reshoot_colmap_input(source_.folder, source_.model, source_.database,
                                               source_.metadata, source_.state));
    source_.image_root = input.image_root;
    std::error_code ec;
    // file_size does not return 0 when it fails but the largest possible value, so `ec` is tested
    // as well. A missing, empty or unreadable database is refused alike.
    if (!stdfs::is_regular_file(source_.database, ec) ||
        stdfs::file_size(source_.database, ec) == 0 || ec)
      return fail_message("原项目缺少可复用的 COLMAP 数据库");
    // An imported source needs a callback that checks its COLMAP data again; without one it is
    // refused and not taken as it is.
    if (source_.metadata.imported) {
      if (!services_.revalidate_imported_colmap)
        return fail_message("外部项目没有可复用的 COLMAP 数据");
      const auto folder = source_.folder;
      const auto metadata = source_.metadata;
      const auto& check = services_.revalidate_imported_colmap;
      TZ_CHECK(run_blocking("校验外部 COLMAP 项目失败：{}",
                            [&]() -> Status { return check(folder, metadata); }));
    }
    const stdfs::path model_dir = source_.model, db = source_.database;
    // Passing the database makes check_source_camera compare its row with the model's camera too.
    // New images are extracted under this camera's id, so a row that differs would give them
    // another camera than the model has.
    TZ_TRY(camera, run_blocking("读取原项目相机信息失败：{}",
                                [=] { return check_source_camera(model_dir, &db); }));
    source_.camera = camera;
    return {};
  }

  // A callback, if set, makes the choice alone. Otherwise the best model under the source's sparse
  // folder is taken, judged together with its COLMAP frames.
  Result<stdfs::path> reusable_reconstruction() {
    if (services_.reusable_reconstruction)
      return services_.reusable_reconstruction(source_.folder, source_.state);
    const stdfs::path sparse = source_.folder / "work" / "colmap" / "sparse";
    const stdfs::path images = source_.folder / "work" / "colmap_frames";
    auto best = video_road::best_sparse_model(sparse, images);
    if (!best) return fail_message("读取可复用重建模型失败：" + best.error().display());
    return best->folder;
  }

  // ---- source snapshot ----------------------------------------------------------------------

  // The images of a folder that came from the source (no "reshoot_" prefix).
  Result<uint64_t> source_images_in(const stdfs::path& folder) {
    // With 120 listed images of which 20 carry the prefix the result is 100. The folder is listed
    // twice, so nothing may add or remove images in between.
    TZ_TRY(all, count_image_files(folder));
    TZ_TRY(added, image_names_with_prefix(folder, kReshootPrefix));
    return all - added.size();
  }

  // Gives false for whatever calls for a new snapshot and an error only when the source's model
  // files cannot be determined. The images are compared by number, the databases by presence, and
  // the base model against the source's files. The working database cannot be compared with the
  // source's, because feature extraction and matching add to it.
  Result<bool> snapshot_reusable() {
    if (!state_.reshoot || !state_.reshoot->source_snapshot_complete || !version_trusted())
      return false;
    const uint64_t recorded = state_.reshoot->source_image_count;
    // The new images stay out of this count, so a run resumed after the merge can still find its
    // snapshot valid.
    for (const auto& folder : {paths_.frames, paths_.colmap_frames}) {
      auto n = source_images_in(folder);
      if (!n || *n != recorded) return false;
    }
    std::error_code ec;
    if (!stdfs::is_regular_file(database(), ec) || !stdfs::is_regular_file(base_database(), ec))
      return false;
    auto files = sfm::reusable_model_files(source_.model);
    if (!files) return fail(files.error());
    return video_road::model_snapshot_matches(*files, base_model());
  }

  // Rebuilds this project's copy of the source from nothing unless the present one can be kept.
  // The completion flag is set only after every copy has succeeded.
  Status source_snapshot() {
    TZ_TRY(reusable, snapshot_reusable());
    if (reusable) return {};
    run_.stage(PipelineStage::ExtractingFrames, "正在复用原项目的相机与重建结果", 0.0);
    for (const auto& folder : {paths_.frames, paths_.colmap_frames, paths_.masks, base_model()})
      TZ_CHECK(video_road::reset_directory(folder));
    TZ_CHECK(fs::make_dirs(paths_.colmap));
    TZ_CHECK(copy_image_files(source_.folder / "work" / "frames", paths_.frames, run_.cancel));
    TZ_CHECK(copy_image_files(source_.image_root, paths_.colmap_frames, run_.cancel));
    TZ_CHECK(copy_file_over(source_.database, base_database(), run_.cancel));
    TZ_TRY(files, sfm::reusable_model_files(source_.model));
    for (const auto& file : files)
      TZ_CHECK(copy_file_over(file, base_model() / file.filename(), run_.cancel));
    // The callback works on the copied model and database, not on the source's files. It has to
    // run before the next step: the working database is a copy of the base database, and a change
    // made to the base later would be missing from it.
    if (services_.sync_refined_cameras)
      TZ_CHECK(services_.sync_refined_cameras(base_model(), base_database()));
    TZ_CHECK(copy_file_over(base_database(), database(), run_.cancel));
    TZ_TRY(count, count_image_files(paths_.colmap_frames));

    // These values are what snapshot_reusable compares on the next run. The count is taken from
    // the COLMAP frames, and both image folders are measured against it.
    project::ReshootState& r = reshoot();
    r.source_snapshot_complete = true;
    r.colmap_input_version = kColmapInputVersion;
    r.source_image_count = count;
    // Every later step, training included, ran on the snapshot just replaced.
    clear_frame_steps();
    r.registered_reshoot_count = 0;
    // Starts from the source's transparency; masks of the new frames can later turn it on but not
    // off.
    r.has_alpha = source_.state.frames && source_.state.frames->has_alpha;
    r.snapshot_v3_ready = false;
    return write_state();
  }

  // ---- new frames ---------------------------------------------------------------------------

  void clear_frame_steps() {
    // Clears every step that depends on the new frames, and leaves the snapshot's own flag alone.
    // Only the state in memory changes; the two callers save it once their work is done.
    project::ReshootState& r = reshoot();
    r.supplemental_frames_complete = false;
    r.supplemental_features_complete = false;
    r.incremental_matching_complete = false;
    r.incremental_reconstruction_complete = false;
    state_.brush_complete = false;
  }

  // Whether the cached new images still pass their preparation policy, checked on the blocking
  // pool; a failure (the job's own included) only means they are prepared again.
  bool cached_frames_hold() {
    // Reads `state_.reshoot` without a test, so new_frames calls it only after looking at the
    // flag. Masks are expected exactly when the earlier run counted some.
    const project::ReshootState& r = *state_.reshoot;
    auto checked = run_blocking("{}", [&] {
      return media::validate_image_sequence_with_preparation(
          paths_.frames, paths_.colmap_frames, paths_.masks, r.reshoot_frame_count,
          r.mask_count > 0, true, &run_.cancel, std::nullopt);
    });
    return checked.has_value();
  }

  Status new_frames() {
    // The tests run from left to right, so the images are validated only if the flag and the
    // version already speak for them.
    if (state_.reshoot->supplemental_frames_complete && version_trusted() && cached_frames_hold())
      return {};
    clear_frame_steps();
    // Only files with the prefix go, and the source's images stay. Leftovers of an earlier attempt
    // would otherwise make merge stop because their names are taken.
    for (const auto& folder : {paths_.frames, paths_.colmap_frames, paths_.masks})
      TZ_CHECK(remove_reshoot_images(folder));
    TZ_CHECK(video_road::reset_directory(reshoot_masks()));
    run_.stage(
        PipelineStage::ExtractingFrames,
        state_.reshoot->has_alpha ? "正在检查补拍 Alpha 通道并按需生成 Mask" : "正在准备补拍画面",
        0.0);

    const Staging s = staging();
    for (const auto& folder : {s.frames, s.colmap_frames, s.masks})
      TZ_CHECK(video_road::reset_directory(folder));
    TZ_TRY(capture, run_.authorize_external_path(provenance_.reshoot_source_path));
    std::error_code ec;
    // Whatever is not a directory goes to the video way, including a path whose type cannot be
    // read.
    if (stdfs::is_directory(capture, ec))
      TZ_CHECK(prepare_image_folder(capture, s));
    else
      TZ_CHECK(prepare_video(capture, s));
    TZ_CHECK(run_.check_cancelled());
    // The new images are registered with the source's single camera, so their size has to match
    // it. This is tested in staging, before merge, so that images of a wrong size do not get into
    // the project's folders.
    TZ_CHECK(pipeline::validate_image_dimensions(s.frames, "", source_.camera.width,
                                                 source_.camera.height));
    TZ_CHECK(pipeline::validate_image_dimensions(s.colmap_frames, "", source_.camera.width,
                                                 source_.camera.height));
    TZ_TRY(merged, merge(s));

    project::ReshootState& r = reshoot();
    // The counts and the flag are saved together in the state file, and the same numbers then go
    // into the project's metadata. cached_frames_hold later checks the files against them.
    r.reshoot_frame_count = merged.first;
    r.mask_count = merged.second;
    r.has_alpha = r.has_alpha || merged.second > 0;
    r.supplemental_frames_complete = true;
    state_.stage = PipelineStage::ExtractingFrames;
    TZ_CHECK(write_state());
    provenance_.reshoot_frame_count = r.reshoot_frame_count;
    provenance_.mask_count = r.mask_count;
    provenance_.has_alpha = r.has_alpha;
    provenance_.source_image_count = r.source_image_count;
    metadata_.reshoot = provenance_;
    return write_metadata();
  }

  Status prepare_image_folder(const stdfs::path& folder, const Staging& s) {
    // Each photo is opened once and taken into a folder of this run's own; only that copy is
    // read after, and a refused photo leaves nothing behind.
    TZ_TRY(listed, media::list_images(folder));
    // `taken` must live until the preparation below has finished, because the scan refers to the
    // copies in that folder.
    TZ_TRY(taken, fs::Staging::beside(s.frames, ".inputs-"));
    const fs::InputOpen open = run_.external_opener();
    TZ_TRY(scan, run_blocking("分析补拍图片失败：{}", [&] {
             return media::take_image_sequence(open, listed, taken.path(), &run_.cancel);
           }));
    // The callback keeps a pointer to the run, which outlives both jobs of this method. It turns
    // the numbered phases into messages, and a phase other than 0, 1 or 2 is shown as the final
    // check, finished once `current` reaches `total`.
    const RoadRun* run = &run_;
    auto progress =
        std::make_shared<const std::function<void(const media::ImagePreparationProgress&)>>(
            [run](const media::ImagePreparationProgress& p) {
              std::string message;
              switch (p.phase) {
                case 0:
                  message = fmt::format("正在建立补拍画面链接或复制 {}/{} 张", p.current, p.total);
                  break;
                case 1:
                  message =
                      fmt::format("正在检测补拍 Alpha 并生成 Mask {}/{} 张", p.current, p.total);
                  break;
                case 2:
                  message = fmt::format("正在补全补拍不透明 Mask {}/{} 张", p.current, p.total);
                  break;
                default:
                  message = p.current >= p.total ? "补拍图片与 Mask 完整性校验完成"
                                                 : "正在校验补拍图片与 Mask";
              }
              StageDetail counts;
              counts.current = p.current;
              counts.total = p.total;
              counts.unit = "images";
              run->stage(PipelineStage::ExtractingFrames, message, p.fraction, counts);
            });
    TZ_TRY(prepared, run_blocking("准备补拍图片失败：{}", [&] {
             // The scan is moved in and cannot be used afterwards. The closing std::nullopt has to
             // stay the same as in cached_frames_hold; otherwise the cache would be checked under
             // another preparation version than it was made with.
             return media::prepare_scanned_image_sequence_with_preparation(
                 std::move(scan), s.frames, s.colmap_frames, s.masks, true, progress, &run_.cancel,
                 std::nullopt);
           }));
    (void)prepared;
    return {};
  }

  Status prepare_video(const stdfs::path& video, const Staging& s) {
    // The capture is opened once, never through a link: FFprobe reads that open file, and the
    // frame step refuses any other file under the name.
    TZ_TRY(opened, run_.open_external_input(video));
    TZ_TRY(info, engines::probe_video(*run_.processes, run_.engines.ffprobe,
                                      opened.descriptor_path(), paths_.logs / "ffprobe.log"));
    // The frames are brought to the source camera's size, and only by scaling down with the same
    // aspect ratio. For a 1920x1080 camera a 3840x2160 video fits, whereas a 1280x720 one is
    // refused before any frame is extracted.
    const auto w = static_cast<uint32_t>(source_.camera.width);
    const auto h = static_cast<uint32_t>(source_.camera.height);
    if (!media::video_can_scale_to(info, w, h))
      return fail_message(fmt::format(
          "Reshoot video cannot be scaled to the source camera resolution {}x{} without "
          "upscaling or changing aspect ratio",
          w, h));
    video_road::VideoFrameRequest request;
    request.known_video = info;
    request.video = video;
    request.opened_as = opened.identity();
    request.frames = s.frames;
    request.colmap_frames = s.colmap_frames;
    request.masks = s.masks;
    request.logs = paths_.logs;
    request.target = engines::TargetSize{w, h};
    request.planner_enabled = state_.planner_enabled;
    request.quality = metadata_.quality;
    // The run's generation policy plans the frames, as on every road that extracts a video.
    request.policy = state_.generation_policy ? &*state_.generation_policy : nullptr;
    TZ_TRY(prepared, video_road::prepare_frames(run_, request));
    (void)prepared;
    return {};
  }

  // Moves every prepared image, its COLMAP copy and its mask into the project under its
  // "reshoot_" name. Every destination is checked before the first move, so a name that is taken
  // stops the merge with nothing moved and nothing overwritten. Gives (images, masks).
  Result<std::pair<uint64_t, uint64_t>> merge(const Staging& s) {
    TZ_TRY(images, media::list_images(s.frames));
    struct Move {
      stdfs::path from, to;
    };
    // Collects all moves first: two per image and a third where a mask exists. 10 images with 4
    // masks make 24 moves, and the result is (10, 4).
    std::vector<Move> moves;
    std::vector<std::string> mask_names;
    std::error_code ec;
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string staged = images[i].filename().string();
      std::string name = staged;
      // A staged name that already has the prefix is kept. Others are numbered by their place in
      // the listing, so the listing order sets the final names.
      if (!name.starts_with(kReshootPrefix)) {
        TZ_TRY(numbered, media::normalized_sequence_name(i, images[i], kReshootPrefix));
        name = numbered;
      }
      moves.push_back({images[i], paths_.frames / name});
      moves.push_back({s.colmap_frames / staged, paths_.colmap_frames / name});
      const stdfs::path mask = s.masks / (staged + ".png");
      // A mask is optional, so its absence is not an error here. symlink_status looks at the entry
      // itself and does not follow a link.
      if (stdfs::exists(stdfs::symlink_status(mask, ec))) {
        moves.push_back({mask, paths_.masks / (name + ".png")});
        mask_names.push_back(name + ".png");
      }
    }
    // A link to nothing at the destination also counts as taken. The test of `from` catches an
    // image without its COLMAP copy while nothing has been moved yet.
    for (const Move& m : moves)
      if (stdfs::exists(stdfs::symlink_status(m.to, ec)) || !stdfs::exists(m.from, ec))
        return fail_message(
            fmt::format("补拍三路图片无法安全合并：{} -> {}", m.from.string(), m.to.string()));
    for (const Move& m : moves) {
      // If a rename fails midway, the earlier moves stay where they are. They are taken away by
      // their prefix when new_frames prepares the images again.
      stdfs::rename(m.from, m.to, ec);
      if (ec) return fail_ec(ec);
    }
    // The feature extractor reads the new images' masks from their own folder.
    for (const auto& mask : mask_names)
      TZ_CHECK(copy_file_over(paths_.masks / mask, reshoot_masks() / mask, run_.cancel));
    return std::pair<uint64_t, uint64_t>{images.size(), mask_names.size()};
  }

  // ---- features and matching ----------------------------------------------------------------

  Status features() {
    // The names are read and the list is written even when the features are already done, because
    // run_mapper needs `new_names_` in a resumed run too.
    TZ_TRY(names, image_names_with_prefix(paths_.colmap_frames, kReshootPrefix));
    new_names_ = names;
    TZ_CHECK(write_image_list(reshoot_list(), names));
    if (state_.reshoot->supplemental_features_complete) return {};
    run_.stage(PipelineStage::ExtractingFeatures,
               fmt::format("正在使用 {} 提取补拍画面的信息", accelerator_), 0.0);
    std::optional<stdfs::path> masks;
    // Without any mask the extractor gets no mask folder at all, not an empty one.
    if (state_.reshoot->mask_count > 0) masks = reshoot_masks();
    TZ_CHECK(extract_reshoot_features(colmap_run(), reshoot_list(), source_.camera.id, masks,
                                      metadata_.quality, state_.planner_enabled));
    // Cancellation is tested before the flag is set, so a cancelled extraction is not recorded as
    // finished.
    TZ_CHECK(run_.check_cancelled());
    state_.reshoot->supplemental_features_complete = true;
    state_.stage = PipelineStage::ExtractingFeatures;
    return write_state();
  }

  // Matches exhaustively over the working database, which holds the source's images as well as the
  // new ones, so no pair list is written. The flag is saved only after the matching succeeded and
  // was not cancelled.
  Status matching() {
    if (state_.reshoot->incremental_matching_complete) return {};
    run_.stage(PipelineStage::Matching, "正在补充新旧画面之间的联系", 0.0);
    engines::MatchingInputs in{colmap_log(),
                               acceleration_.on_gpu(),
                               acceleration_.gpu_index(),
                               run_.engines.colmap,
                               database(),
                               {}};
    TZ_CHECK(engines::match_exhaustive(in, *run_.processes));
    TZ_CHECK(run_.check_cancelled());
    run_.stage(PipelineStage::Matching, "补拍图像匹配完成", 1.0);
    state_.reshoot->incremental_matching_complete = true;
    state_.stage = PipelineStage::Matching;
    return write_state();
  }

  // ---- registration -------------------------------------------------------------------------

  Status run_mapper() {
    // The mapper's list begins with the images registered in the base model, not with everything
    // in the folder. If 95 of 100 source images were registered and 20 are new, it holds 115
    // names, and the 5 unregistered ones stay out.
    const stdfs::path base = base_model();
    TZ_TRY(registered, run_blocking("读取原项目稀疏模型失败：{}",
                                    [=] { return sfm::read_registered_images(base); }));
    std::vector<std::string> names;
    for (const auto& image : registered) names.push_back(image.name);
    names.insert(names.end(), new_names_.begin(), new_names_.end());
    TZ_CHECK(write_image_list(mapper_list(), names));
    // Emptied before mapping so that best_sparse_model in registration cannot pick a model left by
    // an earlier attempt.
    TZ_CHECK(video_road::reset_directory(sparse()));
    run_.stage(PipelineStage::Reconstructing, "正在把补拍画面注册到原相机重建中", 0.0);
    return map_legacy_into_base_model(colmap_run(), base, sparse(), mapper_list(),
                                      state_.planner_enabled);
  }

  Result<video_road::SparseModel> registration() {
    // Read before the flag is set further down, as it must tell whether this run did the mapping.
    // A resumed run skips the mapper but still reads and checks the model.
    const bool mapped = !state_.reshoot->incremental_reconstruction_complete;
    if (mapped) TZ_CHECK(run_mapper());
    const stdfs::path out = sparse(), images = paths_.colmap_frames;
    TZ_TRY(model, video_road::best_sparse_model(out, images));
    // The first model of this run, its GPU vendor and the bridge that does not apply here; the
    // registration of new images into a fixed model allows no two-view tracks.
    if (run_.metrics.reconstruction) {
      const auto& first = model.report;
      run_.metrics.reconstruction(first.input_images, first.registered_images, first.points3d,
                                  acceleration_, false, true);
    }
    const stdfs::path folder = model.folder;
    TZ_TRY(registered, run_blocking("读取补拍重建结果失败：{}",
                                    [=] { return sfm::read_registered_images(folder); }));
    uint64_t added = 0;
    // Each comparison adds 1 for a registered image with the prefix and 0 for one of the source's.
    for (const auto& image : registered) added += image.name.starts_with(kReshootPrefix);
    // Only a model that holds new images counts as this step's result: a resumed run
    // registers again instead of trusting a model that took none of them.
    if (added == 0) {
      // The state is written only if an earlier run had set the flag; otherwise the saved state
      // already says that the step is not done.
      if (state_.reshoot->incremental_reconstruction_complete) {
        state_.reshoot->incremental_reconstruction_complete = false;
        TZ_CHECK(write_state());
      }
      return fail_message(
          "补拍画面没有成功加入原项目。请使用同一设备和镜头重新拍摄，并确保新画面与原画面有足够重叠"
          "。");
    }
    project::ReshootState& r = reshoot();
    r.incremental_reconstruction_complete = true;
    r.registered_reshoot_count = added;
    state_.stage = PipelineStage::Reconstructing;
    state_.reconstruction_complete = true;
    // A new registration makes any earlier training stale.
    if (mapped) state_.brush_complete = false;
    TZ_CHECK(write_state());
    return model;
  }

  // ---- training -----------------------------------------------------------------------------

  Result<PipelineResult> training(const video_road::SparseModel& model) {
    if (state_.brush_complete) {
      if (const auto candidate = video_road::brush_candidate(paths_.brush)) {
        if (run_.metrics.brush) run_.metrics.brush(state_);
        run_.stage(PipelineStage::Exporting, "正在校验并发布 final.ply", 0.0);
        // The PLY is inspected before publication, so a file that cannot be read ends the run here
        // with an error.
        TZ_TRY(ply, splat::inspect_gaussian_ply(*candidate));
        const auto output = video_road::validated_output(*candidate, ply, model.report);
        return video_road::publish_work_order(run_, manager_, paths_, metadata_, state_, *candidate,
                                              output, std::string(kLegacyTrainingLabel),
                                              std::nullopt);
      }
    }
    state_.brush_complete = false;
    TZ_CHECK(write_state());
    return hand_to_training(
        run_, services_.hand_off_working_set, manager_, paths_, metadata_, model, acceleration_,
        state_, static_cast<uint32_t>(std::max(source_.camera.width, source_.camera.height)));
  }

  const RoadRun& run_;
  const ProjectManager& manager_;
  const ProjectPaths& paths_;
  ProjectMetadata& metadata_;
  // The road's working state. It must be saved with write_state after a step changes it, or the
  // next run repeats that step.
  PipelineStateFile state_;
  const engines::ColmapAccelerationStatus& acceleration_;
  const LegacyReshootServices& services_;
  std::string accelerator_;
  // Copied from the metadata in source_checks, completed with the frame and mask counts in
  // new_frames and written back there.
  project::ReshootProvenance provenance_;
  LegacySource source_;
  // Filled by features and read by run_mapper, in the order of the folder listing.
  std::vector<std::string> new_names_;
};

// The version-2 training tail: reconstruction done, training parameters saved, not yet trained.
bool only_training_left(const PipelineStateFile& state) {
  // A state without a re-shoot record, or with a finished training, gives false and goes through
  // the whole road.
  return !state.brush_complete && state.brush_training.resolved.has_value() && state.reshoot &&
         state.reshoot->incremental_reconstruction_complete;
}

// Looks for the model that training was to use, in a fixed order: the GPS-aligned one if the state
// records a complete alignment, then "sparse-full" if that folder exists, then "sparse".
Result<video_road::SparseModel> trained_model_of(const RoadRun& run, const ProjectPaths& paths,
                                                 const PipelineStateFile& state) {
  const bool aligned = state.gps && state.gps->status == "complete" && state.gps->output_identity;
  if (aligned) {
    const stdfs::path model = paths.colmap / "gps-v1" / "model";
    auto identity = run_blocking("{}", [&model, token = run.cancel.child()] {
      return video_road::model_identity(model, token);
    });
    // The identity is worked out again from the files. If that fails or differs from the recorded
    // one, the run stops and does not fall back to the unaligned model, which would give training
    // another coordinate frame than the state describes.
    if (!identity || *identity != *state.gps->output_identity)
      return fail_message(std::string(kUnrestorable));
    return video_road::best_sparse_model(model, paths.colmap_frames);
  }
  std::error_code ec;
  const stdfs::path full = paths.colmap / "sparse-full";
  if (stdfs::is_directory(full, ec)) return video_road::best_sparse_model(full, paths.colmap_frames);
  return video_road::best_sparse_model(paths.colmap / "sparse", paths.colmap_frames);
}

}  // namespace

// Packs everything into one request and gives it to the training callback. The manager, paths and
// metadata go in as pointers, so they must stay alive until the callback returns, while the model
// and state are moved in. A missing callback and a callback that returns no result both end in the
// same error.
Result<PipelineResult> hand_to_training(const RoadRun& run,
                                        const video_road::TrainingHandoff& handoff,
                                        const ProjectManager& manager, const ProjectPaths& paths,
                                        ProjectMetadata& metadata, video_road::SparseModel model,
                                        const engines::ColmapAccelerationStatus& acceleration,
                                        PipelineStateFile state, uint32_t source_long_edge,
                                        std::string attempt_id) {
  video_road::HandoffRequest request;
  request.manager = &manager;
  request.paths = &paths;
  request.metadata = &metadata;
  request.model = std::move(model);
  request.acceleration = acceleration;
  request.state = std::move(state);
  request.source_long_edge = source_long_edge;
  request.attempt_id = std::move(attempt_id);
  if (!handoff) return fail_message(std::string(kUnrestorable));
  TZ_TRY(handed, handoff(run, std::move(request)));
  if (!handed) return fail_message(std::string(kUnrestorable));
  return std::move(*handed);
}

Result<PipelineResult> run_legacy_reshoot(const RoadRun& run, const ProjectManager& manager,
                                          const ProjectPaths& paths, ProjectMetadata& metadata,
                                          PipelineStateFile state,
                                          const engines::ColmapAccelerationStatus& acceleration,
                                          const LegacyReshootServices& services) {
  // The legacy road prepares its photos without a version, so a state that names one cannot be
  // continued here.
  if (state.ordinary_image_preparation_version) return fail_message(std::string(kUnrestorable));
  LegacyRoad road(run, manager, paths, metadata, std::move(state), acceleration, services);
  return road.run();
}

// Without a recipe the state belongs to the legacy road. With one, the tail that needs only
// training is tried before the source is touched, and everything else goes to the version-2
// service.
Result<PipelineResult> run_incremental_reshoot_project(
    PipelineRunner& runner, const ProjectManager& manager, const ProjectPaths& paths,
    ProjectMetadata& metadata, PipelineStateFile state, const EngineVerification& verification,
    const IncrementalReshootServices& services) {
  const RoadRun run = road_run_of(runner);
  // The factory, if set, makes a hand-over for this runner and these paths; otherwise the fixed
  // one of the legacy services is used. Both remaining ways to training share the result.
  const video_road::TrainingHandoff handoff = services.training_handoff
                                                  ? services.training_handoff(runner, paths)
                                                  : services.legacy.hand_off_working_set;
  if (!state.reshoot || !state.reshoot->recipe) {
    LegacyReshootServices legacy = services.legacy;
    legacy.hand_off_working_set = handoff;
    if (services.authorize_reshoot_source)
      legacy.authorize_reshoot_source = [&](const project::Uuid& id) {
        return services.authorize_reshoot_source(runner, id);
      };
    TZ_TRY(done, run_legacy_reshoot(run, manager, paths, metadata, std::move(state),
                                    verification.acceleration, legacy));
    return done;
  }

  // Returns before the provenance and the source are looked at. Training works from this project's
  // own model and frames, so a source that has changed or gone since does not stop it.
  if (only_training_left(state)) {
    TZ_TRY(model, trained_model_of(run, paths, state));
    TZ_TRY(handed, hand_to_training(run, handoff, manager, paths, metadata, std::move(model),
                                    verification.acceleration, std::move(state)));
    return handed;
  }

  if (!metadata.reshoot) return fail_message("Missing reshoot provenance");
  // A copy, because `metadata` goes to the service by mutable reference next to it and may change
  // there.
  const project::ReshootProvenance provenance = *metadata.reshoot;
  // Called on the spot so that both checks end in one result. Any failure among them is then
  // reported to the user as a changed source, and the actual cause goes only to the log.
  auto verified = [&]() -> Result<reshoot_source::SourceAssets> {
    if (!services.authorize_reshoot_source || !services.source_assets)
      return fail_message("Reshoot source checks are not available");
    TZ_CHECK(services.authorize_reshoot_source(runner, provenance.source_project_id));
    return services.source_assets(runner, provenance.source_project_id);
  }();
  if (!verified) {
    spdlog::warn("Reshoot source changed after preflight: {}", verified.error().display());
    return fail(reshoot_source::changed());
  }
  if (!services.execute_reshoot_v2) return fail_message("Generation road is not available");
  return services.execute_reshoot_v2(runner, manager, paths, metadata, std::move(state), provenance,
                                     *verified, verification);
}

// The returned function owns the services, so it can be kept after the caller's own are gone and
// called more than once; each call only reads them.
RoadFn incremental_reshoot_road(IncrementalReshootServices services) {
  return [services = std::move(services)](
             PipelineRunner& runner, const ProjectManager& manager, const ProjectPaths& paths,
             ProjectMetadata& metadata, PipelineStateFile state,
             const EngineVerification& verification) -> Result<PipelineResult> {
    return run_incremental_reshoot_project(runner, manager, paths, metadata, std::move(state),
                                           verification, services);
  };
}

}  // namespace tz::pipeline::reshoot_incremental
