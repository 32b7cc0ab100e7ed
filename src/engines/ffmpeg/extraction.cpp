/*
 * Runs FFmpeg once to write only the planned source frames of a video, then works out from
 * per-frame statistics which source frame each image came from before giving the images their
 * source-index names. Control runs straight through extract_selected_frames: validate the plan,
 * refuse occupied folders, write a filter script, run, read the statistics, assess, rename, mirror
 * and check. The sorted plan feeds the filter expression and the assessment, so both see the same
 * frames in the same order. The work-file paths tie the script, the FFmpeg arguments, the
 * statistics reader and the cleanup together. Renaming pairs images with records by position, so
 * it runs only once the mapping is accepted.
 */
#include "engines/ffmpeg/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "engines/ffmpeg/features.h"
#include "engines/ffmpeg/frame_map.h"
#include "engines/ffmpeg/showinfo.h"

namespace tz::engines {

namespace {

// The captured output kept per stream: enough for the failure detail and the last progress
// block, bounded however many showinfo lines a long video produces.
constexpr size_t kOutputTail = 1u << 20;

// Paths only; nothing here owns or deletes the files. mask_stats is set exactly when the run has
// alpha, and the mask code dereferences it on that condition.
struct WorkFiles {
  stdfs::path script, frame_stats, frame_map;
  std::optional<stdfs::path> mask_stats;
};

// For frames "out/frames" the files go into "out"; a bare "frames" has no parent, so they go into
// that folder itself. The script and statistics share one fresh id, which keeps runs with the same
// parent apart, while the frame map has a fixed name that readers can find.
WorkFiles work_files(const stdfs::path& frames, bool alpha) {
  const stdfs::path parent = frames.has_parent_path() ? frames.parent_path() : frames;
  const std::string id = crypto::uuid_v4();
  WorkFiles w;
  w.script = parent / fmt::format("frame-selection-{}.ffscript", id);
  w.frame_stats = parent / fmt::format("frame-selection-{}-frames.stats", id);
  if (alpha) w.mask_stats = parent / fmt::format("frame-selection-{}-masks.stats", id);
  w.frame_map = parent / kFrameMapFileName;
  return w;
}

// Returns the result of close() because a write error may surface only there. The descriptor is
// closed before FFmpeg is started on the file.
Status write_script(const stdfs::path& path, std::string_view text) {
  TZ_TRY(fd, fs::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  TZ_CHECK(fs::write_all(fd.get(), text));
  return fd.close();
}

// A folder that cannot be listed counts as 0. That suits the failure record, where a second error
// would hide the one being reported.
uint64_t count_or_zero(const stdfs::path& folder, std::string_view ext) {
  auto p = image_paths(folder, ext);
  return p ? p->size() : 0;
}

// Directory order is unspecified, so the paths are sorted by their bytes. This equals numeric
// order only for zero-padded numbers: "10" sorts before "9", but "09" before "10".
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

// Index 1234 gives "frame_0000001234.jpg", or ".png" with alpha. Padding to ten digits makes byte
// order follow source order; a longer index is written in full, not cut.
std::string selected_frame_name(uint64_t source_index, bool alpha) {
  return fmt::format("frame_{:010}.{}", source_index, alpha ? "png" : "jpg");
}

// Works on its own copy, so the caller's plan keeps its order. Everything after this may rely on a
// non-empty plan with finite timestamps and strictly rising source indices.
Result<std::vector<media::PlannedFrame>> validated_selected_frames(
    std::vector<media::PlannedFrame> planned) {
  if (planned.empty()) return fail_message("Quality v2 did not select any source frames");
  for (const auto& f : planned)
    if (!std::isfinite(f.timestamp_seconds))
      return fail_message("Quality v2 frame plan contains a non-finite timestamp");
  std::stable_sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) {
    return a.source_frame_index < b.source_frame_index;
  });
  // After sorting, equal indices are neighbours, so one pass finds them: 7, 3, 7 becomes 3, 7, 7
  // and is refused at i = 2. A single-frame plan skips the loop.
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
  // Checked before the first rename, since pairing by position means nothing when the counts
  // differ.
  if (images.size() != records.size())
    return fail_message(
        fmt::format("FFmpeg frame mapping contains {} records but {} images were written",
                    records.size(), images.size()));
  for (size_t i = 0; i < images.size(); ++i)
    TZ_CHECK(
        rename_to(images[i], frames / selected_frame_name(records[i].source_frame_index, alpha)));
  if (!alpha) return {};
  // Masks are named from the frame records, not from their own, so mask i always gets the name of
  // frame i. The assessment has already been given both record lists.
  TZ_TRY(mask_images, sorted_images(masks, "png"));
  if (mask_images.size() != records.size())
    return fail_message("Quality v2 alpha mask count mismatch");
  // A mask is named after the whole frame file name plus ".png": source index 250 gives
  // "frame_0000000250.png.png". validate_extraction looks masks up under exactly that name.
  for (size_t i = 0; i < mask_images.size(); ++i)
    TZ_CHECK(
        rename_to(mask_images[i],
                  masks / (selected_frame_name(records[i].source_frame_index, true) + ".png")));
  return {};
}

}  // namespace

