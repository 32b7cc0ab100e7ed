/*
 * Extends a finished video reconstruction with extra "bridge" frames and decides whether the
 * result may replace the initial model. Frames are extracted into a staging folder, moved into the
 * project and checkpointed; then features, local pairs and an incremental mapping are run on top
 * of the initial model. The steps depend on each other in that order, since the pairs and the
 * expected image count come from the extended frame set. An unusable or smaller model is returned
 * as a rejection value, while other failures are errors.
 */
#include "pipeline/roads/video/bridge/attempt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/files/staging.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/mapper/mapper.h"
#include "engines/colmap/matching/features.h"
#include "engines/colmap/matching/matching.h"
#include "engines/ffmpeg/extraction/extraction.h"
#include "media/video/bridge_backfill.h"
#include "pipeline/roads/video/checkpoints.h"
#include "presets/await_blocking.h"
#include "presets/quality/quality_preset.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

// All progress of the attempt, even extraction and matching, is reported under this one stage.
constexpr PipelineStage kStage = PipelineStage::ValidatingReconstruction;

// A file that may be absent: removing a missing one is no error.
Status remove_if_present(const stdfs::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return fs::fail_at(file, errno);
}

// Uses lstat, so a symbolic link does not count as a regular file even when it points to one; a
// failed lookup gives false.
bool is_regular_nofollow(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The frame paths relative to work/colmap when they lie below it, the way COLMAP is given them.
stdfs::path colmap_relative(const project::ProjectPaths& paths, const stdfs::path& folder) {
  const stdfs::path normal = folder.lexically_normal();
  // Purely lexical, nothing is resolved on disk. With work/colmap as the base,
  // work/colmap/sparse/0 becomes sparse/0, while work/frames would become ../frames and is
  // therefore returned as it was given.
  const stdfs::path rel = normal.lexically_relative(paths.colmap.lexically_normal());
  if (!rel.empty() && *rel.begin() != "..") return rel;
  return folder;
}

// One image name per line. `png` must match the choice made when the frames were extracted, or the
// list would name files that do not exist.
std::string names_file(const std::vector<media::PlannedFrame>& frames, bool png) {
  std::string text;
  for (const auto& f : frames) text += media::frame_image_name(f.source_frame_index, png) + "\n";
  return text;
}

// The extended frame set: bridge frames not yet selected are added, the list stays sorted by
// source index, and the counts and rates follow the new frame count.
void add_bridge_frames(PreparedFrames& prepared, const std::vector<media::PlannedFrame>& bridge,
                       const engines::FrameExtractionResult& extracted) {
  auto& selected = prepared.plan.selected_frames;
  for (const auto& f : bridge) {
    // A repeated attempt may bring frames that an earlier one already added; skipping them keeps
    // each source index from being added twice.
    const bool known = std::any_of(selected.begin(), selected.end(), [&](const auto& s) {
      return s.source_frame_index == f.source_frame_index;
    });
    if (!known) selected.push_back(f);
  }
  std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
    return a.source_frame_index < b.source_frame_index;
  });
  // These are totals of the whole project folders, not of the bridge frames alone, so they replace
  // the old counts instead of being added to them.
  prepared.frame_count = extracted.frame_count;
  prepared.mask_count = extracted.mask_count;
  prepared.plan.estimated_frames = extracted.frame_count;
  if (prepared.video) {
    const double count = static_cast<double>(extracted.frame_count);
    // The lower bounds avoid a division by zero. For example, 300 frames of a 9000-frame video
    // lasting 300 seconds give a ratio of about 0.033 and a rate of 1 frame per second.
    prepared.plan.retention_ratio =
        count / static_cast<double>(std::max<uint64_t>(prepared.video->total_frames, 1));
    prepared.plan.sampling_fps = count / std::max(prepared.video->duration, 0.001);
  }
}

}  // namespace

// Clears what an interrupted attempt may have left for these frames, because `move_image_sets`
// refuses to replace an existing file. Missing files are fine, so it can run on a first attempt as
// well.
Status remove_selected_outputs(const stdfs::path& frames, const stdfs::path& colmap_frames,
                               const stdfs::path& masks,
                               const std::vector<media::PlannedFrame>& bridge, bool has_masks) {
  for (const auto& f : bridge) {
    const std::string name = media::frame_image_name(f.source_frame_index, has_masks);
    TZ_CHECK(remove_if_present(frames / name));
    TZ_CHECK(remove_if_present(colmap_frames / name));
    // A mask is named after its image's full name, extension included, with ".png" added.
    if (has_masks) TZ_CHECK(remove_if_present(masks / (name + ".png")));
  }
  return {};
}

