/*
 * Builds the dataset folder that the trainer reads from a sparse model and its prepared frames, or
 * returns the existing one when its record still matches. input_dataset asks whether the trainer
 * reads COLMAP cameras natively, and input_dataset_with_native_runtime then computes the
 * identities, tries reuse and otherwise rebuilds. Perspective images are linked or undistorted
 * first, then panoramas are cut into faces and appended under new ids; both steps fill one map
 * from source names to dataset names, from which the reference view is chosen. The old record is
 * moved away before the rebuild and the new one is written last, so a record marks a completed
 * build.
 */
#include "pipeline/training/input_dataset.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "engines/colmap/runner.h"
#include "engines/trainer/capability.h"
#include "image/codecs/header.h"
#include "media/panorama/cache.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/training/training_inputs.h"
#include "presets/await_blocking.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using json::field;

// This object is the second item of the record file; the first is the identity string, so the file
// holds a two-item array.
constexpr auto kDataset = json::record<Dataset>(
    "Dataset", json::skip_unknown, field("path", &Dataset::path, json::required, json::path_codec),
    field("has_erp", &Dataset::has_erp, json::required),
    field("max_edge", &Dataset::max_edge, json::required),
    field("reference", &Dataset::reference, json::required),
    field("derivation_version", &Dataset::derivation_version, json::required));
TZ_JSON_RECORD(Dataset, kDataset)

namespace {

constexpr std::string_view kPreparing = "正在准备训练图片";
constexpr std::string_view kValidating = "正在校验训练图片和相机数据";
constexpr std::string_view kReused = "已校验并复用训练缓存";
constexpr std::string_view kPreparationSubstage = "trainingPreparation";
constexpr std::string_view kValidationSubstage = "trainingValidation";
constexpr std::string_view kPanoramaSubstage = "panoramaTrainingPreparation";
// The perspective camera models the trainer reads natively.
constexpr int32_t kNativeModels[] = {0, 1, 2, 3, 4, 6};

Error io_at(const stdfs::path& p, int err) {
  return fs::fail_at(p, err).error();
}

// Turns progress into events of the training stage. It keeps a pointer to the sink, which must
// therefore outlive it, and an empty sink drops the events. images and faces share one throttle
// clock, so a new phase has to reset it or its first event may be held back.
class Events {
 public:
  explicit Events(const DatasetEventSink& sink) : sink_(&sink) {}

  void stage(std::string_view substage, std::optional<float> fraction, std::string_view message) {
    PipelineEvent e = base(EventKind::Stage, substage, message);
    e.stageProgress = fraction;
    e.indeterminate = !fraction;
    send(std::move(e));
  }
  // The throttled image progress: at most one event a second, always the first and the last.
  void images(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    // The last count passes whatever the clock says, and an unset clock lets the first one
    // through. With calls at 0, 0.4 and 1.1 seconds, the middle one is dropped unless it completes
    // the total.
    if (done != total && last_ && now - *last_ < std::chrono::seconds(1)) return;
    last_ = now;
    PipelineEvent e = base(EventKind::Progress, kPreparationSubstage,
                           fmt::format("{} {}/{}", kPreparing, done, total));
    // Scaled to end at 0.95, because the validation stage that follows reports 1: 50 of 100 gives
    // 0.475. The maximum with 1 keeps 0 of 0 from dividing by zero.
    e.stageProgress =
        static_cast<float>(double(done) / double(std::max<uint64_t>(total, 1)) * 0.95);
    e.indeterminate = true;
    e.current = done;
    e.total = total;
    e.unit = "images";
    send(std::move(e));
  }
  // Progress of the panorama training cache (faces done of total, six per panorama).
  void faces(uint64_t done, uint64_t total, bool video) {
    const auto now = std::chrono::steady_clock::now();
    if (done != total && last_ && now - *last_ < std::chrono::seconds(1)) return;
    last_ = now;
    // Integer division counts whole panoramas, so 20 of 60 faces reads as 3/10 panoramas while the
    // face count beside it moves on.
    PipelineEvent e =
        base(EventKind::Progress, kPanoramaSubstage,
             fmt::format("{}：{} {}/{}，六面图片 {}/{}", kPreparing, video ? "全景帧" : "全景图片",
                         done / 6, total / 6, done, total));
    e.stageProgress =
        static_cast<float>(double(done) / double(std::max<uint64_t>(total, 1)) * 0.95);
    e.current = done;
    e.total = total;
    e.unit = video ? "panoramaFaces" : "panoramaImageFaces";
    send(std::move(e));
  }
  void reset_throttle() { last_.reset(); }

