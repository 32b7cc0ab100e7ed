/*
 * Prepares the materials of a collection request one after another and records each as a source in
 * the checkpoint. prepare_materials keeps a source that is still complete, restores a video saved
 * for recovery, and otherwise prepares the material anew. New work happens in a numbered folder
 * per source: a video's frames are extracted there and then brought into the project folders,
 * while images are first taken there as copies and prepared from those. A source enters the
 * checkpoint only after all its images are in place, and the state is saved each time.
 */
#include "pipeline/roads/collection/sources/sources.h"
#include "pipeline/run/road_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/roads/collection/sources/images.h"
#include "pipeline/roads/collection/sources/originals.h"
#include "pipeline/roads/video/frames.h"
#include "pipeline/run/feature_progress/collection_frame.h"
#include "pipeline/run/recoveries/frozen_source.h"
#include "presets/await_blocking.h"
#include "presets/trainer_profile.h"
#include "project/records/identity.h"

namespace tz::pipeline::collection {

namespace {

using project::PipelineStage;

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// A prepared source is kept when it is the same material and every one of its images is still
// in both image folders.
bool reusable(const CollectionContext& ctx, const MaterialInput& material) {
  // Without a confirmed identity there is nothing to compare with, so the material is never taken
  // as already prepared.
  if (!material.identity) return false;
  for (const auto& s : ctx.inputs.sources) {
    if (s.id != material.id || s.identity != *material.identity) continue;
    if (std::all_of(s.names.begin(), s.names.end(), [&](const std::string& n) {
          return is_file(ctx.paths.frames / n) && is_file(ctx.paths.colmap_frames / n);
        }))
      return true;
  }
  return false;
}

// Keeps at most one entry per material id. The new entry goes to the end, so the order of the
// sources need not be the order of the materials.
void replace_source(InputCheckpoint& inputs, SourceCheckpoint source) {
  std::erase_if(inputs.sources, [&](const SourceCheckpoint& s) { return s.id == source.id; });
  inputs.sources.push_back(std::move(source));
}

Status write_source(CollectionContext& ctx, SourceCheckpoint source) {
  replace_source(ctx.inputs, std::move(source));
  // Counted afresh over all sources instead of added to, so replacing a source does not count its
  // images twice. The run's frame state is built new here and carries just this total; a video's
  // own frame details stay in its source.
  uint64_t total = 0;
  for (const auto& s : ctx.inputs.sources) total += s.names.size();
  project::FrameState frames;
  frames.extracted_frames = total;
  ctx.state.frames = frames;
  return ctx.write_state();
}

// The video road's view of this run, for the frame extraction it shares with the collection,
// under the current pass's token.
RoadRun road_run(const CollectionContext& ctx) {
  RoadRun run = road_run_of(ctx.runner);
  run.cancel = ctx.cancel.child();
  return run;
}

// Moves an earlier attempt's folder aside (never reused, never deleted) and makes a fresh one.
Status fresh_work_folder(const stdfs::path& folder) {
  std::error_code ec;
  // symlink_status also sees a link whose target is gone. The rename then moves the link itself
  // and leaves its target alone.
  if (stdfs::exists(stdfs::symlink_status(folder, ec))) {
    stdfs::path aside = folder;
    // The random suffix keeps the folders of several earlier attempts from colliding.
    aside += ".partial-" + crypto::uuid_v4();
    if (::rename(folder.c_str(), aside.c_str()) != 0) return fs::fail_at(folder, errno);
  }
  stdfs::create_directories(folder, ec);
  if (ec) return fs::fail_at(folder, ec.value());
  return {};
}

// The size a video is extracted at.
engines::TargetSize working_size(const CollectionContext& ctx, const media::VideoInfo& video,
                                 media::VideoProjection projection) {
  // A quarter turn swaps the sides as displayed: 1920 x 1080 with a rotation of 90 is planned as
  // 1080 x 1920, while 180 changes nothing.
  const bool turned = video.rotation % 180 != 0;
  const uint32_t w = turned ? video.height : video.width;
  const uint32_t h = turned ? video.width : video.height;
  if (projection == media::VideoProjection::Equirectangular) {
    const uint32_t width = panorama_working_width(ctx.quality(), w);
    return {width, width / 2};
  }
  auto plan =
      presets::resolve_planner_resolution_plan(ctx.quality(), ctx.planning_memory_mb(), w, h, true);
  return {plan.working_width, plan.working_height};
}

Status copy_replacing(const stdfs::path& from, const stdfs::path& to) {
  return media::link_or_copy(from, to);
}

Status prepare_video(CollectionContext& ctx, const MaterialInput& material,
                     const inputs::MaterialAnalysis& analysis, media::VideoProjection projection,
                     const std::string& prefix, const stdfs::path& work, SourceCheckpoint& out) {
  // prepare_material has already refused a video material without video facts. The generation
  // policy must be set before this stage, because it is read here without a check.
  const media::VideoInfo& video = *analysis.video;
  const media::GenerationPolicy& policy = *ctx.state.generation_policy;
  video_road::VideoFrameRequest request;
  request.removal_rate = material.frameRemovalFps;
  request.known_video = video;
  request.video = material.source.path;
  // Extraction writes into the source's work folder and not into the project's image folders, so a
  // failed or refused extraction leaves the project's images untouched.
  request.frames = work / "frames";
  request.colmap_frames = work / "colmap_frames";
  request.masks = work / "masks";
  request.logs = ctx.paths.logs;
  request.target = working_size(ctx, video, projection);
  request.planner_enabled = true;
  request.panorama = projection == media::VideoProjection::Equirectangular;
  request.quality = ctx.quality();
  request.policy = &policy;
  for (const auto& f : {request.frames, request.colmap_frames, request.masks}) {
    std::error_code ec;
    stdfs::create_directories(f, ec);
    if (ec) return fs::fail_at(f, ec.value());
  }
  // The file opened now is the one the analysis saw, or the source has changed; the frame step
  // then reads nothing but that file.
  const RoadRun run = road_run(ctx);
  TZ_TRY(input, run.open_external_input(material.source.path));
  // Worked out from the opened file in the same way as for a material, so that it can be compared
  // with the identity the analysis found. This covers a file swapped between the analysis and the
  // opening.
  TZ_TRY(
      opened_identity,
      InputSource::video(input.canonical()).identity_of({{input.canonical(), input.identity()}}));
  if (opened_identity != analysis.identity) return fail_message(std::string(kInputChanged));
  request.opened_as = input.identity();
  // The request holds plain pointers to input and policy, so both must outlive the call to
  // prepare_frames.
  request.opened = &input;
  TZ_TRY(prepared, video_road::prepare_frames(run, request));
  // The frames came from the open file: it must still be the file that was opened and checked
  // (not rewritten in place meanwhile), or none of them enters the project.
  struct stat now {};
  // Asks the open descriptor, not the path, so the answer concerns the very file the frames were
  // read from.
  if (::fstat(input.fd(), &now) != 0 || !(fs::FileIdentity::of(now) == input.identity()))
    return fail_message(std::string(kInputChanged));
  project::FrameState frames = video_road::frame_state_for(prepared);
  // When frames were thinned out, a rescue may go up to a fifth above the selection, but not past
  // the frames there are. With 100 selected the limit is 120 out of 1000 and 110 out of 110. The
  // inner min keeps the unsigned subtraction from wrapping when total is below selected, and
  // without a known source count the total equals the selection, which leaves no extra.
  if (material.frameRemovalFps || policy.frame_sampling_ratio || policy.frame_sampling_fps) {
    const uint64_t selected = frames.selected_frames.size();
    const uint64_t total = frames.bridge_source_frames.value_or(selected);
    frames.rescue_max_frames = selected + std::min(selected / 5, total - std::min(total, selected));
  }
  // A panorama video's frames carry the presentation times measured for its frame-time index.
  std::vector<media::FrameTime> times;
  if (request.panorama) {
    TZ_TRY(read, media::read_frame_times(work));
    times = std::move(read);
  }
  // The k-th listed file is paired with the k-th selected frame of the plan, so the listing must
  // come in extraction order. A file beyond the end of the plan has no source frame to name and
  // ends the preparation.
  TZ_TRY(listed, media::list_images(request.frames));
  for (size_t k = 0; k < listed.size(); ++k) {
    TZ_CHECK(ctx.check_cancelled());
    if (k >= prepared.plan.selected_frames.size())
      return fail_message(std::string(kMissingFrameMapping));
    const std::string file = listed[k].filename().string();
    // The prefix holds the source's position, so equal file names from two videos do not meet in
    // the shared folders.
    const std::string name = prefix + file;
    TZ_CHECK(copy_replacing(listed[k], ctx.paths.frames / name));
    TZ_CHECK(copy_replacing(request.colmap_frames / file, ctx.paths.colmap_frames / name));
    const stdfs::path mask = ctx.paths.masks / (name + ".png");
    // Removed even when no new mask follows. Otherwise a frame without a mask would keep one left
    // under the same name by an earlier attempt. A mask that does not exist is no error.
    if (::unlink(mask.c_str()) != 0 && errno != ENOENT) return fs::fail_at(mask, errno);
    if (is_file(request.masks / (file + ".png")))
      TZ_CHECK(copy_replacing(request.masks / (file + ".png"), mask));
    const auto& planned = prepared.plan.selected_frames[k];
    media::PanoramaFrameRecord record;
    record.prepared_name = name;
    record.batch_id = material.id;
    record.source_name = material.source.path.string();
    record.source_index = planned.source_frame_index;
    record.timestamp_seconds = planned.timestamp_seconds;
    // Matched by source frame number, not by position, since the index may hold frames that were
    // not selected. Without a match pts stays unset, as it does for every ordinary video, whose
    // list of times is empty.
    const auto time = std::find_if(times.begin(), times.end(), [&](const media::FrameTime& t) {
      return t.source_frame_index == planned.source_frame_index;
    });
    if (time != times.end()) record.pts = time->pts;
    out.panoramaRecords.push_back(std::move(record));
    out.names.push_back(name);
  }
  out.video = prepared.video;
  out.frames = std::move(frames);
  out.workingDimensions = Dimensions{prepared.width, prepared.height};
  return {};
}

// The images of a folder or list, read from the copies the run took of them.
Status prepare_image_set(CollectionContext& ctx, const MaterialInput& material,
                         const std::vector<stdfs::path>& members, const TakenImages& taken,
                         bool panorama, const std::string& prefix, SourceCheckpoint& out) {
  const std::string label(ctx.reshoot_project() ? kPreparingReshootImages : kPreparingImages);
  ApplicationActivity activity =
      ctx.runner.application_activity(PipelineStage::ExtractingFrames, label, members.size());
  const ImageFolders folders{ctx.paths.frames, ctx.paths.colmap_frames, ctx.paths.masks};
  const std::optional<uint32_t> version = ctx.inputs.ordinaryImagePreparationVersion;
  CancellationToken token = ctx.cancel.child();
  TZ_TRY(names,
         presets::await_blocking(
             kImagePreparationJob,
             [&]() -> Result<std::vector<std::string>> {
               return prepare_images_with_preparation(
                   taken.files, prefix, folders, panorama, ctx.quality(), token,
                   [&activity](uint64_t done, uint64_t total) { activity.update(done, total); },
                   version);
             },
             presets::failure_message()));
  activity.finish();
  for (size_t i = 0; i < names.size(); ++i) {
    // Read from the taken file, because the prepared image has already been turned upright and no
    // longer tells how the photo was stored.
    TZ_TRY(facts, image::inspect_image(taken.files[i]));
    media::PanoramaFrameRecord record;
    record.prepared_name = names[i];
    record.batch_id = material.id;
    // Records the user's own path, although the pixels came from the run's copy. names, members
    // and taken.files share one order, so index i means the same photo in each.
    record.source_name = members[i].string();
    record.orientation = facts.orientation;
    record.source_index = i;
    out.panoramaRecords.push_back(std::move(record));
  }
  out.names = std::move(names);
  out.originals = members;
  // Panoramas do not pass through the ordinary normalisation, so no version is recorded for them.
  if (!panorama) out.ordinaryImagePreparationVersion = version;
  return {};
}

// Every member of an image material opened once and taken into the source's work folder, the
// open files proven to be the ones the user confirmed; the analysis then reads those copies.
struct TakenMaterial {
  // The user's own paths, in the same order as the copies in taken.files.
  std::vector<stdfs::path> members;
  TakenImages taken;
  // Made from the copies, but carrying the identity of the files that were opened.
  inputs::MaterialAnalysis analysis;
};

Result<TakenMaterial> take_material(CollectionContext& ctx, const MaterialInput& material,
                                    const stdfs::path& work) {
  TZ_TRY(members, material.source.members());
  const RoadRun run = road_run(ctx);
  const fs::InputOpen open = run.external_opener();
  const stdfs::path folder = taken_folder(work);
  TZ_TRY(taken, take_images(open, material.source, members, folder, ctx.cancel));
  auto analysed = [&]() -> Result<inputs::MaterialAnalysis> {
    // Compared before any analysis, so a material that changed since it was confirmed is refused
    // without further work.
    if (!material.identity || taken.identity != *material.identity)
      return fail_message(std::string(kInputChanged));
    MaterialInput own = material;
    // The analysis gets a material that points at the copies, with an identity worked out for
    // those copies. Afterwards the identity of the opened files is put back, in the analysis and
    // in its projection result, because later runs compare the checkpoint with the confirmed
    // material.
    own.source = InputSource::images(taken.files);
    TZ_TRY(own_identity, own.source.identity());
    own.identity = own_identity;
    TZ_TRY(analysis, inputs::inspect_material(own, *ctx.state.generation_policy, ctx.quality(),
                                              ctx.runner.engine_paths()));
    analysis.identity = taken.identity;
    analysis.projectionDetection.source_identity = taken.identity;
    return analysis;
  }();
  if (!analysed) {
    // What was taken from a changed (or unreadable) material does not stay in the project.
    std::error_code ec;
    stdfs::remove_all(folder, ec);
    return std::unexpected(std::move(analysed).error());
  }
  return TakenMaterial{std::move(members), std::move(taken), std::move(*analysed)};
}

// The planner metrics of the material, kept for a single-material run, and the state saved with
// them; a failed save does not stop the preparation.
void observe_frame_plan(CollectionContext& ctx, const MaterialInput& material,
                        const inputs::MaterialAnalysis& analysis) {
  std::optional<PlannerFramePlanMetrics> metrics;
  if (analysis.video && analysis.plan)
    metrics = PlannerFramePlanMetrics::video(*analysis.video, *analysis.plan, ctx.quality(),
                                             ctx.state.generation_policy, material.frameRemovalFps);
  else if (!analysis.video && analysis.imageSequence)
    metrics = PlannerFramePlanMetrics::images(analysis.imageSequence->width,
                                              analysis.imageSequence->height,
                                              analysis.imageSequence->image_count);
  // A video without a plan, or images without sequence facts, gives no metrics, and then the state
  // is not saved here either.
  if (!metrics) return;
  observe_collection_frame(ctx.runner, ctx.inputs, material, analysis.identity, *metrics);
  if (auto saved = ctx.write_state(); !saved)
    spdlog::warn("Could not save source telemetry observation: {}", saved.error().display());
}

Status prepare_material(CollectionContext& ctx, const MaterialInput& material, uint64_t position) {
  const auto& runner = ctx.runner;
  const bool video = material.source.kind == InputSource::Kind::Video;
  const stdfs::path work = source_work_folder(ctx.paths, position);
  std::optional<TakenMaterial> taken;
  inputs::MaterialAnalysis analysis;
  // The two kinds need a different order. A video is inspected where it lies, so a changed one is
  // refused before the earlier work folder is moved aside. Images are copied into the work folder
  // before they are analysed, so the fresh folder must exist first.
  if (video) {
    TZ_TRY(inspected, inputs::inspect_material(material, *ctx.state.generation_policy,
                                               ctx.quality(), runner.engine_paths()));
    analysis = std::move(inspected);
    if (!material.identity || analysis.identity != *material.identity)
      return fail_message(std::string(kInputChanged));
    TZ_CHECK(fresh_work_folder(work));
  } else {
    TZ_CHECK(fresh_work_folder(work));
    TZ_TRY(took, take_material(ctx, material, work));
    taken = std::move(took);
    analysis = taken->analysis;
  }
  TZ_TRY(projection, inputs::projection(material, analysis));
  observe_frame_plan(ctx, material, analysis);

  const std::string prefix = source_prefix(ctx.paths.identifier, position);

  SourceCheckpoint source;
  source.id = material.id;
  source.identity = analysis.identity;
  source.projection = projection;
  source.imageSequence = analysis.imageSequence;
  source.dimensions = analysis.dimensions;
  // While this source is prepared its substages follow its own kind.
  const bool panorama = projection == media::VideoProjection::Equirectangular;
  // Set before the preparation starts, since the progress events sent during it depend on the kind
  // of source.
  runner.events().set_substage_code(panorama ? 1 : 0);
  runner.events().set_panorama_images(!video);
  if (video) {
    if (!analysis.video) return fail_message("Missing video facts of a video material");
    TZ_CHECK(prepare_video(ctx, material, analysis, projection, prefix, work, source));
  } else {
    // The taken files stay: the later stages that read the originals (their GPS, their
    // orientation) read them there.
    TZ_CHECK(
        prepare_image_set(ctx, material, taken->members, taken->taken, panorama, prefix, source));
  }
  // Comes last on purpose: after a failure above, the checkpoint holds no entry for a
  // half-prepared source.
  return write_source(ctx, std::move(source));
}

// The frames of a frozen video source, extracted again from the video (the run's own step: the
// events belong to the material and the extraction announces FFmpeg).
Status restore(CollectionContext& ctx, const MaterialInput& material,
               const SourceCheckpoint& saved) {
  TZ_TRY(restored, restore_frozen_video_source(ctx.runner, ctx.paths, material, saved));
  return write_source(ctx, std::move(restored));
}

}  // namespace

std::string source_prefix(const std::string& project_id, uint64_t position) {
  // Position 12 gives "_s0012_" after the project id. taken_original reads these digits back at
  // fixed offsets, so the form must not change on one side alone.
  return fmt::format("b{}_s{:04}_", project::uuid_simple(project_id), position);
}

stdfs::path source_work_folder(const project::ProjectPaths& paths, uint64_t position) {
  // Uses the same four digits as the prefix, which is how taken_original gets from an image name
  // to this folder.
  return paths.work / "inputs" / fmt::format("{:04}", position);
}

Status prepare_materials(CollectionContext& ctx) {
  // A copy, so the references used in the loop stay valid whatever the preparation does to
  // ctx.inputs.
  const std::vector<MaterialInput> materials = ctx.inputs.request.items;
  // p counts kept and restored materials too, so a material's prefix and work folder depend on its
  // place in the request and not on what was skipped before it.
  for (uint64_t p = 0; p < materials.size(); ++p) {
    const MaterialInput& material = materials[p];
    ctx.runner.events().source(material.id);
    if (reusable(ctx, material)) continue;
    TZ_CHECK(ctx.check_cancelled());
    // Just saved sources with video facts qualify. An image material finds no match here and is
    // prepared again from its files.
    auto saved = std::find_if(
        ctx.inputs.recoverySources.begin(), ctx.inputs.recoverySources.end(),
        [&](const SourceCheckpoint& s) { return s.id == material.id && s.video.has_value(); });
    if (saved != ctx.inputs.recoverySources.end()) {
      TZ_CHECK(restore(ctx, material, *saved));
      continue;
    }
    TZ_CHECK(prepare_material(ctx, material, p));
  }
  // Events after the loop belong to the whole collection, no longer to the last material.
  ctx.runner.events().source(std::nullopt);
  return {};
}

}  // namespace tz::pipeline::collection
