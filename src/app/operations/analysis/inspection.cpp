/*
 * Classifies dropped paths, detects GPS fixes in photos, and inspects or estimates a set of
 * materials. A GPS detection is bracketed by two readings of the source's identity, so an answer
 * is given only when both match the identity the caller named. Answers for materials are kept in a
 * bounded, process-wide cache whose mutex stays locked during a detection; those for plain folders
 * are not kept. Inspection collects failures material by material, while the estimate gives up at
 * the first one.
 */
#include "app/operations/analysis/inspection.h"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "core/threads/job.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/panorama/identity.h"
#include "pipeline/materials/input_admission/admission.h"
#include "pipeline/materials/input_discovery/classify.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/materials/inputs/validation.h"
#include "pipeline/planning/catalog_samples.h"
#include "presets/await_blocking.h"
#include "sfm/gps/gps_fix.h"

namespace tz::app::operations::analysis {

namespace stdfs = std::filesystem;

namespace {

// Changes only A to Z and does not depend on the locale, so the bytes of non-ASCII characters in a
// UTF-8 name stay as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The part of the file name after its last dot; none for a name without one or with only a
// leading dot.
std::string extension_of(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lower_ascii(name.substr(dot + 1));
}

// Pairs of material identity and verdict, oldest at the front. A verdict of false is kept as well,
// so photos without GPS are not read again either.
struct GpsCache {
  std::mutex mutex;
  std::deque<std::pair<std::string, bool>> entries;
};

GpsCache& gps_cache() {
  static GpsCache c;
  return c;
}

// Counts detections as they begin, so one whose result is thrown away because the material changed
// is included.
std::atomic<uint64_t> gps_detections{0};

const std::string kChanged(media::kSourceChangedMessage);

}  // namespace

Result<project::ProjectInputType> classify_dropped_input_path(const stdfs::path& path) {
  auto looked = pool::await_job(
      "dropped-input-lookup",
      [path]() -> Result<struct stat> {
        struct stat st {};
        // stat follows symbolic links, so a link to a folder or video is judged by its target.
        if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
        return st;
      },
      presets::failure_message());
  if (!looked) {
    // The lookup's own words once: the I/O error's text, or the failed job's.
    const Error& e = looked.error();
    const IoError* io = e.io_error();
    return fail_message("拖入的素材不存在或无法访问：" + (io         ? io->display()
                                                          : e.text() ? *e.text()
                                                                     : e.display()));
  }
  // The folder test comes before the extension is read, so a folder named "clip.mp4" counts as
  // images.
  if (S_ISDIR(looked->st_mode)) return project::ProjectInputType::Images;
  if (S_ISREG(looked->st_mode)) {
    const std::string ext = extension_of(path);
    if (ext == "mp4" || ext == "mov") return project::ProjectInputType::Video;
    // A single picture is refused too, but with a text of its own that asks for the folder.
    if (ext == "jpg" || ext == "jpeg" || ext == "png")
      return fail_message("请拖入包含 JPG、JPEG 或 PNG 的文件夹，不支持单张图片");
  }
  // Other extensions, names without one, and things that are neither file nor folder end up here.
  return fail_message("仅支持 MP4/MOV 视频文件或图片文件夹");
}

// All paths are resolved before the first is admitted, so admission and classification see
// absolute paths without links or "..". One path that cannot be resolved fails the whole call;
// there is no partial list.
Result<std::vector<pipeline::MaterialInput>> classify_material_paths(
    const std::vector<stdfs::path>& paths) {
  std::vector<stdfs::path> canonical;
  canonical.reserve(paths.size());
  for (const stdfs::path& p : paths) {
    std::error_code ec;
    stdfs::path c = stdfs::canonical(p, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    canonical.push_back(std::move(c));
  }
  TZ_CHECK(pipeline::input_admission::ensure_new_paths_supported(canonical));
  return pipeline::input_discovery::classify_media_paths(canonical);
}

Result<bool> detect_image_gps(const stdfs::path& folder, const std::string& source_identity) {
  return pool::await_job(
      "image-gps",
      [folder, source_identity]() -> Result<bool> {
        struct stat st {};
        // A folder that has vanished or turned into something else is reported as changed, not as
        // an I/O error.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_message(kChanged);
        TZ_TRY(before, media::image_projection::source_identity(folder));
        if (before != source_identity) return fail_message(kChanged);
        TZ_TRY(images, media::list_images(folder));
        const bool found = sfm::gps::detect(images);
        TZ_TRY(after, media::image_projection::source_identity(folder));
        // The second reading catches a change made during the detection; without it `found` could
        // describe photos that are no longer there.
        if (after != source_identity) return fail_message(kChanged);
        return found;
      },
      presets::failure_message());
}

Result<bool> detect_material_gps(const pipeline::MaterialInput& item, const std::string& identity) {
  // The identity is computed before the cache is asked: an answer is only ever given for the
  // material as it is now.
  TZ_TRY(now, item.source.identity());
  if (now != identity) return fail(pipeline::material_changed(item.id));
  GpsCache& c = gps_cache();
  // Held until the function returns, detection included. A second request for the same material
  // therefore waits and then finds the entry, instead of reading the photos again; requests for
  // other materials wait too. The job must not call back into this function, as the mutex is not
  // recursive.
  std::lock_guard lock(c.mutex);
  for (const auto& [key, found] : c.entries)
    if (key == now) return found;
  // The job gets copies of its own, so it does not refer to the caller's `item`.
  const pipeline::InputSource source = item.source;
  const std::string id = item.id;
  auto detected = presets::await_blocking(
      "material-gps",
      [source, now, id]() -> Result<bool> {
        // Time may have passed since the reading above, waiting for the lock and for the job, so
        // the identity is read afresh before the photos are.
        TZ_TRY(before, source.identity());
        if (before != now) return fail(pipeline::material_changed(id));
        TZ_TRY(members, source.members());
        ++gps_detections;
        const bool found = sfm::gps::detect(members);
        TZ_TRY(after, source.identity());
        if (after != now) return fail(pipeline::material_changed(id));
        return found;
      },
      presets::failure_message());
  // A failure is not remembered; the next request tries again.
  if (!detected) return detected;
  while (c.entries.size() >= kMaterialGpsCacheCapacity) c.entries.pop_front();
  // With 64 entries held, the loop above drops the oldest and leaves 63 before this one goes in. A
  // hit does not move its entry, so age decides what is dropped, not use.
  c.entries.emplace_back(now, *detected);
  return detected;
}

uint64_t material_gps_detections() {
  return gps_detections.load();
}

json::Value InputsInspection::to_json() const {
  json::Value v = json::Value::object();
  v.set("materials", json::encode(materials));
  v.set("colmap", json::Value());
  json::Value e = json::Value::object();
  for (const auto& [id, text] : errors) e.set(id, json::Value(text));
  v.set("errors", std::move(e));
  return v;
}

// Refused admission, paths or policy fail the whole call, whereas a material that cannot be
// inspected only adds its text to `errors`. Three materials with a bad second one give two
// analyses and one error, so positions in `materials` need not match those in the request.
Result<InputsInspection> inspect_material_inputs(const pipeline::GenerationInputs& inputs,
                                                 presets::Quality quality,
                                                 const media::GenerationPolicy& policy,
                                                 const engines::EnginePaths& engines) {
  TZ_CHECK(pipeline::input_admission::ensure_new_inputs_supported(inputs));
  TZ_CHECK(inputs.authorized_paths());
  TZ_TRY(valid, policy.validate());
  InputsInspection out;
  for (const pipeline::MaterialInput& m : inputs.items) {
    auto analysis = pipeline::inputs::inspect_new_material(m, valid, quality, engines);
    if (analysis)
      out.materials.push_back(std::move(*analysis));
    else
      out.errors[m.id] = analysis.error().display();
  }
  return out;
}

Result<std::optional<pipeline::RuntimeEstimate>> estimate_material_inputs(
    const pipeline::GenerationInputs& inputs, presets::Quality quality,
    const media::GenerationPolicy& policy, const engines::EnginePaths& engines) {
  // Nothing to estimate for a COLMAP request. An empty list of materials still has its policy
  // checked and then estimates to nothing: the refusal of an empty request that collecting its
  // paths gives is the admission's, which this estimate does not run.
  if (inputs.mode == pipeline::GenerationInputs::Mode::Colmap)
    return std::optional<pipeline::RuntimeEstimate>();
  if (!inputs.items.empty()) TZ_CHECK(inputs.authorized_paths());
  TZ_TRY(valid, policy.validate());
  std::vector<pipeline::inputs::MaterialAnalysis> analyses;
  for (const pipeline::MaterialInput& m : inputs.items) {
    // Unlike the inspection, the first material that fails ends the call with its error, so an
    // estimate does not silently cover just part of the request.
    TZ_TRY(analysis, pipeline::inputs::inspect_new_material(m, valid, quality, engines));
    analyses.push_back(std::move(analysis));
  }
  return pipeline::inputs::estimate(analyses, quality, pipeline::catalog_runtime_samples());
}

}  // namespace tz::app::operations::analysis
