/*
 * Cross-checks what a finished run left on disk and turns the result into values later stages can
 * use. validate_working_set compares names, database, image headers and sparse model in that
 * order, and the table it returns gives source_checkpoint its camera ids and sizes.
 * saved_dataset_identity checks a saved dataset against its source model while feeding one running
 * hash, so the digest comes out only when every check holds. verify_frozen_source_pixels compares
 * file bytes with recorded digests. A mismatch becomes one of the two fixed errors below, while
 * cancellation and read errors keep their own.
 */
#include "pipeline/training/working_set.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "image/codecs/header.h"
#include "media/panorama/frames/faces.h"
#include "sfm/database/database_images.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/validator.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

Error invalid_working_set() {
  return Error::message(
      "Saved legacy reconstruction cannot be safely adopted by the shared executor");
}

Error unrestorable() {
  return Error::message(
      "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
}

namespace {

// Turns the token into a Status, so loops can leave through TZ_CHECK and the row callback can
// return it as its last result.
Status check_cancel(const CancellationToken& token) {
  if (token.cancelled()) return fail(Error::cancelled());
  return {};
}

// The image id is held beside the frame only while validating: model images are matched by it, and
// the returned table leaves it out.
struct Row {
  uint32_t image_id = 0;
  WorkingSetFrame frame;
};

// Returns the first entry with this image name. A null manifest, a missing or non-array "faces"
// and malformed entries all give null, so the caller has one case to refuse. The pointer refers
// into the manifest, which must outlive it.
const json::Value* face_of(const json::Value* manifest, std::string_view image_name) {
  if (!manifest || !manifest->is_object()) return nullptr;
  const json::Value* faces = manifest->find("faces");
  if (!faces || !faces->is_array()) return nullptr;
  for (const auto& f : faces->items()) {
    const json::Value* n = f.is_object() ? f.find("image_name") : nullptr;
    if (n && n->is_string() && n->as_string() == image_name) return &f;
  }
  return nullptr;
}

// Feeds one hex digest per file, without file names, in the order reusable_model_files lists them.
// That order is therefore part of the identity.
Status feed_model_files(crypto::Sha256& h, const stdfs::path& folder,
                        const CancellationToken& token) {
  TZ_TRY(files, sfm::reusable_model_files(folder));
  for (const auto& f : files) {
    TZ_TRY(digest, hash_file(f, token));
    h.update(digest);
  }
  return {};
}

}  // namespace

bool same_pose(const sfm::ModelImage& a, const sfm::ModelImage& b) {
  double dot = 0;
  for (int i = 0; i < 4; ++i) dot += a.qvec[i] * b.qvec[i];
  // For unit quaternions the absolute dot product is the cosine of half the angle between the
  // rotations, so 1e-8 admits about 2.8e-4 radians. The comparison is negated so that a NaN makes
  // the poses differ.
  if (!(std::fabs(1 - std::fabs(dot)) < 1e-8)) return false;
  // The tolerance grows with the component of a: 1e-7 at 0 and 1e-5 at 99. The added 1 keeps it
  // above zero near the origin.
  for (int i = 0; i < 3; ++i)
    if (!(std::fabs(a.tvec[i] - b.tvec[i]) < (std::fabs(a.tvec[i]) + 1) * 1e-7)) return false;
  return true;
}

Result<std::string> hash_file(const stdfs::path& path, const CancellationToken& token) {
  TZ_TRY(digest, crypto::sha256_file(path, &token));
  return crypto::hex(digest);
}

// The model may register fewer images than `names` holds, but every name needs exactly one
// database row, and every model image must match its row.
Result<WorkingSetTable> validate_working_set(const project::ProjectPaths& paths,
                                             const sfm::Model& model,
                                             const std::vector<std::string>& names,
                                             const CancellationToken& token) {
  // A repeated name makes the set smaller than the list, so {a, a} is refused as 1 against 2.
  const std::set<std::string> name_set(names.begin(), names.end());
  if (names.empty() || name_set.size() != names.size() || model.images.empty())
    return fail(invalid_working_set());
  TZ_TRY(database, sfm::open_immutable_database(paths.colmap / "database.db"));
  {
    // The argument 1 stops SQLite at the first problem; a sound database answers with the single
    // row "ok".
    TZ_TRY(check, database.prepare("PRAGMA integrity_check(1)"));
    TZ_CHECK(check.step_row());
    TZ_TRY(verdict, check.get_text(0));
    if (verdict != "ok") return fail(invalid_working_set());
  }
  std::map<std::string, Row> table;
  std::unordered_set<uint32_t> ids;
  // Prepared once and rebound for each image. The reset before each bind is required, because
  // SQLite refuses to bind a statement that has been stepped and not reset.
  TZ_TRY(camera_query,
         database.prepare("SELECT model,width,height FROM cameras WHERE camera_id=?1"));
  TZ_CHECK(check_cancel(token));
  const sfm::ImageRows by_id{.order = sfm::ImageOrder::Id, .ids_32_bit = true};
  TZ_CHECK(sfm::for_each_database_image(database, by_id, [&](sfm::DatabaseImage&& image) -> Status {
    const auto image_id = static_cast<uint32_t>(image.image_id);
    const std::string name = std::move(image.name);
    const auto camera_id = static_cast<uint32_t>(image.camera_id);
    // Uniqueness is tested on the 32-bit id, the width the model uses, so two rows that coincide
    // there are refused.
    if (image_id == 0 || !ids.insert(image_id).second || !name_set.contains(name))
      return fail(invalid_working_set());
    TZ_TRY(frame, sfm::image_path(paths.frames, name));
    TZ_TRY(copy, sfm::image_path(paths.colmap_frames, name));
    TZ_TRY(a, sfm::inspect_image_header(frame));
    TZ_TRY(b, sfm::inspect_image_header(copy));
    // Orientation 1 means the stored axes are the displayed ones, so the header sizes compare
    // directly with the database and the mask without swapping width and height.
    if (a.width != b.width || a.height != b.height || a.orientation != 1 || b.orientation != 1)
      return fail(invalid_working_set());
    TZ_CHECK(camera_query.reset());
    TZ_CHECK(camera_query.bind(1, int64_t{camera_id}));
    TZ_CHECK(camera_query.step_row());
    TZ_TRY(model_id, camera_query.get_i64(0));
    TZ_TRY(width, camera_query.get_i64(1));
    TZ_TRY(height, camera_query.get_i64(2));
    if (width != int64_t{a.width} || height != int64_t{a.height})
      return fail(invalid_working_set());
    // A camera the model does not hold is accepted here, since the model may lack unregistered
    // images; one it does hold must agree in model, width and height.
    for (const auto& c : model.cameras)
      if (c.id == camera_id) {
        if (c.model_id != model_id || c.width != uint64_t(width) || c.height != uint64_t(height))
          return fail(invalid_working_set());
        break;
      }
    // The suffix is appended to the whole name, so a.jpg has the mask a.jpg.png. A missing mask is
    // accepted, but a present one must have the frame's displayed size.
    const stdfs::path mask = paths.masks / fmt::format("{}.png", name);
    std::error_code ec;
    if (stdfs::is_regular_file(mask, ec)) {
      TZ_TRY(header, image::read_header_file(mask));
      if (header.displayed_width() != a.width || header.displayed_height() != a.height)
        return fail(invalid_working_set());
    }
    if (!table.emplace(name, Row{image_id, {camera_id, a.width, a.height}}).second)
      return fail(invalid_working_set());
    return check_cancel(token);
  }));
  // Each row's name was found in `names` and entered the table once, so equal counts prove that no
  // name lacks a row.
  if (table.size() != names.size()) return fail(invalid_working_set());

  // The 2-D observations of the model must be the database keypoints, index for index, because
  // tracks refer to them by position.
  TZ_TRY(keypoints, database.prepare("SELECT rows,cols,data FROM keypoints WHERE image_id=?1"));
  for (const auto& img : model.images) {
    TZ_CHECK(check_cancel(token));
    auto it = table.find(img.name);
    if (it == table.end() || it->second.image_id != img.id ||
        it->second.frame.camera_id != img.camera_id)
      return fail(invalid_working_set());
    TZ_CHECK(keypoints.reset());
    TZ_CHECK(keypoints.bind(1, int64_t{img.id}));
    TZ_CHECK(keypoints.step_row());
    TZ_TRY(r, keypoints.get_i64(0));
    TZ_TRY(c, keypoints.get_i64(1));
    TZ_TRY(blob, keypoints.get_opt_blob(2));
    const uint64_t bytes = blob ? blob->size() : 0;
    uint64_t cells = 0;
    // COLMAP stores keypoints with 2, 4 or 6 float columns. Bounding cells below 2^62 keeps cells
    // * 4 within 64 bits; 100 rows of 6 columns must be 2400 bytes. Zero rows with a null blob
    // passes, and the loop below then never touches the blob.
    if (r < 0 || uint64_t(r) != img.observations.size() || (c != 2 && c != 4 && c != 6) ||
        __builtin_mul_overflow(uint64_t(r), uint64_t(c), &cells) || cells >= (uint64_t{1} << 62) ||
        bytes != cells * 4)
      return fail(invalid_working_set());
    for (int64_t j = 0; j < r; ++j) {
      float xy[2];
      // x and y lead each row, so row 2 of a 6-column blob starts at byte 48. The copy avoids
      // reading floats through a pointer that may be unaligned.
      std::memcpy(xy, blob->data() + (size_t(j) * size_t(c)) * 4, sizeof xy);
      const auto& o = img.observations[size_t(j)];
      if (!std::isfinite(xy[0]) || !std::isfinite(xy[1]) || std::fabs(xy[0] - o.x) > 0.001 ||
          std::fabs(xy[1] - o.y) > 0.001)
        return fail(invalid_working_set());
    }
  }
  WorkingSetTable out;
  for (auto& [name, row] : table) out.emplace(name, row.frame);
  return out;
}

// The hash takes the tag, the source model files, the dataset model files, then name and pixel
// digest per dataset image in model order. Adding, dropping or reordering any of these changes
// every identity.
Result<std::string> saved_dataset_identity(const stdfs::path& dataset,
                                           const stdfs::path& source_model,
                                           const CancellationToken& token) {
  const stdfs::path dataset_model = dataset / "sparse" / "0";
  TZ_TRY(read,
         sfm::read_model_with_observation_policy(dataset_model, sfm::ObservationPolicy::Strict));
  const sfm::Model& d = read.first;
  TZ_CHECK(sfm::inspect(sfm::ColmapInput{dataset_model, dataset / "images", {}, {}}));
  TZ_TRY(source_read,
         sfm::read_model_with_observation_policy(source_model, sfm::ObservationPolicy::Strict));
  const sfm::Model& s = source_read.first;
  // The manifest is read only when the source has an equirectangular camera. Without it face_of
  // finds nothing, so each dataset image must then exist in the source under its own name.
  std::optional<json::Value> manifest;
  if (std::any_of(s.cameras.begin(), s.cameras.end(),
                  [](const auto& c) { return c.model_id == sfm::kEquirectangularModelId; })) {
    TZ_TRY(text, fs::read_file(dataset / "manifest.json", 64 << 20));
    auto parsed = json::parse(text);
    if (!parsed) return fail(Error::json(parsed.error().display()));
    manifest = std::move(*parsed);
  }
  crypto::Sha256 h;
  h.update(std::string_view("saved-legacy-training-pixels-v1"));
  TZ_CHECK(feed_model_files(h, source_model, token));
  TZ_CHECK(feed_model_files(h, dataset_model, token));
  if (d.images.empty()) return fail(unrestorable());
  // The views and pointers refer into the source model, which stays alive and unmodified until the
  // function returns.
  std::unordered_map<std::string_view, const sfm::ModelImage*> source_images;
  for (const auto& img : s.images) source_images.emplace(img.name, &img);
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string> covered;
  const json::Value* m = manifest ? &*manifest : nullptr;
  for (const auto& img : d.images) {
    TZ_CHECK(check_cancel(token));
    if (!seen.insert(img.name).second) return fail(unrestorable());
    // An image under its source name must keep its pose; any other name must be a panorama face
    // whose pose can be derived from its source image.
    if (auto it = source_images.find(img.name); it != source_images.end()) {
      if (!same_pose(*it->second, img)) return fail(unrestorable());
    } else {
      const json::Value* face = face_of(m, img.name);
      const json::Value* erp = face ? face->find("erp_name") : nullptr;
      const json::Value* name = face ? face->find("face") : nullptr;
      if (!erp || !erp->is_string() || !name || !name->is_string()) return fail(unrestorable());
      auto src = source_images.find(erp->as_string());
      auto row = std::find_if(media::kFaces.begin(), media::kFaces.end(),
                              [&](const auto& r) { return r.name == name->as_string(); });
      if (src == source_images.end() || row == media::kFaces.end()) return fail(unrestorable());
      // With x_cam = R x + t, turning the camera by the face rotation F gives F R and F t. Both
      // are recomputed from the source pose and compared element by element, and the negated
      // comparisons refuse NaN.
      const auto FR = media::product(row->rotation, media::rotation(src->second->qvec));
      const auto Rd = media::rotation(img.qvec);
      const auto Ft = media::mul(row->rotation, src->second->tvec);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
          if (!(std::fabs(FR[i][j] - Rd[i][j]) <= 1e-7)) return fail(unrestorable());
        if (!(std::fabs(Ft[i] - img.tvec[i]) <= (std::fabs(Ft[i]) + 1) * 1e-7))
          return fail(unrestorable());
      }
    }
    TZ_TRY(path, sfm::image_path(dataset / "images", img.name));
    h.update(img.name);
    TZ_TRY(digest, hash_file(path, token));
    h.update(digest);
  }
  // A source image counts as represented when the dataset holds it by name or the manifest names
  // it as the origin of a face.
  if (m)
    if (const json::Value* faces = m->find("faces"); faces && faces->is_array())
      for (const auto& f : faces->items())
        if (const json::Value* erp = f.is_object() ? f.find("erp_name") : nullptr;
            erp && erp->is_string())
          covered.insert(erp->as_string());
  for (const auto& img : s.images)
    if (!seen.contains(img.name) && !covered.contains(img.name)) return fail(unrestorable());
  // The dataset may hold fewer points than the source, but each one must exist there under the
  // same id and at the same place within 1e-8 relative.
  std::unordered_map<uint64_t, const sfm::Point*> source_points;
  for (const auto& p : s.points) source_points.emplace(p.id, &p);
  for (const auto& p : d.points) {
    auto it = source_points.find(p.id);
    if (it == source_points.end()) return fail(unrestorable());
    for (int i = 0; i < 3; ++i)
      if (!(std::fabs(it->second->xyz[i] - p.xyz[i]) <= (std::fabs(it->second->xyz[i]) + 1) * 1e-8))
        return fail(unrestorable());
  }
  return h.finish_hex();
}