 private:
  PipelineEvent base(EventKind kind, std::string_view substage, std::string_view message) const {
    PipelineEvent e;
    e.kind = kind;
    e.level = EventLevel::Info;
    e.stage = PipelineStage::TrainingSplats;
    e.substage = std::string(substage);
    e.engine = PipelineEngine::System;
    e.message = std::string(message);
    return e;
  }
  void send(PipelineEvent e) {
    if (*sink_) (*sink_)(std::move(e));
  }

  const DatasetEventSink* sink_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// A reporter opened through the request, or one that does nothing when the run keeps none.
class Reporter {
 public:
  Reporter(const DatasetRequest& request, DatasetActivityKind kind, std::string_view substage,
           std::string_view label, std::optional<uint64_t> total) {
    if (request.open_activity) activity_ = request.open_activity(kind, substage, label, total);
  }
  // Each callback is tested by itself, so an activity may supply some of them and leave others
  // empty.
  void update(uint64_t done, uint64_t total) const {
    if (activity_.update) activity_.update(done, total);
  }
  void touch() const {
    if (activity_.touch) activity_.touch();
  }
  void finish() const {
    if (activity_.finish) activity_.finish();
  }

 private:
  DatasetActivity activity_;
};

// The perspective images' progress: its own reporter, kept quiet by every image, beside the
// throttled progress events.
class PreparationProgress {
 public:
  PreparationProgress(const DatasetRequest& request, Events& events, uint64_t total)
      : activity_(request, DatasetActivityKind::Step, kPreparationSubstage, kPreparing, total),
        events_(&events),
        total_(total) {
    // Without the reset, the opening zero could be swallowed by an event sent less than a second
    // earlier.
    events_->reset_throttle();
    events_->images(0, total_);
  }
  void update(uint64_t done) {
    activity_.touch();
    events_->images(done, total_);
  }
  // The reporter ends on the whole count, which the progress events have shown already.
  void finish() {
    activity_.update(total_, total_);
    activity_.finish();
  }

 private:
  Reporter activity_;
  Events* events_;
  uint64_t total_;
};

Status check_cancel(const CancellationToken& token) {
  if (token.cancelled()) return fail(Error::cancelled());
  return {};
}

// A linear search that returns null for an unknown id. The pointer goes into the given vector and
// is valid only while that vector is left unchanged.
const sfm::ColmapCamera* find_camera(const std::vector<sfm::ColmapCamera>& cameras, uint32_t id) {
  auto it = std::find_if(cameras.begin(), cameras.end(), [&](const auto& c) { return c.id == id; });
  return it == cameras.end() ? nullptr : &*it;
}

// Loads with the strict observation policy and drops the second half of the reader's result. The
// folder is captured by value for the worker.
Result<sfm::Model> read_model_blocking(const stdfs::path& folder) {
  return presets::await_blocking([folder]() -> Result<sfm::Model> {
    TZ_TRY(read, sfm::read_model_with_observation_policy(folder, sfm::ObservationPolicy::Strict));
    return std::move(read.first);
  });
}

// The largest side over the cameras, or none without cameras.
std::optional<uint64_t> largest_edge(const sfm::Model& m) {
  std::optional<uint64_t> edge;
  // Width and height count alike: cameras of 4000 by 3000 and 1080 by 1920 give 4000.
  for (const auto& c : m.cameras) edge = std::max(edge.value_or(0), std::max(c.width, c.height));
  return edge;
}

// The identities a record may carry and still describe these inputs: the current form, the
// second form, and the first form, which only a record of derivation version 0 may carry.
struct AcceptedIdentities {
  std::string current;
  std::string second;
  std::string first;

