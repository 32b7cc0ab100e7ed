/*
 * Cross-checks an imported COLMAP reconstruction and returns the paths and image names a re-shoot
 * will reuse. The recorded provenance is re-checked first, then the model is read and the database
 * tested, and one pass over the database images compares each with its camera, its file, its
 * feature rows and its model entry. The first mismatch ends the work with an error, so the result
 * is put together only when everything agreed. The names gathered in the pass serve the duplicate
 * test, the model coverage test and the returned list.
 */
#include "pipeline/roads/reshoot/imported_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "image/metadata/inspect.h"
#include "sfm/database/database_images.h"
#include "sfm/database/sqlite.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;
using reshoot_source::invalid;

namespace {

// The zero defaults stand for an image without a keypoint row; `consistent` refuses them because 0
// is not an accepted column count.
struct FeatureRows {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<uint8_t> data;
};

// Checks that the blob sizes are exactly what the counts promise: 4 bytes per keypoint value and
// 128 bytes per descriptor. For 1000 keypoints of 6 columns that is 24000 and 128000 bytes. Zero
// keypoints pass only when both rows exist with valid column counts.
bool consistent(const FeatureRows& kp, int64_t desc_rows, int64_t desc_cols, int64_t desc_len) {
  if (kp.cols != 2 && kp.cols != 4 && kp.cols != 6) return false;
  // Below 2^57 rows of at most 6 columns the products below cannot overflow (and stay below
  // the 2^62 cell limit).
  if (kp.rows < 0 || kp.rows >= (int64_t{1} << 57)) return false;
  const uint64_t rows = static_cast<uint64_t>(kp.rows);
  const uint64_t cells = rows * static_cast<uint64_t>(kp.cols);
  if (kp.data.size() != cells * 4) return false;
  if (desc_rows != kp.rows || desc_cols != 128) return false;
  // The sign is tested before the cast, since a negative length would wrap to a huge unsigned
  // value.
  return desc_len >= 0 && static_cast<uint64_t>(desc_len) == rows * 128;
}

}  // namespace