// Moves all images or, as far as the undo succeeds, none. The first pass checks every target
// before anything is renamed; the second renames and goes back on the first failure.
Status move_image_sets(const std::vector<std::pair<stdfs::path, stdfs::path>>& sets) {
  struct Move {
    stdfs::path from, to;
  };
  std::vector<Move> plan;
  for (const auto& [staging, project] : sets) {
    std::error_code ec;
    std::vector<stdfs::path> entries;
    for (stdfs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    // Catches an error from opening the folder as well as one from stepping through it, so a
    // partly read folder is never moved.
    if (ec) return fs::fail_at(staging, ec.value());
    // Directory order is unspecified; sorting makes the order of the moves, and the file named in
    // an error, repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      // Subfolders, links and files that are not pipeline images stay in staging and vanish with
      // it.
      if (!is_regular_nofollow(entry) || !engines::is_pipeline_image(entry)) continue;
      const stdfs::path to = project / entry.filename();
      struct stat st {};
      // lstat also finds a dangling link, which would occupy the name just like a file.
      if (::lstat(to.c_str(), &st) == 0)
        return fail_message(fmt::format("Bridge Backfill would overwrite {}", to.string()));
      // Only "not found" proves the name free; any other error leaves that open and stops before
      // the first move.
      if (errno != ENOENT) return fs::fail_at(to, errno);
      plan.push_back({entry, to});
    }
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    // RENAME_NOREPLACE: a file that appeared since the check is never replaced.
    if (::renameat2(AT_FDCWD, plan[i].from.c_str(), AT_FDCWD, plan[i].to.c_str(),
                    RENAME_NOREPLACE) == 0)
      continue;
    // Saved at once, since the renames of the undo can overwrite errno.
    const int err = errno;
    // Undoes the finished moves from the newest back: a failure at i = 2 returns entry 1, then
    // entry 0. Entry i itself never moved. Results are ignored so that the first error is the one
    // reported.
    for (size_t j = i; j-- > 0;)
      (void)::renameat2(AT_FDCWD, plan[j].to.c_str(), AT_FDCWD, plan[j].from.c_str(),
                        RENAME_NOREPLACE);
    return fs::fail_at(plan[i].to, err);
  }
  return {};
}

// Old outputs are removed first, the new frames are built in staging, and the project folders
// receive them only after the extraction has succeeded. The result counts everything in the
// project folders, which is what the caller needs for the extended set.
Result<engines::FrameExtractionResult> extract_additional_frames(const RoadRun& run,
                                                                 const AdditionalFramesRequest& r) {
  process::UpdateCallback observer =
      run.observer(kStage, PipelineEngine::Ffmpeg, ObserverCode::FfmpegFrames, r.bridge.size());
  TZ_CHECK(remove_selected_outputs(r.frames, r.colmap_frames, r.masks, r.bridge, r.has_masks));
  TZ_CHECK(run.check_cancelled());
  // The staging folder and all it holds go when `staging` goes, on every path from here.
  TZ_TRY(staging, fs::Staging::beside(r.frames, ".bridge-backfill-"));
  const stdfs::path s_frames = staging.path() / "frames";
  const stdfs::path s_colmap = staging.path() / "colmap_frames";
  const stdfs::path s_masks = staging.path() / "masks";
  engines::ExtractionOptions options;
  options.log_path = r.log;
  options.observer = std::move(observer);
  options.cancel = run.cancel.child();
  // The counts that matter are those of the project's folders once the frames are moved in.
  TZ_CHECK(engines::extract_selected_frames(r.ffmpeg, r.video, s_frames, s_colmap, s_masks,
                                            r.bridge, *run.processes, r.target, r.has_masks,
                                            options));
  TZ_CHECK(fs::make_dirs(r.frames));
  TZ_CHECK(fs::make_dirs(r.colmap_frames));
  if (r.has_masks) TZ_CHECK(fs::make_dirs(r.masks));
  // Image and mask folders are moved as one plan, so a clash in the last set also keeps the first
  // from being moved.
  std::vector<std::pair<stdfs::path, stdfs::path>> sets = {{s_frames, r.frames},
                                                           {s_colmap, r.colmap_frames}};
  if (r.has_masks) sets.emplace_back(s_masks, r.masks);
  TZ_CHECK(move_image_sets(sets));
  // Runs after the move and looks at the project folders; a failure here does not take the moved
  // frames out again, which the removal at the start of a repeated attempt does.
  return engines::validate_extraction(r.frames, r.colmap_frames, r.masks, r.has_masks);
}

