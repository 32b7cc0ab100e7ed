#include "engines/ffmpeg/extraction/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/files/private_umask.h"
#include "core/files/staging.h"
#include "core/process/ffmpeg_input.h"
#include "core/records/crypto.h"
#include "engines/ffmpeg/extraction/frame_map.h"
#include "engines/ffmpeg/extraction/showinfo.h"
#include "engines/ffmpeg/features.h"
#include "media/video/bridge_backfill.h"

namespace tz::engines {

namespace {

// The captured output kept per stream: enough for the failure detail and the last progress
// block, bounded however many showinfo lines a long video produces.
constexpr size_t kOutputTail = 1u << 20;

// The script and statistics are work files of the run's own and sit in its held staging folder,
// not beside the frames folder, where whoever else may write the parent folder could put a link
// or a file of theirs at their names between this run's writes and FFmpeg's reads (FFmpeg reads
// the script and writes the statistics by name). The frame map is written in the staging folder
// first and renamed into the parent.
struct WorkFiles {
  stdfs::path script, frame_stats, frame_map, staged_frame_map;
  std::optional<stdfs::path> mask_stats;
};

WorkFiles work_files(const stdfs::path& parent, const stdfs::path& staging, bool alpha) {
  const std::string id = crypto::uuid_v4();
  WorkFiles w;
  w.script = staging / fmt::format("frame-selection-{}.ffscript", id);
  w.frame_stats = staging / fmt::format("frame-selection-{}-frames.stats", id);
  if (alpha) w.mask_stats = staging / fmt::format("frame-selection-{}-masks.stats", id);
  w.frame_map = parent / kFrameMapFileName;
  w.staged_frame_map = staging / kFrameMapFileName;
  return w;
}

// The script is a new file of this run (a fresh UUID in its name): never written through an
// existing name.
Status write_script(const stdfs::path& path, std::string_view text) {
  auto fd = fs::create_exclusive(path, 0666);
  if (!fd) return fs::fail_at(path, fd.error());
  TZ_CHECK(fs::write_all(fd->get(), text));
  return fd->close();
}

uint64_t count_or_zero(const stdfs::path& folder, std::string_view ext) {
  auto p = image_paths(folder, ext);
  return p ? p->size() : 0;
}

Result<std::vector<stdfs::path>> sorted_images(const stdfs::path& folder, std::string_view ext) {
  TZ_TRY(paths, image_paths(folder, ext));
  std::sort(paths.begin(), paths.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.native() < b.native(); });
  return paths;
}

Status rename_to(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace

std::string selected_frame_name(uint64_t source_index, bool alpha) {
  return media::frame_image_name(source_index, alpha);
}

Result<std::vector<media::PlannedFrame>> validated_selected_frames(
    std::vector<media::PlannedFrame> planned) {
  if (planned.empty()) return fail_message("Quality v2 did not select any source frames");
  for (const auto& f : planned)
    if (!std::isfinite(f.timestamp_seconds))
      return fail_message("Quality v2 frame plan contains a non-finite timestamp");
  std::stable_sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) {
    return a.source_frame_index < b.source_frame_index;
  });
  for (size_t i = 1; i < planned.size(); ++i)
    if (planned[i].source_frame_index == planned[i - 1].source_frame_index)
      return fail_message("Quality v2 frame plan contains duplicate source indices");
  return planned;
}

namespace {

// Renames FFmpeg's sequence-numbered outputs after their source frames, pairing the i-th image
// in byte order with the i-th statistics record.
Status rename_selected_outputs(const stdfs::path& frames, const stdfs::path& masks, bool alpha,
                               const std::vector<EncodedFrameMapping>& records) {
  const std::string_view ext = alpha ? "png" : "jpg";
  TZ_TRY(images, sorted_images(frames, ext));
  if (images.size() != records.size())
    return fail_message(
        fmt::format("FFmpeg frame mapping contains {} records but {} images were written",
                    records.size(), images.size()));
  for (size_t i = 0; i < images.size(); ++i)
    TZ_CHECK(
        rename_to(images[i], frames / selected_frame_name(records[i].source_frame_index, alpha)));
  if (!alpha) return {};
  TZ_TRY(mask_images, sorted_images(masks, "png"));
  if (mask_images.size() != records.size())
    return fail_message("Quality v2 alpha mask count mismatch");
  for (size_t i = 0; i < mask_images.size(); ++i)
    TZ_CHECK(
        rename_to(mask_images[i],
                  masks / (selected_frame_name(records[i].source_frame_index, true) + ".png")));
  return {};
}

}  // namespace