Result<reshoot_source::SourceAssets> imported_source_assets(
    const stdfs::path& project, project::ProjectMetadata metadata,
    const RevalidateImportedColmap& revalidate) {
  if (!metadata.imported || !metadata.imported->colmap)
    return fail(invalid("外部项目没有可复用的 COLMAP 数据"));
  // A copy, because `metadata` is moved into the result before the last of these paths are read.
  const project::ImportedColmapProvenance colmap = *metadata.imported->colmap;
  TZ_CHECK(revalidate(colmap));
  if (!colmap.database_path) return fail(invalid("Missing database"));
  if (!colmap.images_path) return fail(invalid("Missing images"));
  TZ_TRY(read, sfm::read_model_with_observation_policy(colmap.sparse_model_path,
                                                       sfm::ObservationPolicy::Strict));
  const sfm::Model& model = read.first;
  TZ_TRY(db, sfm::open_immutable_database(*colmap.database_path));

  {
    // SQLite answers a sound database with the single row "ok"; the argument 1 makes it stop at
    // the first problem.
    TZ_TRY(check, db.prepare("PRAGMA integrity_check(1)"));
    TZ_CHECK(check.step_row());
    TZ_TRY(verdict, check.get_text(0));
    if (verdict != "ok") return fail(invalid("Invalid source database"));
  }

  struct DbImage {
    uint32_t id;
    std::string name;
    uint32_t camera_id;
  };
  // Collected in full first, so the feature queries below start after the walk over the images has
  // ended.
  std::vector<DbImage> images;
  {
    TZ_CHECK(sfm::for_each_database_image(
        db, {.order = sfm::ImageOrder::Name, .ids_32_bit = true},
        [&](sfm::DatabaseImage&& image) -> Status {
          images.push_back({static_cast<uint32_t>(image.image_id), std::move(image.name),
                            static_cast<uint32_t>(image.camera_id)});
          return {};
        }));
  }

  // Both statements are prepared once and rebound for each image. The descriptors are asked only
  // for their length, as their content is not compared.
  TZ_TRY(keypoints, db.prepare("SELECT rows,cols,data FROM keypoints WHERE image_id=?1"));
  TZ_TRY(descriptors,
         db.prepare("SELECT rows,cols,length(data) FROM descriptors WHERE image_id=?1"));
  std::set<uint32_t> seen_ids;
  std::set<std::string> names;
  for (const DbImage& im : images) {
    const auto camera =
        std::find_if(model.cameras.begin(), model.cameras.end(),
                     [&](const sfm::ColmapCamera& c) { return c.id == im.camera_id; });
    if (camera == model.cameras.end()) return fail(invalid("Source image has no camera"));
    TZ_TRY(file, sfm::image_path(*colmap.images_path, im.name));
    TZ_TRY(seen, image::inspect(file));
    // Orientation 1 is the EXIF value for an image stored upright, so a file that viewers would
    // rotate is refused even when its stored size matches the camera.
    if (im.id == 0 || !seen_ids.insert(im.id).second || names.contains(im.name) ||
        seen.orientation != 1 || seen.width != camera->width || seen.height != camera->height)
      return fail(invalid("Source image/camera dimensions differ"));
    names.insert(im.name);

    FeatureRows kp;
    // SQLite refuses to bind a statement that has been stepped and not reset, so the reset has to
    // come first.
    TZ_CHECK(keypoints.reset());
    TZ_CHECK(keypoints.bind(1, static_cast<int64_t>(im.id)));
    TZ_TRY(has_kp, keypoints.step());
    if (has_kp) {
      TZ_TRY(rows, keypoints.get_i64(0));
      TZ_TRY(cols, keypoints.get_i64(1));
      TZ_TRY(blob, keypoints.get_opt_blob(2));
      kp.rows = rows;
      kp.cols = cols;
      // A null blob leaves the data empty, which passes the size check only for zero rows.
      if (blob) kp.data.assign(blob->begin(), blob->end());
    }
    int64_t desc_rows = 0, desc_cols = 0, desc_len = 0;
    TZ_CHECK(descriptors.reset());
    TZ_CHECK(descriptors.bind(1, static_cast<int64_t>(im.id)));
    TZ_TRY(has_desc, descriptors.step());
    if (has_desc) {
      TZ_TRY(rows, descriptors.get_i64(0));
      TZ_TRY(cols, descriptors.get_i64(1));
      TZ_TRY(len, descriptors.get_opt_i64(2));
      desc_rows = rows;
      desc_cols = cols;
      desc_len = len.value_or(0);
    }
    if (!consistent(kp, desc_rows, desc_cols, desc_len))
      return fail(invalid("Source feature rows are inconsistent"));

    const auto in_model = std::find_if(model.images.begin(), model.images.end(),
                                       [&](const sfm::ModelImage& m) { return m.name == im.name; });
    // An image the model never registered is accepted once its file, camera and features are
    // checked, and its name stays in the returned list.
    if (in_model == model.images.end()) continue;
    // Equal counts make index i mean the same point on both sides, which the comparison below
    // relies on.
    if (in_model->id != im.id || in_model->camera_id != im.camera_id ||
        static_cast<int64_t>(in_model->observations.size()) != kp.rows)
      return fail(invalid("Source database/model image identity differs"));
    // Each row begins with x and y as floats, and the stride skips the other columns: with 6
    // columns it is 24 bytes, so point 2 starts at byte 48.
    const size_t stride = static_cast<size_t>(kp.cols) * 4;
    const size_t n = std::min<size_t>(static_cast<size_t>(kp.rows), kp.data.size() / stride);
    for (size_t i = 0; i < n; ++i) {
      float xy[2];
      std::memcpy(xy, kp.data.data() + i * stride, 8);
      const sfm::Observation& o = in_model->observations[i];
      // The finite test is needed because a comparison with NaN is false and would slip through
      // the tolerance. Against an x of 512.25, a value of 512.2504 passes and 512.252 fails.
      if (!std::isfinite(xy[0]) || !std::isfinite(xy[1]) ||
          std::abs(static_cast<double>(xy[0]) - o.x) > 0.001 ||
          std::abs(static_cast<double>(xy[1]) - o.y) > 0.001)
        return fail(invalid("Source sparse observations differ from keypoints"));
    }
  }
  // Without this, an empty database beside an empty model would count as agreement.
  if (names.empty()) return fail(invalid("Source database/model image identity differs"));
  // The pass above went from database to model; this is the other direction, catching model images
  // the database does not hold.
  for (const sfm::ModelImage& m : model.images)
    if (!names.contains(m.name))
      return fail(invalid("Source database/model image identity differs"));

  reshoot_source::SourceAssets out;
  out.metadata = std::move(metadata);
  out.project_dir = project;
  // The set hands the names over sorted and without duplicates.
  out.names.assign(names.begin(), names.end());
  out.frames_dir = *colmap.images_path;
  out.colmap_frames_dir = *colmap.images_path;
  out.masks_dir = project / "work" / "masks";
  out.database = *colmap.database_path;
  out.model_dir = colmap.sparse_model_path;
  return out;
}

}  // namespace tz::pipeline::reshoot_runner