Result<FrameExtractionResult> extract_selected_frames(
    const stdfs::path& ffmpeg, const stdfs::path& video, const stdfs::path& frames,
    const stdfs::path& colmap_frames, const stdfs::path& masks,
    const std::vector<media::PlannedFrame>& planned_in, const process::ProcessManager& manager,
    const std::optional<TargetSize>& target, bool alpha, const ExtractionOptions& options) {
  // Preparation.
  {
    struct stat st {};
    // stat() follows links, so a link to a video is accepted, while a folder, a pipe or a missing
    // path is refused before any output folder is touched.
    if (::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(Error::unsupported_path(video));
  }
  TZ_TRY(plan, validated_selected_frames(planned_in));
  // Has to come before FFmpeg runs: images already in the folders would be counted and sorted
  // together with the new ones and break the pairing with the records.
  TZ_CHECK(ensure_clean_output(frames, colmap_frames, masks));
  TZ_CHECK(fs::make_dirs(frames));
  TZ_CHECK(fs::make_dirs(colmap_frames));
  if (alpha) TZ_CHECK(fs::make_dirs(masks));
  // The frame map of an earlier run is removed right after this, so that a run which stops early
  // cannot leave an old map looking like its own. A missing map is normal, hence the ignored
  // result.
  const WorkFiles work = work_files(frames, alpha);
  ::unlink(work.frame_map.c_str());

  // Asked for before the script is written, because both the script and the arguments depend on
  // where the statistics come from.
  TZ_TRY(features, ffmpeg_features(manager, ffmpeg));
  const FrameStatsSource stats_source = features.stats_source();
  TZ_CHECK(write_script(work.script, selected_filter_script(selection_expression(plan), alpha,
                                                            target, stats_source)));

  // Run.
  std::shared_ptr<ShowinfoCollector> showinfo;
  // From here on a non-null showinfo also serves as the flag for this source. It is shared because
  // the callback moves away with the spec, while the collected lines are still needed after the
  // run.
  if (stats_source == FrameStatsSource::Showinfo)
    showinfo = std::make_shared<ShowinfoCollector>(plan.size() + 2);
  process::ProcessSpec spec;
  spec.program = ffmpeg;
  spec.args = selected_frame_extraction_args(video, frames, masks, work.script, alpha,
                                             work.frame_stats, work.mask_stats, stats_source);
  if (frames.has_parent_path()) spec.working_dir = frames.parent_path();
  spec.log_path = options.log_path;
  spec.cancel = options.cancel;
  if (showinfo) {
    // Only stderr lines reach the collector, and they do so before the caller's observer sees
    // them. The observer still gets every update, and may be empty.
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
  // No result at all passes the error on as it came; a run that ended without success is turned
  // into a message below. Both paths drop the statistics, and the script is already gone.
  if (!run) {
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    return std::unexpected(std::move(run).error());
  }
  if (!run->success) {
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    // The exit code may be absent: code 1 reads "exit code Some(1)", no code reads "exit code
    // None".
    const auto& code = run->termination.exit_code;
    const std::string detail = run->failure_detail();
    return fail_message(
        fmt::format("FFmpeg failed to extract the Quality v2 frame list, exit code {}{}",
                    code ? fmt::format("Some({})", *code) : std::string("None"),
                    detail.empty() ? std::string() : "\n" + detail));
  }
  // Recorded in the frame map and the summary only; the assessment does not receive it, so dropped
  // frames alone do not decide the verdict.
  const std::optional<uint64_t> drop = last_progress_value(run->stdout_text, "drop_frames");
  // Older FFmpeg: the statistics files are written from what the showinfo filters logged. A
  // failed write leaves a file the reader refuses, which the proof reports.
  if (showinfo) (void)showinfo->write_stats(work.frame_stats, work.mask_stats);

  // Statistics.
  const std::string_view ext = alpha ? "png" : "jpg";
  // Shared exit for unreadable statistics: records what is known in the frame map, logs it,
  // removes the statistics and returns the error. The message is moved last because the map and
  // the log need it first.
  auto give_up = [&](std::string message, std::vector<EncodedFrameMapping> frame_records,
                     uint64_t mask_images) -> std::unexpected<Error> {
    FrameExtractionManifest m;
    m.planned = plan;
    m.emitted_frames = std::move(frame_records);
    m.output_frame_count = count_or_zero(frames, ext);
    m.output_mask_count = mask_images;
    m.drop_frames = drop;
    m.mapping_valid = false;
    m.error = message;
    persist_frame_manifest(work.frame_map, m);
    append_frame_mapping_log(message, options.log_path);
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    return fail_message(std::move(message));
  };
  auto frame_records = read_frame_stats(work.frame_stats, plan.size());
  if (!frame_records)
    return give_up(fmt::format("FFmpeg exact frame statistics are unavailable: {}",
                               frame_records.error().display()),
                   {}, 0);
  // Absent means that no masks were asked for, which differs from an empty list, where masks were
  // expected but none was recorded.
  std::optional<std::vector<EncodedFrameMapping>> mask_records;
  if (alpha) {
    auto r = read_frame_stats(*work.mask_stats, plan.size());
    if (!r)
      return give_up(fmt::format("FFmpeg alpha-mask frame statistics are unavailable: {}",
                                 r.error().display()),
                     std::move(*frame_records), count_or_zero(masks, "png"));
    mask_records = std::move(*r);
  }
  // A listing failure is returned as it is, without a frame map, unlike the failures that go
  // through give_up.
  auto frame_images = image_paths(frames, ext);
  if (!frame_images) {
    cleanup_frame_stats(work.frame_stats, work.mask_stats);
    return std::unexpected(std::move(frame_images).error());
  }
  uint64_t mask_images = 0;
  if (alpha) {
    auto m = image_paths(masks, "png");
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
  {
    // Written for both verdicts, before the images are renamed, so a refused mapping leaves its
    // records for diagnosis. Only a refused one carries an error text.
    FrameExtractionManifest m;
    m.planned = plan;
    m.emitted_frames = *frame_records;
    m.emitted_masks = mask_records;
    m.output_frame_count = frame_images->size();
    m.output_mask_count = mask_images;
    m.drop_frames = drop;
    m.missing = a.missing;
    m.unexpected = a.unexpected;
    m.mapping_valid = a.valid;
    if (!a.valid) m.error = summary;
    persist_frame_manifest(work.frame_map, m);
  }
  append_frame_mapping_log(summary, options.log_path);
  // The statistics have been read into memory by now, and cleaning up before the verdict is tested
  // covers both outcomes with one call.
  cleanup_frame_stats(work.frame_stats, work.mask_stats);
  if (!a.valid) return fail_message(summary);

  // Renaming, mirroring and the output checks.
  TZ_CHECK(rename_selected_outputs(frames, masks, alpha, *frame_records));
  // Follows the renaming so that the copies take the final names; validate_extraction then
  // compares the two folders by name.
  TZ_CHECK(mirror_images(frames, colmap_frames));
  return validate_extraction(frames, colmap_frames, masks, alpha);
}

}  // namespace tz::engines
