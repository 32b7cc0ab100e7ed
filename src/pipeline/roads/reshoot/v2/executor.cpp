/*
 * Carries a version-2 re-shoot from a frozen source to a trained result: it copies the source's
 * files, adds the new capture beside them, extracts features, matches, registers the new images,
 * georeferences and trains. execute_reshoot_v2 fixes the order and leaves the heavy work to the
 * ExecutorSteps callbacks. Progress holds the working copies of the checkpoint and recipe. A
 * finished step sets its flag there and saves, and a resumed run skips the steps whose flags are
 * set. Copied files are synced before the flag that vouches for them is saved.
 */
#include "pipeline/roads/reshoot/v2/executor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/files/fs.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/reshoot/connection/coordinates.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/reshoot/source/identity.h"
#include "pipeline/roads/reshoot/incremental/matching.h"
#include "pipeline/roads/video/checkpoints.h"
#include "presets/trainer_profile.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;
using project::PipelineStage;
using project::PipelineStateFile;
using project::ReshootRecipe;
using project::ReshootState;

using video_road::reset_directory;

namespace {

// The user sees this one message whichever way registration is refused; the exact reason goes to
// the log.
constexpr std::string_view kOverlapFailure =
    "补拍画面没有成功加入原项目。请确保新旧素材有足够重叠。";

// A step's progress display, finished when the step ends however it ends.
class Activity {
 public:
  Activity(const ExecutorRun& run, PipelineStage stage, std::string_view label, uint64_t total)
      : total_(total) {
    // Without an open_activity callback, open_ keeps empty callbacks and the display calls do
    // nothing.
    if (run.open_activity) open_ = run.open_activity(stage, label, total);
  }
  // The destructor finishes the display, so a copy would finish it a second time.
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  ~Activity() {
    if (open_.finish) open_.finish();
  }
  // advance counts one more item, while show sets the absolute count, for steps that report how
  // many are done so far.
  void advance() { show(done_ + 1); }
  void show(uint64_t done) {
    done_ = done;
    if (open_.update) open_.update(done_, total_);
  }

 private:
  StepActivity open_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
};

// The executor's working copies, saved together after every step.
struct Progress {
  // run, metadata and state belong to execute_reshoot_v2 and must outlive this object; reshoot and
  // recipe are copies that reach state only through save.
  const ExecutorRun& run;
  const project::ProjectMetadata& metadata;  // its source path is the new capture
  PipelineStateFile& state;
  ReshootState reshoot;
  ReshootRecipe recipe;