// `prepared` and `state` are extended and saved before COLMAP starts, and a later rejection does
// not shrink them again. After a BridgeRejected the caller therefore still has the initial model
// but the larger frame set.
Result<BridgeAttemptOutcome> execute_bridge_attempt(const RoadRun& run,
                                                    const BridgeAttemptRequest& request,
                                                    project::PipelineStateFile& state,
                                                    PreparedFrames& prepared) {
  const project::ProjectPaths& paths = *request.paths;
  const auto& bridge = request.frames;
  const bool png = prepared.has_masks;

  TZ_CHECK(run.authorize_external_path(request.video));
  run.stage(kStage, fmt::format("Bridge Backfill 正在提取 {} 张新增帧", bridge.size()), 0.0);
  AdditionalFramesRequest extraction;
  extraction.ffmpeg = run.engines.ffmpeg;
  extraction.log = paths.logs / "ffmpeg-bridge.log";
  extraction.video = request.video;
  extraction.frames = paths.frames;
  extraction.colmap_frames = paths.colmap_frames;
  extraction.masks = paths.masks;
  extraction.bridge = bridge;
  extraction.has_masks = png;
  // A target size is set only when both sides are known; otherwise the request keeps its default.
  if (prepared.width > 0 && prepared.height > 0)
    extraction.target = engines::TargetSize{prepared.width, prepared.height};
  TZ_TRY(extracted, extract_additional_frames(run, extraction));

  // Follows the move of the files, so the saved checkpoint names bridge frames only once they are
  // in the project folders.
  add_bridge_frames(prepared, bridge, extracted);
  update_frame_checkpoint(state, prepared);
  TZ_CHECK(request.manager->write_state(paths.state_json, state));

  const stdfs::path image_list = paths.colmap / "bridge-images.txt";
  TZ_CHECK(fs::write_file_atomic(image_list, names_file(bridge, png)));

  // Features for the new frames only, with the limits of the road's own feature stage.
  const presets::QualityPreset preset = presets::preset(request.quality);
  // A stored resolution plan decides first; without one, the preset's automatic limit applies to
  // planner runs and its fixed limit to the others.
  const uint32_t max_image_size = state.resolution_plan
                                      ? state.resolution_plan->sfm_max_image_size
                                      : (state.planner_enabled ? preset.automatic_sfm_max_image_size
                                                               : preset.sfm_max_image_size);
  run.stage(kStage, fmt::format("Bridge Backfill 正在为 {} 张新增帧提取特征", bridge.size()), 0.0);
  const BridgeColmapSettings& c = request.colmap;
  TZ_CHECK(engines::extract_features_quality_v2(
      paths.logs / "colmap-bridge-features.log", run.engines.colmap, c.database, c.image_folder,
      c.mask_folder, image_list, std::nullopt, engines::FeatureGpu{c.use_gpu, c.gpu_index},
      max_image_size, preset.automatic_sfm_max_features, *run.processes,
      run.observer(kStage, PipelineEngine::Colmap, ObserverCode::FeatureExtraction,
                   bridge.size())));
  TZ_CHECK(run.check_cancelled());

  // `all` already contains the bridge frames, as the selected list was extended above; `added`
  // tells the pair writer which of them are new.
  std::vector<uint64_t> all, added;
  for (const auto& f : prepared.plan.selected_frames) all.push_back(f.source_frame_index);
  for (const auto& f : bridge) added.push_back(f.source_frame_index);
  const stdfs::path pair_list = paths.colmap / "bridge-pairs.txt";
  TZ_TRY(pairs, media::write_bridge_pair_list(pair_list, all, added, png));
  // Without pairs the new frames could not be tied to the old ones, so the attempt ends as an
  // error before matching.
  if (pairs == 0) return fail_message("Bridge Backfill did not produce any local matching pairs");
  run.stage(kStage, fmt::format("Bridge Backfill 正在匹配 {} 组局部帧对", pairs), 0.0);
  engines::MatchingInputs matching{
      paths.logs / "colmap-bridge-matching.log",
      c.use_gpu,
      c.gpu_index,
      run.engines.colmap,
      c.database,
      run.observer(kStage, PipelineEngine::Colmap, ObserverCode::Matching, pairs)};
  TZ_CHECK(engines::match_pairs(matching, pair_list, *run.processes));
  TZ_CHECK(run.check_cancelled());

  bool two_view_tracks = false;
  if (state.generation_policy) {
    // A stored true stays, because adding frames cannot take transparency away. A stored false or
    // empty answer is cleared so that it is not carried over to a set that now has more frames.
    if (state.actual_transparency != true) state.actual_transparency.reset();
    TZ_TRY(transparent, actual_transparency(run, paths, state, prepared.has_masks));
    // Reaches the mapper as `tri_ignore_two_view_tracks`; without a generation policy the option
    // stays false.
    two_view_tracks = transparent;
  }

  const stdfs::path output = paths.colmap / "sparse-bridge";
  // The selection below searches this folder, so a model from an earlier attempt must not be left
  // in it.
  TZ_CHECK(reset_directory(output));
  run.stage(kStage, "Bridge Backfill 正在复用初始模型继续增量重建", 0.0);
  engines::MapInputs map;
  map.log_path = c.colmap_log.parent_path() / "colmap-bridge-mapper.log";
  map.colmap = run.engines.colmap;
  map.database = c.database;
  map.image_folder = paths.colmap_frames;
  map.output_folder = output;
  map.on_update =
      run.observer(kStage, PipelineEngine::Colmap, mapper_observer_code(state.panorama.has_value()),
                   prepared.frame_count);
  map.tri_ignore_two_view_tracks = two_view_tracks;
  if (c.use_gpu) map.gpu_index = c.gpu_index;
  map.optimization_enabled = state.planner_enabled;
  // Continues from the initial model's folder, given relative to work/colmap when it lies there,
  // and writes to the separate output folder.
  if (Status mapped = engines::map_from_existing(
          map, colmap_relative(paths, request.initial.folder), *run.processes);
      !mapped) {
    // A geometry failure the engine calls recoverable only means these frames did not help, so it
    // becomes a rejection; every other mapper failure ends the run's attempt as an error.
    if (engines::is_recoverable_mapper_geometry_failure(mapped.error()))
      return BridgeRejected{std::move(mapped).error()};
    return std::unexpected(std::move(mapped).error());
  }
  TZ_CHECK(run.check_cancelled());

  // Counts old and new frames together, so the selection and the report measure the model against
  // the extended set.
  const uint64_t expected = prepared.frame_count;
  // The model and its report are chosen in one blocking job.
  TZ_TRY(selected, presets::await_blocking(
                       kBridgeSelectionJob,
                       [output, expected]() -> Result<std::optional<SparseModel>> {
                         TZ_TRY(found, engines::select_reconstruction_model(output, expected));
                         // No model found is an empty value, not an error, and turns into a
                         // rejection below.
                         if (!found) return std::optional<SparseModel>();
                         TZ_TRY(report, sfm::ReconstructionValidator::validate_with_input_images(
                                            expected, found->path));
                         return std::optional(SparseModel{found->path, report});
                       },
                       presets::failure_message()));
  if (!selected)
    return BridgeRejected{Error::message("COLMAP did not produce a usable sparse model")};
  const sfm::ReconstructionReport& report = selected->report;
  const uint64_t before = request.initial.report.registered_images;
  // An equal count is accepted. With 180 images registered before, a result of 180 or more passes
  // and 179 is rejected, so the bridge cannot cost images that the initial model already had.
  if (report.registered_images < before)
    return BridgeRejected{Error::message(
        fmt::format("Bridge model registered fewer images than the initial model ({} < {})",
                    report.registered_images, before))};
  return *selected;
}

}  // namespace tz::pipeline::video_road