Result<FrameExtractionResult> extract_selected_frames(
    const stdfs::path& ffmpeg, const stdfs::path& video, const stdfs::path& frames_in,
    const stdfs::path& colmap_in, const stdfs::path& masks_in,
    const std::vector<media::PlannedFrame>& planned_in, const process::ProcessManager& manager,
    const std::optional<TargetSize>& target, bool alpha, const ExtractionOptions& options) {
  // Preparation.
  {
    struct stat st {};
    if (::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(Error::unsupported_path(video));
  }
  TZ_TRY(plan, validated_selected_frames(planned_in));
  // Every parent below is taken of a normalised path: "out/" and "out" name the same folder.
  TZ_TRY(frames, fs::destination_folder(frames_in));
  TZ_TRY(colmap_frames, fs::destination_folder(colmap_in));
  TZ_TRY(masks, fs::destination_folder(masks_in));
  TZ_CHECK(ensure_clean_output(frames, colmap_frames, masks));
  // FFmpeg writes only into a folder of this run's own; the destinations change when the frame
  // map has proven the result, and a failed or cancelled run takes its staging folder with it.
  // Everything below is reached through the staging folder as this run holds it, FFmpeg
  // included (it inherits the descriptor).
  TZ_TRY(staging, fs::Staging::beside(frames, ".frame-extraction-", options.modes));
  const stdfs::path& held = staging.held();
  const stdfs::path s_frames = held / "frames", s_colmap = held / "colmap",
                    s_masks = held / "masks";
  TZ_CHECK(fs::make_dirs(s_frames));
  TZ_CHECK(fs::make_dirs(s_colmap));
  if (alpha) TZ_CHECK(fs::make_dirs(s_masks));
  const WorkFiles work = work_files(frames.parent_path(), held, alpha);
  // The frame map is the run's record of its frames: an export's has the frames' mode.
  const mode_t map_mode = options.modes == fs::OutputModes::Export ? fs::export_file_mode() : 0600;

  TZ_TRY(features, ffmpeg_features(manager, ffmpeg));
  const FrameStatsSource stats_source = features.stats_source();
  TZ_CHECK(write_script(work.script, selected_filter_script(selection_expression(plan), alpha,
                                                            target, stats_source)));

  // Run.
  std::shared_ptr<ShowinfoCollector> showinfo;
  if (stats_source == FrameStatsSource::Showinfo)
    showinfo = std::make_shared<ShowinfoCollector>(plan.size() + 2);
  process::ProcessSpec spec;
  spec.program = ffmpeg;
  spec.args = selected_frame_extraction_args(video, s_frames, s_masks, work.script, alpha,
                                             work.frame_stats, work.mask_stats, stats_source);
  spec.working_dir = frames.parent_path();
  ffmpeg_input::pass_input(spec, video);
  spec.inherited_fds.push_back(staging.fd());
  spec.log_path = options.log_path;
  spec.cancel = options.cancel;
  if (showinfo) {
    spec.on_update = [showinfo, observer = options.observer](const process::ProcessUpdate& u) {
      if (const auto* o = std::get_if<process::ProcessUpdate::Output>(&u.event);
          o && o->stream == process::ProcessStream::Stderr)
        showinfo->observe(o->line);
      if (observer) observer(u);
    };
  } else {
    spec.on_update = options.observer;
  }
  // The showinfo lines are read as plain text: no colour codes, whatever the user's settings.
  process::Environment env;
  if (showinfo) env.emplace_back("AV_LOG_FORCE_NOCOLOR", "1");
  // Standard output is read for its last progress block: a bounded tail, never a capped head.
  auto run = manager.with_output_tail_limit(kOutputTail)
                 .with_structured_stdout_limit(std::nullopt)
                 .run_with_environment(std::move(spec), env);
  ::unlink(work.script.c_str());
  if (!run) {
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    return std::unexpected(std::move(run).error());
  }
  if (!run->success) {
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    const auto& code = run->termination.exit_code;
    const std::string detail = run->failure_detail();
    return fail_message(
        fmt::format("FFmpeg failed to extract the Quality v2 frame list, exit code {}{}",
                    code ? fmt::format("Some({})", *code) : std::string("None"),
                    detail.empty() ? std::string() : "\n" + detail));
  }
  const std::optional<uint64_t> drop = last_progress_value(run->stdout_text, "drop_frames");
  // Older FFmpeg: the statistics files are written from what the showinfo filters logged. A
  // failed write leaves a file the reader refuses, which the proof reports.
  if (showinfo) (void)showinfo->write_stats(work.frame_stats, work.mask_stats);

  // Statistics. A frame map that does not prove the result is recorded only where no frame map
  // is yet: an earlier map is never replaced by a failure.
  const std::string_view ext = alpha ? "png" : "jpg";
  auto give_up = [&](std::string message, std::vector<EncodedFrameMapping> frame_records,
                     uint64_t mask_images) -> std::unexpected<Error> {
    FrameExtractionManifest m;
    m.planned = plan;
    m.emitted_frames = std::move(frame_records);
    m.output_frame_count = count_or_zero(s_frames, ext);
    m.output_mask_count = mask_images;
    m.drop_frames = drop;
    m.mapping_valid = false;
    m.error = message;
    persist_failed_frame_manifest(work.frame_map, work.staged_frame_map, m, map_mode);
    append_frame_mapping_log(message, options.log_path);
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    return fail_message(std::move(message));
  };
  auto frame_records = read_frame_stats(work.frame_stats, plan.size());
  if (!frame_records)
    return give_up(fmt::format("FFmpeg exact frame statistics are unavailable: {}",
                               frame_records.error().display()),
                   {}, 0);
  std::optional<std::vector<EncodedFrameMapping>> mask_records;
  if (alpha) {
    auto r = read_frame_stats(*work.mask_stats, plan.size());
    if (!r)
      return give_up(fmt::format("FFmpeg alpha-mask frame statistics are unavailable: {}",
                                 r.error().display()),
                     std::move(*frame_records), count_or_zero(s_masks, "png"));
    mask_records = std::move(*r);
  }
  auto frame_images = image_paths(s_frames, ext);
  if (!frame_images) {
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    return std::unexpected(std::move(frame_images).error());
  }
  uint64_t mask_images = 0;
  if (alpha) {
    auto m = image_paths(s_masks, "png");
    if (!m) {
      cleanup_frame_stats(work.frame_stats, work.mask_stats);
      return std::unexpected(std::move(m).error());
    }
    mask_images = m->size();
  }
  const FrameMappingAssessment a = assess_frame_mapping(plan, *frame_records, mask_records,
                                                        frame_images->size(), mask_images, alpha);
  const std::string summary =
      frame_mapping_summary(plan, *frame_records, frame_images->size(), mask_images, drop, a);
  FrameExtractionManifest manifest;
  manifest.planned = plan;
  manifest.emitted_frames = *frame_records;
  manifest.emitted_masks = mask_records;
  manifest.output_frame_count = frame_images->size();
  manifest.output_mask_count = mask_images;
  manifest.drop_frames = drop;
  manifest.missing = a.missing;
  manifest.unexpected = a.unexpected;
  manifest.mapping_valid = a.valid;
  if (!a.valid) manifest.error = summary;
  append_frame_mapping_log(summary, options.log_path);
  cleanup_frame_stats(work.frame_stats, work.mask_stats);
  if (!a.valid) {
    persist_failed_frame_manifest(work.frame_map, work.staged_frame_map, manifest, map_mode);
    return fail_message(summary);
  }

  // Renaming, mirroring and the output checks, all inside the staging folder.
  TZ_CHECK(rename_selected_outputs(s_frames, s_masks, alpha, *frame_records));
  TZ_CHECK(mirror_images(s_frames, s_colmap));
  TZ_TRY(result, validate_extraction(s_frames, s_colmap, s_masks, alpha));
  TZ_CHECK(write_frame_manifest(work.staged_frame_map, manifest, map_mode));
  if (options.modes == fs::OutputModes::Export) TZ_CHECK(staging.give_export_modes());

  // Installation: the proven files move into place beside whatever else the folders hold, and
  // the frame map follows them. Anything failing undoes the moves made so far.
  if (options.cancel && options.cancel->cancelled()) return fail(Error::cancelled());
  TZ_CHECK(ensure_clean_output(frames, colmap_frames, masks));
  fs::Installation install(options.modes);
  TZ_CHECK(install.move_files(s_frames, frames));
  TZ_CHECK(install.move_files(s_colmap, colmap_frames));
  if (alpha) TZ_CHECK(install.move_files(s_masks, masks));
  if (::rename(work.staged_frame_map.c_str(), work.frame_map.c_str()) != 0)
    return fs::fail_at(work.frame_map, errno);
  install.commit();
  return result;
}

}  // namespace tz::engines