  // Replaces state.reshoot as a whole, so whatever another function wrote there has to be copied
  // into reshoot before the next save or it is lost.
  Status save() { return save_recipe(*run.manager, run.paths, state, reshoot, recipe); }
  void stage(PipelineStage s, std::string_view message) const {
    if (run.on_stage) run.on_stage(s, message);
  }
  void log(PipelineStage s, std::string_view line) const {
    if (run.on_log) run.on_log(s, line);
  }
};

bool exists_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Looks only at the folder's top level, and a folder that is missing or cannot be read counts as
// having no files.
bool folder_has_files(const stdfs::path& folder) {
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

// A name from a record joined to a folder only when it stays inside it.
Result<stdfs::path> inside(const stdfs::path& folder, std::string_view name) {
  // The check has to precede the join, because joining an absolute path with / would discard the
  // folder altogether.
  if (!sfm::is_safe_image_name(name)) return fail(Error::unsupported_path(stdfs::path(name)));
  return folder / stdfs::path(std::string(name));
}

// Copies, then makes the folders' new entries durable, so the flag saved next names files that
// survive a crash.
struct CopyBatch {
  const CancellationToken& cancel;
  std::set<stdfs::path> folders;

  Status copy(const stdfs::path& from, const stdfs::path& to) {
    TZ_CHECK(fs::make_parent_dirs(to));
    TZ_CHECK(copy_reshoot_file(from, to, cancel));
    // The set keeps each target folder once, so a thousand files copied into one folder cost a
    // single folder sync.
    folders.insert(to.parent_path());
    return {};
  }
  Status sync() {
    for (const stdfs::path& f : folders) TZ_CHECK(fs::fsync_dir(f));
    folders.clear();
    return {};
  }
};

// Marks the files of the new capture in folders shared with the source: batch a1 gives
// reshoot_a1_. The closing underscore keeps a1 from also matching the files of batch a10.
std::string batch_prefix(const ReshootRecipe& recipe) {
  return "reshoot_" + recipe.batch_id + "_";
}

// COLMAP reads its image and camera lists line by line and splits at white space, so every
// line is checked before the file is written.
Status write_lines(const stdfs::path& file, const std::vector<std::string>& lines) {
  // All lines are checked before the file is opened, so a refused name leaves an existing list as
  // it was.
  for (const std::string& line : lines) TZ_CHECK(reshoot_incremental::check_list_name(line));
  std::string text;
  // Newlines go between lines and not after the last one; an empty list gives an empty file.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  TZ_CHECK(fs::make_parent_dirs(file));
  // O_TRUNC replaces the list of an earlier attempt, and O_NOFOLLOW refuses to write through a
  // symbolic link in the file's place.
  TZ_TRY(fd, fs::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  TZ_CHECK(fs::write_all(fd.get(), text));
  TZ_CHECK(fs::fsync_fd(fd.get()));
  // The result of close is returned too, so an error that shows only on closing still fails the
  // step.
  return fd.close();
}

// Unlike folder_has_files, a folder that cannot be read is an error here, so callers never take it
// for an empty one.
Result<std::vector<stdfs::path>> sorted_files(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  if (ec) return fs::fail_at(folder, ec.value());
  // Directory order is unspecified, so sorting makes the numbering in prepare_new_capture
  // repeatable. The order is by characters: frame_10 comes before frame_9 unless the numbers are
  // padded.
  std::sort(out.begin(), out.end(),
            [](const stdfs::path& a, const stdfs::path& b) { return a.filename() < b.filename(); });
  return out;
}

// Admits 1 to 64 ASCII letters, digits and hyphens. That shuts out path separators and dots, and
// also the underscore that ends the batch prefix.
bool valid_batch_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Status check_entry(const PipelineStateFile& state, const project::ProjectMetadata& metadata,
                   const ExecutorSteps& steps) {
  if (!state.reshoot) return fail_message("Missing reshoot checkpoint");
  if (!state.reshoot->recipe) return fail_message("Missing reshoot recipe");
  const ReshootRecipe& r = *state.reshoot->recipe;
  // An absent normal_parameters_version is accepted; execute_reshoot_v2 then skips both the camera
  // decision and the resolution plan.
  if (r.version != 2 || (r.normal_parameters_version && *r.normal_parameters_version != 1) ||
      (r.camera_assignment && r.camera_assignment->version != 1))
    return fail_message("Unsupported reshoot recipe");
  // The batch identifier becomes part of file names in the project's image folders.
  if (!valid_batch_id(r.batch_id)) return fail_message("Unsupported reshoot recipe");
  // Both identities are taken again on each entry, resumed runs included, so cached steps are not
  // continued on top of a different source or capture.
  TZ_TRY(source, steps.source_identity());
  if (source != r.options.source_identity) return fail(reshoot_source::changed());
  // A recipe without a stored identity cannot be compared, so it is treated like a changed input.
  if (!r.stored_input_identity) return fail(reshoot_source::changed());
  TZ_TRY(input, steps.input_identity(metadata.source_path));
  if (input != *r.stored_input_identity) return fail(reshoot_source::changed());
  return {};
}

Status copy_source(Progress& p, const FrozenCopySource& source, const ExecutorSteps& steps,
                   bool panorama) {
  const auto& paths = p.run.paths;
  p.stage(PipelineStage::ExtractingFrames, "正在复用原项目的相机与重建结果");
  // An interrupted copy is not continued: the four folders are reset and the files are listed and
  // copied from the beginning.
  for (const stdfs::path& f : {paths.frames, paths.colmap_frames, paths.masks, paths.colmap})
    TZ_CHECK(reset_directory(f));
  // Every file to copy, listed first so the display can count against the total.
  std::vector<std::pair<stdfs::path, stdfs::path>> files;
  // Each name stands for an image in frames and one of the same name in colmap_frames. Names come
  // from a record, so both ends of each copy go through inside.
  for (const std::string& name : source.names) {
    TZ_TRY(from_frame, inside(source.frames, name));
    TZ_TRY(to_frame, inside(paths.frames, name));
    files.emplace_back(from_frame, to_frame);
    TZ_TRY(from_colmap, inside(source.colmap_frames, name));
    TZ_TRY(to_colmap, inside(paths.colmap_frames, name));
    files.emplace_back(from_colmap, to_colmap);
    // A mask is named after the whole image name, so a.jpg has the mask a.jpg.png. Masks are
    // optional, and only those that exist join the list.
    TZ_TRY(from_mask, inside(source.masks, name + ".png"));
    if (exists_regular(from_mask)) {
      TZ_TRY(to_mask, inside(paths.masks, name + ".png"));
      files.emplace_back(from_mask, to_mask);
    }
  }
  const stdfs::path database = paths.colmap / "database.db";
  const stdfs::path base = paths.colmap / "base-model";
  files.emplace_back(source.database, database);
  TZ_TRY(model_files, sfm::reusable_model_files(source.model));
  for (const stdfs::path& f : model_files) files.emplace_back(f, base / f.filename());
  {
    // The total counts files, not images: 100 images with 40 masks and 3 model files give 200 + 40
    // + 1 database + 3 = 244.
    Activity activity(p.run, PipelineStage::ExtractingFrames, "正在准备原项目文件", files.size());
    CopyBatch batch{p.run.cancel, {}};
    for (const auto& [from, to] : files) {
      TZ_CHECK(batch.copy(from, to));
      activity.advance();
    }
    TZ_CHECK(batch.sync());
  }
  // Brings the cameras in the copied database into line with the copied base model; the source's
  // own database is not touched.
  TZ_CHECK(sync_refined_cameras(database, base));

  p.recipe.source_names = source.names;
  if (panorama) {
    // The source's own records (its panorama checkpoint's mappings or its frame-time index),
    // which a source without a stored list has only there.
    if (steps.source_panorama_records) {
      TZ_TRY(records, steps.source_panorama_records());
      p.recipe.panorama_frames = std::move(records);
    } else {
      p.recipe.panorama_frames = source.panorama_records;
    }
  }
  p.reshoot.source_image_count = source.names.size();
  p.reshoot.colmap_input_version = 2;
  // Set only after the batch is synced, since a resumed run that finds this flag skips the copying
  // entirely.
  p.reshoot.source_snapshot_complete = true;
  return p.save();
}

// Reads image headers and stops at the first one with alpha; other files are skipped, and a folder
// without images gives false.
Result<bool> any_alpha(const stdfs::path& folder, const CancellationToken& cancel) {
  TZ_TRY(files, sorted_files(folder));
  for (const stdfs::path& f : files) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    if (!media::is_image_file(f)) continue;
    TZ_TRY(header, media::read_image_header(f));
    if (header.has_alpha) return true;
  }
  return false;
}

// The records of a panorama video's staging images: each stem is "frame_" + the source frame
// index, which must have a measured time in the staging folder's frame-time index.
Result<std::vector<project::PanoramaFrameRecord>> panorama_video_records(
    const stdfs::path& staging, const std::string& batch_id, const std::string& video_name) {
  TZ_TRY(times, media::read_frame_times(staging));
  TZ_TRY(staged, sorted_files(staging / "frames"));
  std::vector<project::PanoramaFrameRecord> out;
  for (const stdfs::path& f : staged) {
    const std::string stem = f.stem().string();
    const std::string digits = stem.starts_with("frame_") ? stem.substr(6) : std::string();
    // Nineteen digits are at most 9,999,999,999,999,999,999, which still fits in 64 bits, so
    // stoull below cannot overflow. A stem without the prefix arrives here empty and is refused.
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail_message("Invalid panorama source index");
    const uint64_t index = std::stoull(digits);
    // Times are looked up by frame index and not by position, so frame_000120 needs an entry for
    // index 120, however many images are staged.
    const auto time = std::find_if(times.begin(), times.end(), [&](const media::FrameTime& t) {
      return t.source_frame_index == index;
    });
    if (time == times.end()) return fail_message("Missing panorama timestamp");
    project::PanoramaFrameRecord r;
    // This is still the staging name; prepare_new_capture matches on it and then puts the final
    // name in its place.
    r.prepared_name = f.filename().string();
    r.batch_id = batch_id;
    r.source_name = video_name;
    r.source_index = index;
    r.timestamp_seconds = time->timestamp_seconds;
    r.pts = time->pts;
    out.push_back(std::move(r));
  }
  return out;
}

Status prepare_new_capture(Progress& p, const ExecutorSteps& steps, bool panorama) {
  const auto& paths = p.run.paths;
  const std::string prefix = batch_prefix(p.recipe);
  p.stage(PipelineStage::ExtractingFrames, "正在检查补拍素材");
  // Clears what an interrupted attempt left. If that one had copied 50 images and this one brings
  // 40, ten strays would otherwise stay in the folders, where any_alpha and folder_has_files would
  // see them.
  for (const stdfs::path& folder : {paths.frames, paths.colmap_frames, paths.masks}) {
    TZ_TRY(files, sorted_files(folder));
    for (const stdfs::path& f : files)
      if (f.filename().string().starts_with(prefix)) {
        std::error_code ec;
        // remove also returns false when the file is already gone, so only a real error code stops
        // the step.
        if (!stdfs::remove(f, ec) && ec) return fs::fail_at(f, ec.value());
      }
  }
  // The renaming loop below appends records, so those of an earlier attempt must go first or they
  // would be there twice.
  std::erase_if(p.recipe.panorama_frames, [&](const project::PanoramaFrameRecord& r) {
    return r.prepared_name.starts_with(prefix);
  });
  const stdfs::path staging = paths.work / "supplemental-preparation";
  TZ_CHECK(reset_directory(staging));
  for (const char* sub : {"frames", "colmap", "masks"}) TZ_CHECK(reset_directory(staging / sub));
  PreparedCapture prepared;
  // Ordinary photo folders take this path when both steps are supplied. It leaves prepared empty,
  // which loses nothing, because panoramas go through prepare_capture.
  if (p.run.input_is_folder && !panorama && steps.take_photos && steps.prepare_photos) {
    // take_photos runs first because its count is the total of the display opened next.
    TZ_TRY(count, steps.take_photos());
    Activity preparing(p.run, PipelineStage::ExtractingFrames, "正在准备补拍画面", count);
    TZ_CHECK(steps.prepare_photos(staging, p.state,
                                  [&preparing](uint64_t done) { preparing.show(done); }));
  } else {
    TZ_TRY(captured, steps.prepare_capture(staging, panorama, p.state));
    prepared = std::move(captured);
  }
  // For a panorama video the records are rebuilt from the staged frame names and their times,
  // replacing any that prepare_capture returned; a panorama folder keeps the returned ones.
  if (panorama && !p.run.input_is_folder) {
    TZ_TRY(records, panorama_video_records(staging, p.recipe.batch_id,
                                           p.metadata.source_path.filename().string()));
    prepared.panorama_records = std::move(records);
  }

  p.recipe.new_names.clear();
  CopyBatch batch{p.run.cancel, {}};
  TZ_TRY(staged, sorted_files(staging / "frames"));
  std::optional<Activity> sorting;
  sorting.emplace(p.run, PipelineStage::ExtractingFrames, "正在整理补拍画面", staged.size());
  for (size_t i = 0; i < staged.size(); ++i) {
    const std::string staged_name = staged[i].filename().string();
    std::string ext = staged[i].extension().string();
    // With batch a1, the fourth staged file (i = 3), if a .jpg, becomes reshoot_a1_0000000003.jpg.
    // The padding keeps name order equal to staging order.
    const std::string name = fmt::format("{}{:010}{}", prefix, i, ext);
    TZ_CHECK(batch.copy(staged[i], paths.frames / name));
    // The staging colmap folder must hold an image under the same name as the one in frames; both
    // get the same new name, which keeps the pair together.
    TZ_CHECK(batch.copy(staging / "colmap" / staged_name, paths.colmap_frames / name));
    const stdfs::path staged_mask = staging / "masks" / (staged_name + ".png");
    if (exists_regular(staged_mask))
      TZ_CHECK(batch.copy(staged_mask, paths.masks / (name + ".png")));
    for (const project::PanoramaFrameRecord& r : prepared.panorama_records)
      if (r.prepared_name == staged_name) {
        project::PanoramaFrameRecord renamed = r;
        renamed.prepared_name = name;
        p.recipe.panorama_frames.push_back(std::move(renamed));
      }
    p.recipe.new_names.push_back(name);
    sorting->advance();
  }
  // Syncs the new folder entries before supplemental_frames_complete is saved further down.
  TZ_CHECK(batch.sync());
  // Ends this display now instead of at the end of the function, before the mask check opens its
  // own.
  sorting.reset();
  std::vector<std::string> all = p.recipe.new_names;
  all.insert(all.end(), p.recipe.source_names.begin(), p.recipe.source_names.end());
  {
    Activity checking(p.run, PipelineStage::ExtractingFrames, "正在检查画面与蒙版", all.size());
    TZ_CHECK(steps.ensure_masks(all, [&checking](uint64_t done) { checking.show(done); }));
    // Brings the display to its full count even if the step reported fewer.
    checking.show(all.size());
  }

  // Counts the whole project and not just the capture: 120 source images and 30 new ones give 150.
  const uint64_t total = p.recipe.source_names.size() + p.recipe.new_names.size();
  p.reshoot.reshoot_frame_count = p.recipe.new_names.size();
  p.reshoot.supplemental_frames_complete = true;
  project::FrameState frames;
  frames.extracted_frames = total;
  frames.estimated_frames = total;
  frames.colmap_input_version = 2;
  // paths.frames now holds source and new images together, so a single transparent image from
  // either sets the flag.
  TZ_TRY(alpha, any_alpha(paths.frames, p.run.cancel));
  frames.has_alpha = alpha;
  p.state.frames = std::move(frames);
  TZ_CHECK(p.save());
  p.log(PipelineStage::ExtractingFrames,
        fmt::format("补拍画面准备完成：原画面 {} 张，新增 {} 张", p.recipe.source_names.size(),
                    p.recipe.new_names.size()));
  return {};
}

Result<uint64_t> database_camera_rows(const stdfs::path& database) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadOnly;
  TZ_TRY(db, sqlite::Database::open(database, options));
  TZ_TRY(count, db.prepare("SELECT COUNT(*) FROM cameras"));
  // COUNT(*) yields one row even for an empty table, so a value is there to read.
  TZ_CHECK(count.step_row());
  TZ_TRY(n, count.get_i64(0));
  return static_cast<uint64_t>(n);
}

// Decides whether the new images may use the source's camera. That takes exactly one camera in
// both the database and the base model, and images that all fit it; a panorama skips the checks
// and gets no reused camera.
Status decide_camera(Progress& p, bool panorama) {
  const auto& paths = p.run.paths;
  const auto relation = p.recipe.options.camera_relation;
  std::optional<uint32_t> reused;
  if (!panorama) {
    std::vector<ImageFacts> facts;
    // Source images are inspected as well as new ones, so one odd image among the old ones is
    // enough to rule out reuse.
    for (const auto* list : {&p.recipe.new_names, &p.recipe.source_names})
      for (const std::string& name : *list) {
        if (p.run.cancel.cancelled()) return fail(Error::cancelled());
        TZ_TRY(file, inside(paths.colmap_frames, name));
        TZ_TRY(seen, image::inspect(file));
        facts.push_back({seen.width, seen.height, seen.orientation});
      }
    TZ_TRY(rows, database_camera_rows(paths.colmap / "database.db"));
    if (rows == 1) {
      TZ_TRY(cameras, sfm::read_cameras(paths.colmap / "base-model"));
      if (!cameras.empty())
        reused = reusable_camera(relation, cameras.front(), cameras.size(), facts);
    }
  }
  // A negative decision is stored too, as an assignment without a camera id. execute_reshoot_v2
  // tests whether the assignment exists, so a resumed run does not decide again.
  p.recipe.camera_assignment = project::CameraAssignment{1, reused};
  TZ_CHECK(p.save());
  // Tells three outcomes apart: camera reused, separate handling because the relation is not Same
  // or the capture is a panorama, and Same requested but the conditions not met.
  const bool same = relation == project::CameraRelation::Same;
  p.log(PipelineStage::ExtractingFeatures, reused ? "补拍相机设置：沿用原设置"
                                           : !same || panorama
                                               ? "补拍相机设置：独立处理"
                                               : "补拍相机设置：条件不兼容，独立处理");
  return {};
}

// The resolution plan of a planner run, from the image with the longest long edge among the
// source and new images (the first one on a tie).
Status plan_resolution(Progress& p) {
  uint32_t width = 0, height = 0;
  for (const auto* list : {&p.recipe.source_names, &p.recipe.new_names})
    for (const std::string& name : *list) {
      if (p.run.cancel.cancelled()) return fail(Error::cancelled());
      TZ_TRY(file, inside(p.run.paths.frames, name));
      TZ_TRY(seen, image::inspect(file));
      // The strict comparison keeps the earlier image on equal long edges: after 1920x1080, an
      // image of 1080x1920 changes nothing.
      if (std::max(seen.width, seen.height) > std::max(width, height)) {
        width = seen.width;
        height = seen.height;
      }
    }
  p.state.resolution_plan = presets::resolve_planner_resolution_plan(
      p.metadata.quality, p.run.gpu_memory_mb, width, height, p.run.automatic_optimization);
  return p.save();
}

Status extract_features(Progress& p, const ExecutorSteps& steps, const FrozenCopySource& source,
                        bool panorama) {
  const auto& paths = p.run.paths;
  // A run with a generation policy gives the extraction masks only where the prepared frames
  // really carry transparency; an older run's masks are used whenever the project has any.
  bool masks = folder_has_files(paths.masks);
  if (p.state.generation_policy && steps.actual_transparency) {
    // Either record of alpha is enough for the hint, but the step's answer decides, and it can
    // only switch masks off: without mask files they stay off.
    const bool hint = p.reshoot.has_alpha || (p.state.frames && p.state.frames->has_alpha);
    TZ_TRY(transparent, steps.actual_transparency(p.state, hint));
    masks = masks && transparent;
  }
  p.stage(PipelineStage::ExtractingFeatures, "正在提取补拍画面的信息");
  // An interrupted extraction starts again from the source's clean database.
  const stdfs::path database = paths.colmap / "database.db";
  CopyBatch batch{p.run.cancel, {}};
  TZ_CHECK(batch.copy(source.database, database));
  TZ_CHECK(batch.sync());
  // The database was just replaced by the source's copy, so the camera update made in copy_source
  // has to be repeated.
  TZ_CHECK(sync_refined_cameras(database, paths.colmap / "base-model"));

  const std::optional<uint32_t> camera =
      p.recipe.camera_assignment ? p.recipe.camera_assignment->reused_camera_id : std::nullopt;
  std::vector<std::vector<std::string>> groups;
  // Videos, panoramas and captures with a reused camera form one group; otherwise each photo is
  // its own. Twelve photos without a reused camera give group-0.txt to group-11.txt, while 300
  // video frames give group-0.txt alone.
  if (!p.run.input_is_folder || panorama || camera)
    groups.push_back(p.recipe.new_names);
  else
    for (const std::string& n : p.recipe.new_names) groups.push_back({n});
  if (steps.begin_feature_groups) steps.begin_feature_groups(groups);
  for (size_t i = 0; i < groups.size(); ++i) {
    if (p.run.cancel.cancelled()) return fail(Error::cancelled());
    const stdfs::path list = paths.colmap / fmt::format("group-{}.txt", i);
    TZ_CHECK(write_lines(list, groups[i]));
    TZ_CHECK(steps.extract_group(list, camera, i, masks));
  }
  if (steps.complete_feature_groups) steps.complete_feature_groups();
  // Set after the last group, so an interruption between groups repeats the whole extraction on a
  // new database copy.
  p.reshoot.supplemental_features_complete = true;
  return p.save();
}

// Counts only the new images in the model: with 118 source and 25 new images registered, the
// result is 25.
Result<uint64_t> registered_new(const stdfs::path& model, const std::vector<std::string>& names) {
  TZ_TRY(registered, sfm::read_registered_images(model));
  const std::set<std::string> wanted(names.begin(), names.end());
  uint64_t n = 0;
  for (const sfm::RegisteredImage& r : registered) n += wanted.contains(r.name) ? 1 : 0;
  return n;
}

// One registration attempt into `output`: the accepted model, or why it was not accepted (no
// model of all the images, no new image registered, or the source's frame moved), for the log.
struct Registration {
  // A set model means the attempt was accepted, and reason is then empty; otherwise reason tells
  // why it was refused.
  std::optional<stdfs::path> model;
  std::string reason;
};

// A refused model is a normal result, which lets register_new_images try again; an error return
// ends the run instead.
Result<Registration> register_once(Progress& p, const ExecutorSteps& steps,
                                   const stdfs::path& output) {
  const auto& paths = p.run.paths;
  TZ_CHECK(reset_directory(output));
  std::vector<std::string> all = p.recipe.source_names;
  all.insert(all.end(), p.recipe.new_names.begin(), p.recipe.new_names.end());
  TZ_CHECK(write_lines(paths.colmap / "mapper-images.txt", all));
  // The camera ids come from the base model, the same folder against which coordinates_match later
  // compares the outcome. Both lists are on disk before steps.map starts.
  TZ_TRY(cameras, sfm::read_cameras(paths.colmap / "base-model"));
  std::vector<std::string> ids;
  for (const sfm::ColmapCamera& c : cameras) ids.push_back(std::to_string(c.id));
  TZ_CHECK(write_lines(paths.colmap / "fixed-cameras.txt", ids));
  p.stage(PipelineStage::Reconstructing, "正在把补拍画面注册到原相机重建中");
  TZ_CHECK(steps.map(output));
  auto best = video_road::best_sparse_model_with_input_count(output, all.size());
  if (!best) {
    // Cancellation and I/O errors say nothing about the images, so they must not lead to the
    // costly fallback; other errors count as a refusal.
    if (best.error().is_cancelled() || best.error().io_error())
      return fail(std::move(best).error());
    return Registration{std::nullopt,
                        fmt::format("no usable model in {}: {}", output.filename().string(),
                                    best.error().display())};
  }
  TZ_TRY(count, registered_new(best->folder, p.recipe.new_names));
  // Stored before the model is judged, so it can hold the count of a refused attempt until a retry
  // overwrites it.
  p.reshoot.registered_reshoot_count = count;
  // Checked before the count, so a model that moved the source is refused however many new images
  // it registered.
  TZ_TRY(same_frame, coordinates_match(paths.colmap / "base-model", best->folder));
  if (!same_frame)
    return Registration{
        std::nullopt,
        fmt::format("the frozen source's cameras or coordinate frame moved in {} "
                    "({} of {} new images registered)",
                    best->folder.filename().string(), count, p.recipe.new_names.size())};
  if (count == 0)
    return Registration{std::nullopt, fmt::format("none of the {} new images was registered",
                                                  p.recipe.new_names.size())};
  return Registration{best->folder, {}};
}

Result<stdfs::path> register_new_images(Progress& p, const ExecutorSteps& steps) {
  const auto& paths = p.run.paths;
  TZ_TRY(accepted, register_once(p, steps, paths.colmap / "sparse"));
  if (!accepted.model) {
    spdlog::warn("Reshoot registration not accepted: {}", accepted.reason);
    // The fallback needs the user's consent and is open once: not after an earlier fallback, nor
    // when the recipe already asks for full reconstruction.
    if (!p.recipe.options.allow_fallback || p.recipe.reconstruction_fallbacks != 0 ||
        p.recipe.actual.reconstruction == project::ReconstructionMode::Full)
      return fail_message(std::string(kOverlapFailure));
    // The fallback is the recipe's full plan: matching widened once, the registration redone
    // into its own folder, training from cold. Every later reader of the recipe (a resume, the
    // work order's model folder) then takes the fallback's model.
    p.recipe.reconstruction_fallbacks = 1;
    p.recipe.expanded_matching = true;
    p.recipe.actual.reconstruction = project::ReconstructionMode::Full;
    p.recipe.actual.training = project::TrainingMode::Cold;
    // With this flag cleared, the save below records the stage as Matching again, so the state on
    // disk does not claim the wider matches before they exist.
    p.reshoot.incremental_matching_complete = false;
    TZ_CHECK(p.save());
    p.log(PipelineStage::Reconstructing, "当前方案未能完成，正在自动改用更耗时的方案。");
    TZ_CHECK(steps.match(true));
    p.reshoot.incremental_matching_complete = true;
    TZ_CHECK(p.save());
    // The retry has its own folder because register_once resets its output; the refused model in
    // sparse stays in place.
    TZ_TRY(retried, register_once(p, steps, paths.colmap / "sparse-full"));
    if (!retried.model) {
      spdlog::warn("Reshoot registration not accepted after the fallback: {}", retried.reason);
      return fail_message(std::string(kOverlapFailure));
    }
    accepted = std::move(retried);
  }
  // Reached only with an accepted model, from either the first attempt or the retry.
  p.reshoot.incremental_reconstruction_complete = true;
  TZ_CHECK(p.save());
  return *accepted.model;
}

// The model a resumed run accepted earlier.
Result<stdfs::path> accepted_model(const Progress& p) {
  const stdfs::path output =
      p.run.paths.colmap / (p.recipe.reconstruction_fallbacks ? "sparse-full" : "sparse");
  // Expects the same input count that register_once used, source plus new names, so the model is
  // chosen by the same measure.
  TZ_TRY(best, video_road::best_sparse_model_with_input_count(
                   output, p.recipe.source_names.size() + p.recipe.new_names.size()));
  return best.folder;
}

}  // namespace