  // The first form lacks the flag for native camera support, so it is tied to the version: the
  // same string in a record of derivation version 1 is refused and leads to a rebuild.
  bool accept(const std::string& identity, uint32_t derivation_version) const {
    return identity == current || identity == second ||
           (derivation_version == 0 && identity == first);
  }
};

// The reuse test of an existing record: every check must pass; any failure means rebuild.
std::optional<Dataset> reusable_dataset(const stdfs::path& dataset_folder,
                                        const AcceptedIdentities& identities,
                                        const sfm::Model& source, bool has_erp) {
  auto text = fs::read_file(dataset_folder / kDatasetRecordName, kDatasetRecordMaxBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  // A record of another shape is treated like a missing one; the caller rebuilds and reports no
  // error.
  if (!value || !value->is_array() || value->items().size() != 2 || !value->items()[0].is_string())
    return std::nullopt;
  auto record = Dataset::from_json(value->items()[1]);
  if (!record || !identities.accept(value->items()[0].as_string(), record->derivation_version))
    return std::nullopt;
  // The record names its own folder, so a dataset that was moved or copied elsewhere is not
  // reused.
  if (record->path != dataset_folder) return std::nullopt;
  auto model = sfm::read_model_with_observation_policy(dataset_folder / "sparse" / "0",
                                                       sfm::ObservationPolicy::Strict);
  if (!model) return std::nullopt;
  const sfm::Model& m = model->first;
  // Looked up by id and by name, so that the test stays linear in the model's size.
  const auto cameras_of = [](const sfm::Model& model) {
    // The map points into the model, which must outlive it. emplace keeps the first camera if an
    // id occurs twice, the same one find_camera would return.
    std::unordered_map<uint32_t, const sfm::ColmapCamera*> by_id;
    for (const auto& c : model.cameras) by_id.emplace(c.id, &c);
    return by_id;
  };
  const auto source_cameras = cameras_of(source);
  const auto dataset_cameras = cameras_of(m);
  // An image whose camera id is unknown counts as not perspective, and so adds six to the expected
  // count.
  const auto perspective_camera = [&](const sfm::ModelImage& img) {
    const auto it = source_cameras.find(img.camera_id);
    return it != source_cameras.end() && it->second->model_id != sfm::kEquirectangularModelId;
  };
  const uint64_t perspective = std::count_if(source.images.begin(), source.images.end(),
                                             perspective_camera);
  // A perspective image stays one image and a panorama becomes six faces: ten images of which two
  // are panoramas must have become 8 + 12 = 20.
  const uint64_t expected = perspective + 6 * (source.images.size() - perspective);
  if (m.images.size() != expected || record->has_erp != has_erp) return std::nullopt;
  // The views borrow the names held in the model read above, which lives until the function
  // returns.
  std::unordered_set<std::string_view> dataset_names;
  for (const auto& img : m.images) dataset_names.insert(img.name);
  if (!dataset_names.contains(record->reference)) return std::nullopt;
  // Perspective images keep their names and can be checked one by one. Faces get new names, so for
  // them the count above has to do.
  for (const auto& img : source.images)
    if (perspective_camera(img) && !dataset_names.contains(img.name)) return std::nullopt;
  const auto edge = largest_edge(m);
  if (!edge || *edge != record->max_edge) return std::nullopt;
  for (const auto& img : m.images) {
    const auto found = dataset_cameras.find(img.camera_id);
    if (found == dataset_cameras.end()) return std::nullopt;
    const sfm::ColmapCamera* cam = found->second;
    // Reading just the header shows that the file is there and has its camera's size, without the
    // cost of decoding the pixels.
    auto header = image::read_header_file(dataset_folder / "images" / img.name);
    if (!header || header->width != cam->width || header->height != cam->height)
      return std::nullopt;
  }
  return std::move(*record);
}

// Renames the record within its folder instead of deleting it, with a fresh UUID so that earlier
// copies are not overwritten. Having no record is a success, as on a first build. The caller must
// do this before it touches any image.
Status set_aside_record(const stdfs::path& dataset_folder) {
  const stdfs::path record = dataset_folder / kDatasetRecordName;
  std::error_code ec;
  (void)stdfs::symlink_status(record, ec);
  if (ec || !fs::exists_nofollow(record)) return {};
  const stdfs::path aside =
      dataset_folder / fmt::format("inputs-dataset.previous-{}.json", crypto::uuid_v4());
  if (::rename(record.c_str(), aside.c_str()) != 0) return fail(io_at(record, errno));
  return {};
}

// A prepared frame that cannot be opened or read as an image: the plain message with what the
// image reader said (the operating system's text for a file that cannot be opened), so that a
// training image is never reported as a broken video.
Error image_fault(const Error& e) {
  if (const IoError* io = e.io_error()) return Error::message(io->display());
  if (const std::string* text = e.innermost().text()) return Error::message(*text);
  return Error::message(e.display());
}

// Copies a file to a new name: the old name unlinked first, the copy created exclusively.
Status copy_fresh(const stdfs::path& from, const stdfs::path& to) {
  TZ_CHECK(fs::make_dirs(to.parent_path()));
  // The old name may be a hard link to a prepared frame, made by reuse_prepared_image. Writing
  // into it would change the frame as well, so the name is released first.
  TZ_CHECK(unlink_destination(to));
  return fs::copy_file_exclusive(from, to);
}

// Handles the case where the trainer can use the frames as they are. The cameras go into the
// dataset unchanged, so a frame whose size differs from its camera's is an error and is not scaled
// to fit.
Status native_images(const sfm::Model& perspective, const project::ProjectPaths& paths,
                     const stdfs::path& images, const CancellationToken& token,
                     PreparationProgress& progress, std::map<std::string, std::string>& names) {
  const uint64_t total = perspective.images.size();
  for (uint64_t i = 0; i < total; ++i) {
    TZ_CHECK(check_cancel(token));
    const auto& img = perspective.images[i];
    const auto* cam = find_camera(perspective.cameras, img.camera_id);
    if (!cam) return fail_message("Missing native training camera");
    TZ_TRY(source, sfm::image_path(paths.frames, img.name));
    auto header = image::read_header_file(source);
    if (!header) return fail(image_fault(header.error()));
    if (header->width != cam->width || header->height != cam->height)
      return fail_message("Native training image/camera dimensions mismatch");
    TZ_CHECK(reuse_prepared_image(source, images / img.name));
    // The name stays the same here. The entry is still needed, because the reference view is
    // looked up in this map and panoramas add entries whose two names differ.
    names[img.name] = img.name;
    progress.update(i + 1);
  }
  return {};
}

// Writes the perspective subset for COLMAP, lets it undistort the frames, then copies each result
// into the dataset and restores its alpha from the prepared frame. The returned model joins
// COLMAP's cameras and images with the source's points, so it replaces the dataset model as a
// whole.
Result<sfm::Model> undistorted_images(const sfm::Model& source, const sfm::Model& perspective,
                                      const DatasetRequest& request,
                                      const process::ProcessManager& processes,
                                      const stdfs::path& images, const CancellationToken& token,
                                      PreparationProgress& progress,
                                      std::map<std::string, std::string>& names) {
  const auto& paths = request.paths;
  const stdfs::path input = paths.work / "ordinary-training-model";
  const stdfs::path output = paths.work / "undistorted-training";
  TZ_CHECK(perspective.write(input));
  TZ_CHECK(fs::make_dirs(output));
  TZ_CHECK(check_cancel(token));
  // The size limit of -1 keeps COLMAP from shrinking large images, and the copy policy asks for
  // copied files instead of links.
  TZ_CHECK(engines::run_colmap(
      processes, request.colmap,
      {"image_undistorter", "--image_path", paths.frames.string(), "--input_path", input.string(),
       "--output_path", output.string(), "--output_type", "COLMAP", "--copy_policy", "copy",
       "--max_image_size", "-1", "--max_scale", "1"},
      paths.work, paths.logs / "undistort.log", request.undistortion_observer));
  std::error_code ec;
  // The model may lie in sparse itself or in its subfolder 0; the presence of cameras.bin decides.
  // A failed lookup counts as absent and selects the subfolder.
  const stdfs::path model_folder = stdfs::is_regular_file(output / "sparse" / "cameras.bin", ec)
                                       ? output / "sparse"
                                       : output / "sparse" / "0";
  TZ_TRY(read, presets::await_blocking([model_folder]() -> Result<sfm::Model> {
           TZ_TRY(r, sfm::read_undistorted_training_model(model_folder));
           return std::move(r.first);
         }));
  const sfm::Model& undistorted = read;
  const uint64_t total = undistorted.images.size();
  for (uint64_t i = 0; i < total; ++i) {
    TZ_CHECK(check_cancel(token));
    const auto& img = undistorted.images[i];
    // These names come back from files on disk, so they are checked before being joined to a path.
    if (!sfm::is_safe_image_name(img.name))
      return fail(Error::unsupported_path(stdfs::path(img.name)));
    const stdfs::path destination = images / img.name;
    // The copy has to exist before the alpha step, which is given this destination.
    TZ_CHECK(copy_fresh(output / "images" / img.name, destination));
    // The same camera id is looked up in the source and in the converted model, so this relies on
    // undistortion keeping the ids.
    const auto* source_camera = find_camera(source.cameras, img.camera_id);
    if (!source_camera) return fail_message("Missing source camera");
    const auto* converted = find_camera(undistorted.cameras, img.camera_id);
    if (!converted) return fail_message("Missing converted camera");
    const CancellationToken child = token.child();
    // The captured references hold because the call hands back the task's own status, and so does
    // not return before the task is done.
    TZ_CHECK(presets::await_blocking([&, child]() -> Status {
      return restore_undistorted_alpha(paths.frames / img.name, destination, *source_camera,
                                       *converted, child);
    }));
    names[img.name] = img.name;
    progress.update(i + 1);
  }
  sfm::Model out;
  out.cameras = undistorted.cameras;
  out.images = undistorted.images;
  std::unordered_map<uint64_t, const sfm::Point*> by_id;
  for (const auto& p : undistorted.points) by_id.emplace(p.id, &p);
  // Points are the source's, including those absent from COLMAP's output; only their tracks are
  // replaced, to agree with the converted images. If point 7 is in both models it gets the
  // converted track, while point 8, known to the source alone, stays with an empty one.
  out.points = source.points;
  for (auto& p : out.points) {
    auto it = by_id.find(p.id);
    p.track = it == by_id.end() ? std::vector<sfm::TrackElement>{} : it->second->track;
  }
  return out;
}

// Gives 0 for an empty list, so numbering then starts at 1. The 64-bit result lets callers add one
// to the largest 32-bit id without wrapping.
uint64_t largest_id(const auto& records) {
  uint64_t id = 0;
  for (const auto& r : records) id = std::max<uint64_t>(id, r.id);
  return id;
}

// The equirectangular images: copied under sequential names, cut into six faces by the panorama
// training cache, and the faces appended to the dataset model with ids after the perspective ones.
Status erp_images(const sfm::Model& model, const DatasetRequest& request, const stdfs::path& images,
                  const CancellationToken& token, Events& events, sfm::Model& dataset_model,
                  std::map<std::string, std::string>& names) {
  const auto& paths = request.paths;
  events.stage(kPreparationSubstage, 0.0f, kPreparing);
  // The flag selects the panoramas; the caller takes the perspective images with false. The subset
  // is a copy, so renaming and clearing below leave the caller's model alone.
  sfm::Model sphere = training_model_subset(model, true);
  const stdfs::path sphere_images = paths.work / "sphere-training-images";
  const stdfs::path sphere_model = paths.work / "sphere-training-model";
  const stdfs::path cache = paths.work / "panorama-training";
  TZ_CHECK(fs::make_dirs(sphere_images));
  std::map<std::string, std::string> old_names;  // new name -> name in the sparse model
  const Reporter copies(request, DatasetActivityKind::Step, kPreparationSubstage, kPreparing,
                        sphere.images.size());
  for (size_t i = 0; i < sphere.images.size(); ++i) {
    TZ_CHECK(check_cancel(token));
    auto& img = sphere.images[i];
    img.observations.clear();
    // Flat sequential names free the cache from the folders and characters of the originals. Index
    // 12 becomes input_0000000012.png.
    const std::string renamed = fmt::format("input_{:010}.png", i);
    TZ_TRY(source, sfm::image_path(paths.frames, img.name));
    TZ_CHECK(copy_fresh(source, sphere_images / renamed));
    old_names[renamed] = img.name;
    img.name = renamed;
    copies.update(i + 1, sphere.images.size());
  }
  copies.finish();
  // Tracks and observations refer to each other, so clearing the observations above requires
  // clearing the tracks too before the model is written.
  for (auto& p : sphere.points) p.track.clear();
  TZ_CHECK(sphere.write(sphere_model));

  // The cache sees only the renamed images, so the frame records are copied under the new names.
  // Records of frames that are not in this subset are left out.
  std::vector<media::PanoramaFrameRecord> kept;
  for (const auto& rec : request.panorama_frames)
    for (const auto& [renamed, old] : old_names)
      if (rec.prepared_name == old) {
        kept.push_back(rec);
        kept.back().prepared_name = renamed;
      }
  // One record with a timestamp is enough to count as video. The flag affects only the wording and
  // unit of the progress events.
  const bool video = std::any_of(kept.begin(), kept.end(),
                                 [](const auto& r) { return r.timestamp_seconds.has_value(); });
  events.stage(kPanoramaSubstage, 0.0f, kPreparing);
  events.reset_throttle();
  // Opened without a total: this reporter is only touched to show that work goes on, while the
  // face counts travel as events.
  const Reporter observed(request, DatasetActivityKind::Observed, kPanoramaSubstage, kPreparing,
                          std::nullopt);
  const CancellationToken child = token.child();
  const presets::Quality quality = request.quality;
  TZ_CHECK(presets::await_blocking([&, child]() -> Status {
    auto built = media::prepare_reshoot_training_cache_for_policy(
        sphere_images, sphere_model, cache, kept, quality, child,
        [&](const media::TrainingCacheProgress& p) {
          observed.touch();
          // A heartbeat has touched the reporter already and carries no new count to show.
          if (!p.heartbeat) events.faces(p.done, p.total, video);
        });
    if (!built) return fail(std::move(built).error());
    return {};
  }));
  observed.finish();

  TZ_TRY(faces, read_model_blocking(cache / "sparse" / "0"));
  std::map<uint32_t, uint32_t> camera_ids;
  // Face cameras are numbered after the largest id in use: with cameras 1 and 3 present, the first
  // face camera becomes 4. The counter has 64 bits so that the test in the loop sees an overflow
  // before the cast would hide it.
  uint64_t next_camera = largest_id(dataset_model.cameras) + 1;
  for (auto& c : faces.cameras) {
    if (next_camera > UINT32_MAX) return fail_message("Camera ID overflow");
    camera_ids[c.id] = static_cast<uint32_t>(next_camera);
    c.id = static_cast<uint32_t>(next_camera++);
  }
  // The manifest is read only up to 67,108,864 bytes, which is 64 shifted left by 20.
  TZ_TRY(manifest_text, fs::read_file(cache / "manifest.json", 64 << 20));
  auto manifest = json::parse(manifest_text);
  if (!manifest) return fail(Error::json(manifest.error().display()));
  // Entries that lack one of the three strings are passed over. The front faces are kept because
  // one of them stands in for its panorama if that is picked as reference view.
  std::map<std::string, std::string> front;  // face image name -> erp name
  if (const json::Value* list = manifest->is_object() ? manifest->find("faces") : nullptr;
      list && list->is_array())
    for (const auto& f : list->items()) {
      const json::Value* face = f.is_object() ? f.find("face") : nullptr;
      const json::Value* image = f.is_object() ? f.find("image_name") : nullptr;
      const json::Value* erp = f.is_object() ? f.find("erp_name") : nullptr;
      if (face && face->is_string() && face->as_string() == "front" && image &&
          image->is_string() && erp && erp->is_string())
        front[image->as_string()] = erp->as_string();
    }

  events.reset_throttle();
  const Reporter face_copies(request, DatasetActivityKind::Step, kPreparationSubstage, kPreparing,
                             faces.images.size());
  uint64_t next_image = largest_id(dataset_model.images) + 1;
  for (size_t i = 0; i < faces.images.size(); ++i) {
    TZ_CHECK(check_cancel(token));
    auto& img = faces.images[i];
    if (next_image > UINT32_MAX) return fail_message("Image ID overflow");
    img.id = static_cast<uint32_t>(next_image++);
    // A face image must name a face camera of the cache: keeping its old id could make it point
    // at a perspective camera of the dataset.
    const auto camera = camera_ids.find(img.camera_id);
    if (camera == camera_ids.end()) return fail_message("Missing converted camera");
    img.camera_id = camera->second;
    if (!sfm::is_safe_image_name(img.name))
      return fail(Error::unsupported_path(stdfs::path(img.name)));
    // The subfolder sets the faces apart from images carried over under their own names.
    const std::string renamed = "erp/" + img.name;
    TZ_CHECK(copy_fresh(cache / "images" / img.name, images / renamed));
    // Goes back through both renamings. If pano.jpg was copied as input_0000000000.png, its front
    // face is recorded under pano.jpg, so a candidate given by the original name leads to the
    // front view. Other faces get no entry. A front face whose panorama is unknown is an error.
    if (auto it = front.find(img.name); it != front.end()) {
      auto old = old_names.find(it->second);
      if (old == old_names.end()) return fail_message("Missing ERP source identity");
      names[old->second] = renamed;
    }
    img.name = renamed;
    // The cache's points are not carried over, so observations of the faces would refer to points
    // the dataset model does not have.
    img.observations.clear();
    face_copies.update(i + 1, faces.images.size());
  }
  face_copies.finish();
  // Appended only after the loop has succeeded, so the ids above were computed from the
  // perspective part alone.
  dataset_model.cameras.insert(dataset_model.cameras.end(), faces.cameras.begin(),
                               faces.cameras.end());
  dataset_model.images.insert(dataset_model.images.end(), faces.images.begin(), faces.images.end());
  return {};
}

}  // namespace

// The compact JSON text is itself the identity, and stored records are compared with it as
// strings. Item order and the closing number must therefore stay as they are, or records in this
// form would stop matching.
std::string first_form_dataset_identity(const std::string& model_identity,
                                        const std::string& frames_identity,
                                        const std::vector<std::string>& candidates,
                                        presets::Quality quality) {
  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push_back(json::Value(c));
  return json::Value::array({json::Value(model_identity), json::Value(frames_identity),
                             std::move(list), presets::to_json(quality), json::Value(uint32_t{1})})
      .dump();
}

// Wraps the first form as a string, with its quotes escaped, and adds the native flag. A change in
// trainer support thus changes this form while the first form stays the same.
std::string second_form_dataset_identity(const std::string& first_form, bool native) {
  return json::Value::array(
             {json::Value(uint32_t{3}), json::Value(first_form), json::Value(native)})
      .dump();
}

// The form written into new records. It rests on the identity of the registered pixels where the
// older forms use the frames identity, and it starts with a tag. The candidates enter in their
// given order, so reordering them also gives a new identity.
std::string dataset_identity(const std::string& model_identity, const std::string& pixel_identity,
                             const std::vector<std::string>& candidates, presets::Quality quality,
                             bool native) {
  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push_back(json::Value(c));
  return json::Value::array({json::Value(kDatasetIdentityTag), json::Value(uint32_t{3}),
                             json::Value(model_identity), json::Value(pixel_identity),
                             std::move(list), presets::to_json(quality), json::Value(uint32_t{1}),
                             json::Value(native)})
      .dump();
}

Status unlink_destination(const stdfs::path& path) {
  // A name that does not exist is already free, which is all the callers need.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(io_at(path, errno));
}

// A hard link costs no space and no copying time, but it shares its data with the prepared frame,
// so the destination must later be replaced and not edited in place. Where linking fails, for
// instance across file systems, a real copy is made.
Status reuse_prepared_image(const stdfs::path& source, const stdfs::path& destination) {
  TZ_CHECK(fs::make_dirs(destination.parent_path()));
  TZ_CHECK(unlink_destination(destination));
  if (::link(source.c_str(), destination.c_str()) == 0) return {};
  return fs::copy_file_exclusive(source, destination);
}

// Checks just the first item of the record, which must be a string with content. The dataset
// description after it is neither parsed nor compared with the folder.
Result<std::string> read_training_dataset_identity(const stdfs::path& dataset_folder) {
  auto text = fs::read_file(dataset_folder / kDatasetRecordName, kDatasetRecordMaxBytes);
  if (!text)
    return fail(std::move(text).error().with_io_diagnostic(
        "training_preparation_operation=read_dataset_identity\n"
        "path_role=training_dataset_manifest"));
  auto value = json::parse(*text);
  if (!value) return fail(Error::json(value.error().display()));
  if (value->is_array() && !value->items().empty() && value->items()[0].is_string() &&
      !value->items()[0].as_string().empty())
    return value->items()[0].as_string();
  return fail_message("Missing training dataset identity");
}

Result<Dataset> input_dataset(const DatasetRequest& request,
                              const process::ProcessManager& processes,
                              const CancellationToken& token, const DatasetEventSink& events) {
  const stdfs::path trainer = request.trainer;
  // Asked on the blocking pool and before any preparation. If the question itself fails, that
  // error is returned without the diagnostic text added below.
  TZ_TRY(native, presets::await_blocking([trainer]() -> Result<bool> {
           return engines::supports_native_colmap(trainer, 0);
         }));
  auto dataset = input_dataset_with_native_runtime(request, native, processes, token, events);
  if (!dataset)
    return fail(std::move(dataset).error().with_io_diagnostic(
        "training_preparation_operation=prepare_training_dataset\npath_role=training_dataset"));
  return dataset;
}

Result<Dataset> input_dataset_with_native_runtime(const DatasetRequest& request, bool native,
                                                  const process::ProcessManager& processes,
                                                  const CancellationToken& token,
                                                  const DatasetEventSink& sink) {
  TZ_CHECK(check_cancel(token));
  Events events(sink);
  TZ_TRY(model, read_model_blocking(request.sparse_folder));
  // An image without a known camera does not count as a panorama here.
  const bool has_erp = std::any_of(model.images.begin(), model.images.end(), [&](const auto& i) {
    const auto* c = find_camera(model.cameras, i.camera_id);
    return c && c->model_id == sfm::kEquirectangularModelId;
  });
  events.stage(kPreparationSubstage, std::nullopt, kPreparing);
  const stdfs::path dataset_folder = request.paths.brush / "dataset";

  // Checking every image's pixels takes long on a large set: its reporter counts them.
  const Reporter validation(request, DatasetActivityKind::Operation, kValidationSubstage,
                            kValidating, model.images.size());
  TZ_TRY(sparse_identity, video_road::model_identity(request.sparse_folder, token));
  std::vector<stdfs::path> frames;
  for (const auto& img : model.images) frames.push_back(request.paths.frames / img.name);
  TZ_TRY(frames_identity, InputSource::images(std::move(frames)).identity());
  // All three forms are computed before the test, since the form a record carries is known only
  // once it is read. A rebuild writes the current form, whichever one was found.
  AcceptedIdentities identities;
  identities.first = first_form_dataset_identity(sparse_identity, frames_identity,
                                                 request.reference_candidates, request.quality);
  identities.second = second_form_dataset_identity(identities.first, native);
  std::vector<PixelIdentityItem> items;
  for (const auto& img : model.images) items.push_back({img.name, request.paths.frames / img.name});
  const CancellationToken pixel_token = token.child();
  // The items are moved into the task, while the reporter is borrowed; it outlives the task
  // because the result is awaited here.
  TZ_TRY(pixels,
         presets::await_blocking([items = std::move(items), pixel_token, &validation]() mutable {
           return registered_pixel_identity_observed(
               std::move(items), pixel_token,
               [&validation](uint64_t done, uint64_t total) { validation.update(done, total); });
         }));
  identities.current = dataset_identity(sparse_identity, pixels, request.reference_candidates,
                                        request.quality, native);
  const std::string& identity = identities.current;

  // An empty optional means that nothing can be reused. An error from the worker is handled the
  // same way below and leads to a rebuild, not to a failed call.
  auto reused = presets::await_blocking([&]() -> Result<std::optional<Dataset>> {
    return reusable_dataset(dataset_folder, identities, model, has_erp);
  });
  // Closed before the branch, so the reporter ends whether the dataset is reused or rebuilt.
  validation.finish();
  if (reused && *reused) {
    events.stage(kValidationSubstage, 1.0f, kReused);
    return std::move(**reused);
  }
  events.stage(kPreparationSubstage, 0.0f, kPreparing);

  // From here the folder has no record, so an interrupted rebuild is never taken as complete.
  TZ_CHECK(set_aside_record(dataset_folder));
  const stdfs::path images = dataset_folder / "images";
  TZ_CHECK(fs::make_dirs(images));
  const sfm::Model perspective = training_model_subset(model, false);
  sfm::Model dataset_model;
  dataset_model.points = model.points;
  std::map<std::string, std::string> names;
  // With panoramas alone, the points stay but their tracks are emptied, because they refer to
  // images that will not be in the dataset. In the other branch the whole dataset model is
  // replaced, tracks included.
  if (perspective.images.empty()) {
    for (auto& p : dataset_model.points) p.track.clear();
  } else {
    PreparationProgress progress(request, events, perspective.images.size());
    // The choice is made for the whole set: one camera with a model outside the list sends all
    // perspective images through undistortion.
    const bool all_native =
        std::all_of(perspective.cameras.begin(), perspective.cameras.end(), [](const auto& c) {
          return std::find(std::begin(kNativeModels), std::end(kNativeModels), c.model_id) !=
                 std::end(kNativeModels);
        });
    if (native && all_native) {
      TZ_CHECK(native_images(perspective, request.paths, images, token, progress, names));
      dataset_model = perspective;
    } else {
      TZ_TRY(undistorted, undistorted_images(model, perspective, request, processes, images, token,
                                             progress, names));
      dataset_model = std::move(undistorted);
    }
    progress.finish();
  }
  // Has to follow the perspective part, which assigns the dataset model as a whole and would wipe
  // faces added earlier. The new ids also continue from the ones set there.
  if (has_erp) TZ_CHECK(erp_images(model, request, images, token, events, dataset_model, names));

  events.stage(kValidationSubstage, 1.0f, kValidating);
  // Validated before writing, so a model that fails the check does not reach the folder.
  TZ_CHECK(dataset_model.validate());
  TZ_CHECK(dataset_model.write(dataset_folder / "sparse" / "0"));
  // Candidates are tried in their given order and the first one present in the map wins: with b
  // before a, and only a in the dataset, a is taken. For a panorama the stored value is the name
  // of its front face.
  std::optional<std::string> reference;
  for (const auto& c : request.reference_candidates)
    if (auto it = names.find(c); it != names.end()) {
      reference = it->second;
      break;
    }
  if (!reference) return fail_message("Missing training reference view");
  const auto edge = largest_edge(dataset_model);
  // Tested before the value is narrowed to 32 bits for the record. A model without cameras has no
  // edge and ends with the same message.
  if (!edge || *edge > UINT32_MAX) return fail_message("Training dimensions overflow");
  Dataset dataset{dataset_folder, has_erp, static_cast<uint32_t>(*edge), *reference,
                  kDatasetDerivationVersion};
  // The last step of a build. A failure at any point above leaves the folder without a current
  // record, so the next call finds nothing to reuse and builds again.
  TZ_CHECK(fs::atomic_write_json(dataset_folder / kDatasetRecordName,
                                 json::Value::array({json::Value(identity), dataset.to_json()})));
  return dataset;
}

}  // namespace tz::pipeline
