/*
 * Carries one bridge attempt from staging to verdict: the saved images are placed in the bridge
 * folder, a SourceBridge extends each source that has planned frames, the collected pairs are
 * matched, and the mapper's best model is compared with the initial one. The sources share one
 * pair list, the candidate checkpoint and the additions, all changed in place, so a failure midway
 * leaves the finished part in them. The order is fixed: features come before matching, the pair
 * list is finished before it is read, and names are extended before images are counted. A model
 * that falls short ends as BridgeRejected, other failures as errors.
 */
#include "pipeline/roads/collection/bridge/attempt.h"
#include "presets/await_blocking.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <unordered_map>
#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "engines/colmap/assessment/mapper_outcome.h"
#include "engines/colmap/matching/features.h"
#include "engines/colmap/matching/matching.h"
#include "engines/ffmpeg/extraction/extraction.h"
#include "image/metadata/inspect.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/roads/collection/bridge/adoption.h"
#include "pipeline/roads/collection/bridge/planning.h"
#include "pipeline/roads/collection/stages/sfm/features.h"
#include "pipeline/roads/collection/stages/sfm/list_files.h"
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "presets/quality/quality_preset.h"

namespace tz::pipeline::joint_bridge {

using project::PipelineStage;

namespace {

// Partners of a new frame on either side of it, in source-frame order.
constexpr size_t kPairWindow = 10;
// A frame-time index longer than this is not read (a million entries fit well below it).
constexpr uint64_t kMaxFrameTimesBytes = 256ull << 20;

// Follows symbolic links, and any failure of stat, not just a missing file, gives false; callers
// use it to treat a mask as optional.
bool is_regular(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names are joined onto folders to form read and write paths, so each one passes through here
// before its first use in a path.
Status safe_name(const std::string& name) {
  if (!sfm::is_safe_image_name(name))
    return fail_message(fmt::format("Unsafe prepared image name: {}", name));
  return {};
}

// Hard links (else copies) of every existing image, COLMAP copy and mask in the bridge folder.
Status stage_existing_images(const BridgeAttemptInputs& in, const InputCheckpoint& candidate) {
  // Source and destination differ only in the folder set: the same relative name is used under
  // both, which keeps the checkpoint's names valid for the bridge.
  const project::ProjectPaths& project = *in.paths;
  const project::ProjectPaths& bridge = in.run->paths;
  for (const SourceCheckpoint& source : candidate.sources) {
    TZ_CHECK(in.run->check_cancelled());
    for (const std::string& name : source.names) {
      TZ_CHECK(safe_name(name));
      // A hard link shares its bytes with the project's file, so a staged image must not be
      // rewritten in place. Because link_copy leaves an existing destination alone, repeating the
      // staging is harmless.
      TZ_CHECK(link_copy(project.frames / name, bridge.frames / name));
      TZ_CHECK(link_copy(project.colmap_frames / name, bridge.colmap_frames / name));
      // The mask name keeps the image's own extension: the mask of a.jpg is a.jpg.png.
      const std::string mask = name + ".png";
      if (is_regular(project.masks / mask))
        TZ_CHECK(link_copy(project.masks / mask, bridge.masks / mask));
    }
  }
  return {};
}

// The source's frame-time index by source frame index. It is written only where the source's
// preparation measured frame times; a source prepared under an older policy has none, and its
// bridge frames simply carry no "pts".
Result<std::unordered_map<uint64_t, int64_t>> frame_pts(const stdfs::path& folder) {
  std::unordered_map<uint64_t, int64_t> pts;
  const stdfs::path index = folder / media::kFrameTimesFile;
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link does not pass for a missing index; it goes
  // on to the read that refuses links. Only ENOENT means "no times", and any other failure stops
  // the attempt.
  if (::lstat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return pts;
    return fs::fail_at(index, errno);
  }
  TZ_TRY(text, fs::read_file_nofollow(index, kMaxFrameTimesBytes));
  auto times = json::from_text<std::vector<media::FrameTime>>(text);
  if (!times) return fail(Error::json(times.error().display()));
  // emplace keeps the first entry when a source frame index occurs twice.
  for (const auto& t : *times) pts.emplace(t.source_frame_index, t.pts);
  return pts;
}

// The enumerator's numeric value is the step, so reordering or renumbering Quality changes the
// feature image size computed in extract_features.
uint32_t quality_step(presets::Quality q) {
  return static_cast<uint32_t>(q);
}

// An unsigned sum that wraps is smaller than its operands: UINT64_MAX - 1 plus 3 wraps to 1, which
// is below a, and the result becomes UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

// Everything one video source adds to the attempt: its frames extracted, named, recorded and
// given features, and its pairs written.
class SourceBridge {
 public:
  // Keeps references only, among them one to an element of candidate.sources; that vector must not
  // grow or shrink while this object lives.
  SourceBridge(const BridgeAttemptInputs& in, InputCheckpoint& candidate, size_t position,
               collection::PairListWriter& pairs, BridgeAdditions& additions)
      : in_(in),
        run_(*in.run),
        bridge_(in.run->paths),
        candidate_(candidate),
        source_(candidate.sources[position]),
        position_(position),
        pairs_(pairs),
        additions_(additions) {}

  Status run() {
    run_.set_source(source_.id);
    const GenerationInputs& request = candidate_.request;
    // The first item with the source's id wins. A request that is not in Materials mode leaves
    // this null and ends in the same error as an unknown id.
    const MaterialInput* item = nullptr;
    if (request.mode == GenerationInputs::Mode::Materials)
      for (const auto& m : request.items)
        if (m.id == source_.id && !item) item = &m;
    if (!item) return fail_message("Missing bridge source");
    // This index names both the extraction folder below and the inputs folder that holds the frame
    // times, so the two always belong to the same material.
    TZ_TRY(batch, material_batch_index(request, source_.id));
    // The video is opened once and only that open file is read: a name swapped for a link or
    // another file after this point reaches neither the check nor FFmpeg.
    TZ_TRY(input, run_.run.open_external_input(material_path(*item)));
    const stdfs::path video_path = input.descriptor_path();
    // The planned frame indices refer to the video recorded in the checkpoint. If its content has
    // changed they would select other pictures, so the comparison comes before any extraction.
    TZ_TRY(identity, InputSource::video(video_path).identity());
    if (identity != source_.identity) return fail_message("INPUT_CHANGED");
    if (!source_.video) return fail_message("Missing bridge video");
    if (source_.names.empty()) return fail_message("Missing initial frames");
    for (const std::string& name : source_.names) TZ_CHECK(safe_name(name));
    // The first saved frame sets the size for the new ones: they reuse that source's COLMAP
    // camera, whose intrinsics hold for one image size.
    TZ_TRY(size, image::inspect(in_.paths->frames / source_.names.front()));
    // Everything before the first "frame_" is the source's prefix: a/frame_7.jpg gives "a/". A
    // name that begins with "frame_" gives an empty prefix, which is accepted.
    const size_t at = source_.names.front().find("frame_");
    if (at == std::string::npos) return fail_message("Invalid video frame namespace");
    const std::string prefix = source_.names.front().substr(0, at);

    const stdfs::path extraction = bridge_folder(*in_.paths) / fmt::format("source-{:04}", batch);
    for (const char* f : {"frames", "colmap_frames", "masks"})
      TZ_CHECK(fs::make_dirs(extraction / f));
    engines::ExtractionOptions options;
    options.log_path = in_.paths->logs / "joint-bridge-frames.log";
    if (in_.extraction_observer)
      options.observer = in_.extraction_observer(source_.bridgeFrames.size());
    options.cancel = run_.run.cancel.child();
    TZ_TRY(extracted, engines::extract_selected_frames(
                          run_.run.engines.ffmpeg, video_path, extraction / "frames",
                          extraction / "colmap_frames", extraction / "masks", source_.bridgeFrames,
                          *run_.run.processes, engines::TargetSize{size.width, size.height},
                          source_.video->has_alpha, options));
    // The loop below derives file names from the plan, not from a folder listing, so the extracted
    // count must equal the planned count first.
    if (extracted.frame_count != source_.bridgeFrames.size())
      return fail_message("Incomplete bridge extraction");
    // Counted before the copies, so the caller sees the extracted frames even when a later step
    // fails; the names are added one by one as their files arrive.
    additions_.added_frames = saturating_add(additions_.added_frames, extracted.frame_count);

    TZ_TRY(pts, frame_pts(in_.paths->work / fmt::format("inputs/{:04}", batch)));
    std::vector<std::string> fresh;
    for (const media::PlannedFrame& frame : source_.bridgeFrames) {
      TZ_CHECK(run_.check_cancelled());
      // Must be given the alpha flag that the extraction reported, because the name computed here
      // has to match the file FFmpeg wrote.
      const std::string file =
          engines::selected_frame_name(frame.source_frame_index, extracted.has_alpha);
      const std::string name = prefix + file;
      TZ_CHECK(safe_name(name));
      TZ_CHECK(copy_into_project(*in_.paths, extraction / "frames" / file, bridge_.frames / name,
                                 run_.run.cancel));
      TZ_CHECK(copy_into_project(*in_.paths, extraction / "colmap_frames" / file,
                                 bridge_.colmap_frames / name, run_.run.cancel));
      const stdfs::path mask = extraction / "masks" / (file + ".png");
      if (is_regular(mask))
        TZ_CHECK(
            copy_into_project(*in_.paths, mask, bridge_.masks / (name + ".png"), run_.run.cancel));
      media::PanoramaFrameRecord record;
      record.prepared_name = name;
      record.batch_id = source_.id;
      record.source_name = utf8_text(item->source.path);
      record.orientation = 1;
      record.source_index = frame.source_frame_index;
      record.timestamp_seconds = frame.timestamp_seconds;
      // A frame without a measured time leaves pts unset instead of failing.
      if (auto p = pts.find(frame.source_frame_index); p != pts.end()) record.pts = p->second;
      // The record has to be in place before write_pairs runs, which rebuilds the source's name
      // list from these records.
      source_.panoramaRecords.push_back(std::move(record));
      fresh.push_back(name);
      additions_.names.push_back(name);
    }

    TZ_TRY(camera, registered_camera());
    const stdfs::path list = bridge_.colmap / fmt::format("source-{}-new.txt", position_);
    TZ_CHECK(collection::write_image_list(list, fresh));
    TZ_CHECK(extract_features(fresh, list, camera, extracted.has_alpha));

    source_.names.insert(source_.names.end(), fresh.begin(), fresh.end());
    TZ_CHECK(write_pairs(fresh));
    if (source_.frames) source_.frames->extracted_frames = source_.names.size();
    return {};
  }

 private:
  static std::string utf8_text(const stdfs::path& p) { return utf8::lossy(p.native()); }

  // The camera of the source's first image in the initial model, in the model's image order.
  Result<uint32_t> registered_camera() const {
    // Without a registered image there is no camera to attach the new features to, so such a
    // source fails the attempt as an error, not as a rejection.
    const std::unordered_set<std::string> names(source_.names.begin(), source_.names.end());
    for (const sfm::ModelImage& image : in_.initial_images)
      if (names.contains(image.name)) return image.camera_id;
    return fail_message("Bridge source has no registered camera");
  }

  Status extract_features(const std::vector<std::string>& fresh, const stdfs::path& list,
                          uint32_t camera, bool alpha) {
    const presets::QualityPreset preset = presets::preset(in_.quality);
    engines::FeatureGroupRequest request;
    request.log_path = in_.paths->logs / "joint-bridge-features.log";
    request.existing_camera_id = camera;
    request.image_folder = bridge_.colmap_frames;
    request.image_list = list;
    request.max_image_size = preset.sfm_max_image_size;
    request.max_num_features = preset.sfm_max_features;
    // Equirectangular sources replace the preset's limit with one that grows by 1024 per quality
    // step but never exceeds the image width. At step 1 the limit is 3072, so a 4096 wide frame
    // gets 3072 and a 2560 wide one keeps 2560. Reading fresh.front() relies on the caller
    // skipping sources without planned frames.
    if (source_.projection == media::VideoProjection::Equirectangular) {
      TZ_TRY(first, image::inspect(bridge_.colmap_frames / fresh.front()));
      request.max_image_size = std::min(first.width, 2048 + 1024 * quality_step(in_.quality));
    }
    TZ_TRY(masks,
           collection::feature_masks_for_group(fresh, bridge_, run_.run.cancel.child(), alpha));
    request.mask_folder = std::move(masks);
    // Both conditions are needed: COLMAP has to be set to run on the GPU and a device must
    // actually have been found. Matching applies the same test.
    request.use_gpu = run_.colmap_on_gpu() && run_.acceleration.device.has_value();
    request.gpu_index = run_.gpu_index();
    request.colmap = run_.run.engines.colmap;
    request.database = run_.database();
    const std::string label = "joint-bridge:" + source_.id;
    if (run_.services.feature_observer) request.on_update = run_.services.feature_observer(label);
    TZ_CHECK(engines::extract_reshoot_group(request, *run_.run.processes));
    // Reached only after a successful extraction; on an earlier error the group stays uncompleted
    // and the run still names this source.
    if (run_.services.complete_feature_group) run_.services.complete_feature_group(label);
    run_.set_source(std::nullopt);
    return {};
  }

  // The pairs of the new frames; afterwards the source's names follow source-frame order.
  Status write_pairs(const std::vector<std::string>& fresh) {
    // Sorting uses the numeric source index, not the name, so neighbours are neighbours in the
    // video. The list is rebuilt from the records alone, hence every saved name of the source
    // needs a record, or it would drop out of the checkpoint here.
    std::vector<std::pair<uint64_t, std::string>> ordered;
    ordered.reserve(source_.panoramaRecords.size());
    for (const auto& r : source_.panoramaRecords)
      ordered.emplace_back(r.source_index, r.prepared_name);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    source_.names.clear();
    for (auto& entry : ordered) source_.names.push_back(std::move(entry.second));
    // Needs the sorted list, since a partner is found by its distance in positions.
    for (const auto& [first, second] : neighbour_pairs(source_.names, fresh))
      TZ_CHECK(pairs_.pair(first, second));
    return {};
  }

  const BridgeAttemptInputs& in_;
  const collection::StageRun& run_;
  const project::ProjectPaths& bridge_;
  InputCheckpoint& candidate_;
  SourceCheckpoint& source_;
  size_t position_;
  collection::PairListWriter& pairs_;
  BridgeAdditions& additions_;
};

}  // namespace

stdfs::path material_path(const MaterialInput& item) {
  if (item.source.kind == InputSource::Kind::Images)
    return item.source.paths.empty() ? stdfs::path() : item.source.paths.front();
  return item.source.path;
}

std::vector<std::pair<std::string, std::string>> neighbour_pairs(
    const std::vector<std::string>& ordered, const std::vector<std::string>& fresh) {
  // The keys are views into `ordered`, which must stay unchanged while the map is in use. For a
  // repeated name the first position counts.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t k = 0; k < ordered.size(); ++k) position.emplace(ordered[k], k);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : fresh) {
    const auto found = position.find(name);
    // A new name that is absent from the order yields no pairs and no error.
    if (found == position.end()) continue;
    const size_t p = found->second;
    // The window is clamped at both ends without unsigned underflow. With 30 names, position 15
    // covers 5 to 25 and gives 20 pairs, while position 3 covers 0 to 13 and gives 13.
    const size_t from = p >= kPairWindow ? p - kPairWindow : 0;
    const size_t to = std::min(ordered.size(), p + kPairWindow + 1);
    for (size_t k = from; k < to; ++k)
      if (k != p) pairs.emplace_back(name, ordered[k]);
  }
  return pairs;
}

project::ProjectPaths bridge_paths(const project::ProjectPaths& paths) {
  project::ProjectPaths bridge = paths;
  const stdfs::path folder = bridge_folder(paths);
  bridge.colmap = folder / "colmap";
  bridge.frames = folder / "frames";
  bridge.colmap_frames = folder / "colmap_frames";
  bridge.masks = folder / "masks";
  return bridge;
}

uint64_t collection_image_count(const InputCheckpoint& checkpoint) {
  uint64_t total = 0;
  for (const SourceCheckpoint& s : checkpoint.sources) total += s.names.size();
  return total;
}

Result<std::optional<video_road::SparseModel>> bridge_candidate(const stdfs::path& folder,
                                                                uint64_t input_images) {
  TZ_TRY(selected, presets::await_blocking(
                       kBridgeSelectionJob,
                       [=] { return engines::select_reconstruction_model(folder, input_images); },
                       presets::failure_message()));
  // An empty result is not an error here; the attempt turns it into a rejection.
  if (!selected) return std::optional<video_road::SparseModel>();
  const engines::CandidateInspection& i = selected->inspection;
  sfm::ReconstructionReport report;
  report.input_images = i.input_images;
  report.registered_images = i.registered_images;
  report.registered_ratio = i.registration_ratio;
  report.points3d = i.points;
  return std::optional<video_road::SparseModel>(video_road::SparseModel{selected->path, report});
}

Result<BridgeAttemptOutcome> joint_bridge_attempt(const BridgeAttemptInputs& in,
                                                  InputCheckpoint& candidate,
                                                  project::PipelineStateFile& state,
                                                  BridgeAdditions& additions) {
  const collection::StageRun& run = *in.run;
  TZ_CHECK(stage_existing_images(in, candidate));
  TZ_TRY(pairs, collection::PairListWriter::create(run.paths.colmap / "bridge-pairs.txt"));
  for (size_t i = 0; i < candidate.sources.size(); ++i) {
    // A source with no planned frames still takes part in the mapping through its staged images;
    // it just adds no features or pairs.
    if (candidate.sources[i].bridgeFrames.empty()) continue;
    TZ_CHECK(run.check_cancelled());
    TZ_CHECK(SourceBridge(in, candidate, i, pairs, additions).run());
  }
  // The list must be complete on disk before match_pairs opens it by path.
  TZ_CHECK(pairs.finish());

  engines::MatchingInputs matching;
  matching.log_path = in.paths->logs / "joint-bridge-matching.log";
  matching.use_gpu = run.colmap_on_gpu() && run.acceleration.device.has_value();
  matching.gpu_index = run.gpu_index();
  matching.colmap = run.run.engines.colmap;
  matching.database = run.database();
  matching.on_update = run.observer(PipelineStage::Matching);
  TZ_CHECK(
      engines::match_pairs(matching, run.paths.colmap / "bridge-pairs.txt", *run.run.processes));

  auto mapped = collection::collection_mapper(run, in.initial_model, candidate, state);
  // A recoverable geometry failure means the images did not fit together, so it becomes a
  // rejection that carries its cause; everything else is passed on as an error.
  if (!mapped) {
    if (engines::is_recoverable_mapper_geometry_failure(mapped.error().innermost()))
      return BridgeAttemptOutcome(video_road::BridgeRejected{std::move(mapped).error()});
    return std::unexpected(std::move(mapped).error());
  }
  state.actual_transparency = *mapped;

  // Taken after the sources were extended, so the ratio is measured against the enlarged
  // collection: 200 saved and 30 new images give 230.
  const uint64_t inputs = collection_image_count(candidate);
  TZ_TRY(model, bridge_candidate(collection::sparse_attempt(run.paths, state), inputs));
  if (!model)
    return BridgeAttemptOutcome(
        video_road::BridgeRejected{Error::message(std::string(kNoUsableBridgeModel))});
  // The bar is the initial registered count, not a share of the enlarged collection. With 180
  // images registered before, 179 is rejected and 180 is accepted, even if none of the new frames
  // were registered.
  if (model->report.registered_images < in.initial_images.size())
    return BridgeAttemptOutcome(
        video_road::BridgeRejected{Error::message(std::string(kBridgeRegressed))});
  return BridgeAttemptOutcome(std::move(*model));
}

}  // namespace tz::pipeline::joint_bridge