// Gives the first unfinished step in running order. With snapshot, frames and features done and
// matching open it is Matching, whatever the reconstruction flag says.
PipelineStage reshoot_stage(const ReshootState& r) {
  if (!r.source_snapshot_complete || !r.supplemental_frames_complete)
    return PipelineStage::ExtractingFrames;
  if (!r.supplemental_features_complete) return PipelineStage::ExtractingFeatures;
  if (!r.incremental_matching_complete) return PipelineStage::Matching;
  if (!r.incremental_reconstruction_complete) return PipelineStage::Reconstructing;
  return PipelineStage::TrainingSplats;
}

// Joins the separately kept recipe to a copy of the checkpoint, so the caller's reshoot is
// unchanged. The stage is derived from the flags at each save, which keeps the two in agreement.
Status save_recipe(const project::ProjectManager& manager, const project::ProjectPaths& paths,
                   PipelineStateFile& state, const ReshootState& reshoot,
                   const ReshootRecipe& recipe) {
  ReshootState next = reshoot;
  next.recipe = recipe;
  state.stage = reshoot_stage(next);
  state.reshoot = std::move(next);
  return manager.write_state(paths.state_json, state);
}

// Returns the camera's id only if every condition holds; a single doubt gives nullopt, and the new
// images are then handled without a reused camera.
std::optional<uint32_t> reusable_camera(std::optional<project::CameraRelation> relation,
                                        const sfm::ColmapCamera& first, size_t camera_count,
                                        const std::vector<ImageFacts>& images) {
  if (relation != project::CameraRelation::Same || camera_count != 1) return std::nullopt;
  // A zero size is refused here because it could otherwise equal the zero size of an image and
  // pass the comparison below.
  if (first.model_id == sfm::kEquirectangularModelId || first.width == 0 || first.height == 0)
    return std::nullopt;
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // the loop below then catches infinities and NaN in the other parameters.
  if (first.params.empty() || !(first.params.front() > 0)) return std::nullopt;
  for (double v : first.params)
    if (!std::isfinite(v)) return std::nullopt;
  // Without this, an empty list would pass the loop below with nothing compared.
  if (images.empty()) return std::nullopt;
  // Sizes must match exactly and unrotated: for a 4000x3000 camera, one image of 3000x4000, or one
  // with an EXIF orientation other than 1, rules out reuse for the whole set.
  for (const ImageFacts& f : images)
    if (f.width != first.width || f.height != first.height || f.orientation != 1)
      return std::nullopt;
  return first.id;
}