InitializationCheck::~InitializationCheck() {
  // An empty path stands for no file. The result of unlink is discarded because a destructor has
  // no way to report it.
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

Status verify_frozen_source_pixels(const project::ProjectPaths& paths,
                                   const std::vector<std::string>& names,
                                   const sfm::ReshootSnapshotV3& snapshot,
                                   const CancellationToken& token) {
  // The pointers refer into the snapshot, which must outlive this map.
  std::map<std::string, const sfm::SnapshotAsset*> assets;
  std::set<std::string> frames;
  for (const auto& asset : snapshot.assets) {
    assets.emplace(asset.relative_path, &asset);
    // The prefix is matched at the start, so "frames/a.jpg" yields a.jpg while
    // "colmap_frames/a.jpg" is not counted as a frame.
    if (asset.relative_path.starts_with("frames/"))
      frames.insert(asset.relative_path.substr(std::string_view("frames/").size()));
  }
  // Set equality refuses both a name the snapshot lacks and a snapshot frame missing from the
  // list.
  if (frames != std::set<std::string>(names.begin(), names.end()))
    return fail(invalid_working_set());
  // The file under work must hash to what the snapshot recorded for the same relative path.
  auto same_bytes = [&](const std::string& relative, bool required) -> Status {
    const auto found = assets.find(relative);
    // Frames and copies must be recorded; a mask without a record passes without a read from disk.
    if (found == assets.end()) return required ? fail(invalid_working_set()) : Status{};
    TZ_TRY(digest, hash_file(paths.work / relative, token));
    if (digest != found->second->sha256) return fail(invalid_working_set());
    return {};
  };
  for (const auto& name : names) {
    TZ_CHECK(same_bytes("frames/" + name, true));
    TZ_CHECK(same_bytes("colmap_frames/" + name, true));
    TZ_CHECK(same_bytes(fmt::format("masks/{}.png", name), false));
  }
  return {};
}

SourceCheckpoint source_checkpoint(
    std::string id, std::string identity, const std::vector<std::string>& names,
    const WorkingSetTable& frames, const std::vector<sfm::ColmapCamera>& cameras,
    const std::vector<media::PanoramaFrameRecord>& panorama_records) {
  constexpr int32_t kEquirectangular = 17;
  SourceCheckpoint c;
  c.id = std::move(id);
  c.identity = std::move(identity);
  c.names = names;
  std::set<uint32_t> ids;
  // A name without a table entry stays in c.names but adds no size, so dimensions line up with
  // names only when the table covers them all. Camera ids go through a set and come out unique and
  // ascending.
  for (const auto& name : names) {
    const auto found = frames.find(name);
    if (found == frames.end()) continue;
    ids.insert(found->second.camera_id);
    c.dimensions.emplace_back(found->second.width, found->second.height);
  }
  c.cameraIds.assign(ids.begin(), ids.end());
  size_t equirectangular = 0;
  for (const uint32_t camera : ids)
    equirectangular += std::any_of(cameras.begin(), cameras.end(), [&](const auto& k) {
      return k.id == camera && k.model_id == kEquirectangular;
    });
  // Two cameras of which one is equirectangular give 1 of 2, hence Auto. Zero is tested first, so
  // an empty camera set becomes Perspective.
  c.projection = equirectangular == 0            ? media::VideoProjection::Perspective
                 : equirectangular == ids.size() ? media::VideoProjection::Equirectangular
                                                 : media::VideoProjection::Auto;
  // Only the records of this checkpoint's own images: the caller's list may describe the other
  // source's images too (a re-shoot's recipe holds both), and a record kept in two checkpoints
  // would be counted twice by the dataset and the frozen source built from them.
  const std::set<std::string> own(names.begin(), names.end());
  for (const auto& record : panorama_records)
    if (own.contains(record.prepared_name)) c.panoramaRecords.push_back(record);
  return c;
}

}  // namespace tz::pipeline