// Takes state by value, so the caller's copy does not change; progress reaches the caller through
// the saved state file and the returned result.
Result<PipelineResult> execute_reshoot_v2(const ExecutorRun& run, PipelineStateFile state,
                                          const project::ProjectMetadata& metadata,
                                          const FrozenCopySource& source,
                                          const ExecutorSteps& steps) {
  TZ_CHECK(check_entry(state, metadata, steps));
  // Dereferencing the checkpoint and its recipe is valid only because check_entry has just
  // confirmed that both exist.
  Progress p{run, metadata, state, *state.reshoot, *state.reshoot->recipe};
  // Leaves p.recipe as the single working recipe; save_recipe puts it back into the checkpoint
  // when it writes.
  p.reshoot.recipe.reset();
  const bool panorama = p.recipe.options.projection == media::VideoProjection::Equirectangular;
  if (run.on_input_kind) run.on_input_kind(panorama, run.input_is_folder);

  if (p.reshoot.source_snapshot_complete)
    p.log(PipelineStage::ExtractingFrames, "复用已完成的补拍缓存：原项目文件");
  else
    TZ_CHECK(copy_source(p, source, steps, panorama));

  if (p.reshoot.supplemental_frames_complete)
    p.log(PipelineStage::ExtractingFrames, "复用已完成的补拍缓存：补拍画面");
  else
    TZ_CHECK(prepare_new_capture(p, steps, panorama));
  // Runs on resumed runs as well, where the count comes from the names stored in the recipe.
  if (steps.record_frames) steps.record_frames(state, p.recipe.new_names.size());

  // Has to come before feature extraction, which takes the reused camera id and the grouping of
  // the photos from this assignment.
  if (p.recipe.normal_parameters_version == 1u && !p.recipe.camera_assignment)
    TZ_CHECK(decide_camera(p, panorama));
  if (p.recipe.normal_parameters_version == 1u && !panorama && p.state.planner_enabled &&
      !p.state.resolution_plan)
    TZ_CHECK(plan_resolution(p));

  if (p.reshoot.supplemental_features_complete)
    p.log(PipelineStage::ExtractingFeatures, "复用已完成的补拍缓存：特征提取");
  else
    TZ_CHECK(extract_features(p, steps, source, panorama));

  if (!p.reshoot.incremental_matching_complete) {
    TZ_CHECK(steps.match(false));
    p.reshoot.incremental_matching_complete = true;
    TZ_CHECK(p.save());
    if (p.recipe.actual.reconstruction == project::ReconstructionMode::Full)
      TZ_CHECK(steps.match(true));
  }

  stdfs::path model;
  if (p.reshoot.incremental_reconstruction_complete) {
    TZ_TRY(earlier, accepted_model(p));
    model = std::move(earlier);
  } else {
    TZ_TRY(accepted, register_new_images(p, steps));
    model = std::move(accepted);
  }

  // From here on the georeferenced model is the one that is checked, written to the database and
  // trained, not the one registration returned.
  TZ_TRY(placed, steps.georeference(model, state));
  TZ_CHECK(record_reshoot_connection_model(placed, state, *run.manager, run.paths, run.cancel));
  // The proof is in state.reshoot, which the next save replaces with p.reshoot, so it has to be
  // carried over first.
  p.reshoot.connection_proof = state.reshoot->connection_proof;
  // The model is validated against the prepared images and measured before it is announced and
  // its refined cameras are written into the database.
  if (steps.validate_reconstruction) TZ_CHECK(steps.validate_reconstruction(placed));
  p.log(PipelineStage::Reconstructing,
        fmt::format("补拍画面已加入：{}/{}", p.reshoot.registered_reshoot_count,
                    p.recipe.new_names.size()));
  TZ_CHECK(sync_refined_cameras(run.paths.colmap / "database.db", placed));

  // Training finished in an earlier run, so its result is published if possible; an empty answer
  // falls through to training.
  if (state.brush_complete) {
    TZ_TRY(published, steps.publish_trained(state, placed));
    if (published) return std::move(*published);
  }
  // All step flags are set by now, so this records the stage as TrainingSplats, together with the
  // connection proof.
  TZ_CHECK(p.save());
  // p refers to the state moved away here, so nothing may use p after this call.
  return steps.train_and_publish(std::move(state), placed);
}

}  // namespace tz::pipeline::reshoot_runner
