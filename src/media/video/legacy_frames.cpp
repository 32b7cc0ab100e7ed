/*
 * Checks that a project's frame folder, COLMAP database and sparse model describe the same images
 * taken with one ordinary camera, then digests all three. The model is loaded first because its
 * camera is the reference for the frame files and for the database's camera row. The frame names
 * gathered from the folder are then matched with the database images, and those with the sparse
 * images by id, name and keypoints. File contents enter the digest only after these checks have
 * passed, once the database connection is closed. Mismatches come back as invalid-model errors,
 * failed system calls as errno errors.
 */
#include "media/video/legacy_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "sfm/database/database_images.h"

namespace tz::media {

namespace stdfs = std::filesystem;

// Rows still in a write-ahead log are not in the main file, and a leftover rollback journal can
// mean a half-written one. The digest covers just the main file, so either would make it stand for
// the wrong content.
Status ensure_legacy_database_has_no_pending_writes(const stdfs::path& database) {
  for (const char* suffix : {"-wal", "-journal"}) {
    stdfs::path side = database;
    // Appends to the file name without a separator: database.db becomes database.db-wal.
    side += suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    // An empty sidecar holds nothing to replay. lstat does not follow links, so a link or a folder
    // of that name is refused.
    if (S_ISREG(st.st_mode) && st.st_size == 0) continue;
    return std::unexpected(
        sfm::invalid_model("legacy COLMAP database has an uncheckpointed sidecar"));
  }
  return {};
}

// Adds one file to the digest as kind, name, size and content, in that order. The size in front
// marks where the content ends and the next file's fields begin. Changing the order or the kind
// strings changes the resulting digests.
Status update_legacy_content_identity(crypto::Sha256& h, std::string_view kind,
                                      std::string_view name, const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(sfm::invalid_model("legacy identity input is not a regular file"));
  }
  h.update_field(kind);
  h.update_field(name);
  h.update_u64_le(static_cast<uint64_t>(st.st_size));
  // O_NOFOLLOW makes the open fail if the path has become a link since the lstat above.
  TZ_TRY(fd, fs::open(file, O_RDONLY | O_NOFOLLOW));
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is repeated; a short read simply continues, and 0 marks the
    // end of the file.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_errno(errno);
    if (r == 0) break;
    h.update(buf.data(), static_cast<size_t>(r));
  }
  return {};
}

namespace {

Error refuse(std::string_view reason) {
  return sfm::invalid_model(reason);
}

// Compares paths as text, so both must already be resolved: a file in a subfolder, or a link
// resolved to another folder, has a different parent.
bool parent_is(const stdfs::path& p, const stdfs::path& root) {
  return p.parent_path() == root;
}

}  // namespace

// The folder, the database's image list and both feature tables must each hold exactly `expected`
// entries. The sparse model may hold fewer images, since not every frame has to be registered.
Result<LegacySharedFramesValidation> validate_legacy_shared_frames(
    const stdfs::path& frames, const stdfs::path& database, const stdfs::path& model_dir,
    uint64_t expected, const sfm::ImageInspector& inspector) {
  if (expected == 0) return std::unexpected(refuse("legacy frame count is zero"));
  TZ_TRY(loaded,
         sfm::read_model_with_observation_policy(model_dir, sfm::ObservationPolicy::Strict));
  const sfm::Model& model = loaded.first;
  if (model.cameras.size() != 1 || model.cameras[0].model_id == sfm::kEquirectangularModelId) {
    return std::unexpected(refuse("legacy shared frames require one ordinary camera"));
  }
  const sfm::ColmapCamera& camera = model.cameras[0];
  std::error_code ec;
  // Resolves links in the root itself, so that parent_is compares resolved paths with a resolved
  // root.
  stdfs::path root = stdfs::canonical(frames, ec);
  if (ec) return fail_errno(ec.value());
  if (!stdfs::is_directory(root, ec)) {
    return std::unexpected(refuse("legacy frames root is not a directory"));
  }
  TZ_TRY(listed, media::list_images(frames));
  if (listed.size() != expected) {
    return std::unexpected(refuse("legacy frame count differs from checkpoint"));
  }
  std::set<std::string> frame_names;
  std::vector<std::string> frame_order;
  for (const auto& f : listed) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) return fail_errno(errno);
    // As lstat reports on the link itself, a linked frame fails this test just as an empty file
    // does.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
      return std::unexpected(refuse("legacy frame is missing or redirected"));
    }
    std::string name = f.filename().string();
    if (name.empty() || !utf8::valid(name)) {
      return std::unexpected(refuse("legacy frame name is not valid UTF-8"));
    }
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        !frame_names.insert(name).second) {
      return std::unexpected(refuse("legacy frame name is unsafe or duplicated"));
    }
    // Kept parallel to `listed`: the digest loop at the end pairs the two by index.
    frame_order.push_back(name);
    TZ_TRY(resolved, sfm::image_path(root, name));
    if (!parent_is(resolved, root)) {
      return std::unexpected(refuse("legacy frame escapes the flat image root"));
    }
    TZ_TRY(facts, inspector(resolved));
    // Orientation 1 is the EXIF value for pixels stored upright. With another value the picture as
    // shown would not match the pixel grid that the camera and the keypoints refer to.
    if (facts.has_alpha || facts.orientation != 1 || facts.full_equirectangular ||
        facts.unsupported_panorama || facts.width != camera.width ||
        facts.height != camera.height) {
      return std::unexpected(
          refuse("legacy frame projection, alpha, orientation, or size is incompatible"));
    }
  }
  // Must come before the database is read, since the checks below are meaningful only if the main
  // file holds all committed rows.
  TZ_CHECK(ensure_legacy_database_has_no_pending_writes(database));
  {
    TZ_TRY(db, sfm::open_immutable_database(database));
    TZ_TRY(cams, db.prepare("SELECT COUNT(*) FROM cameras"));
    TZ_CHECK(cams.step_row());
    TZ_TRY(ncams, cams.get_i64(0));
    if (ncams != 1)
      return std::unexpected(refuse("legacy COLMAP database does not contain one camera"));
    // Looks the camera up by the sparse model's id; together with the count of 1 this makes both
    // sides use the same single camera.
    TZ_TRY(geo, db.prepare("SELECT model,width,height FROM cameras WHERE camera_id=?1"));
    TZ_CHECK(geo.bind(1, static_cast<int64_t>(camera.id)));
    TZ_CHECK(geo.step_row());
    TZ_TRY(gm, geo.get_i64(0));
    TZ_TRY(gw, geo.get_i64(1));
    TZ_TRY(gh, geo.get_i64(2));
    // The signs are tested before the casts, which would turn a negative size into a huge unsigned
    // one.
    if (gm != camera.model_id || gw < 0 || gh < 0 || static_cast<uint64_t>(gw) != camera.width ||
        static_cast<uint64_t>(gh) != camera.height) {
      return std::unexpected(refuse("legacy database and sparse camera geometry differ"));
    }
    struct Row {
      int64_t id;
      std::string name;
      int64_t camera;
    };
    std::vector<Row> rows;
    {
      TZ_CHECK(sfm::for_each_database_image(db, {}, [&](sfm::DatabaseImage&& image) -> Status {
        // The rows are copied out first, so the per-image queries below run after this iteration
        // has ended.
        rows.push_back({image.image_id, std::move(image.name), image.camera_id});
        return {};
      }));
    }
    if (rows.size() != expected) {
      return std::unexpected(refuse("legacy database image count differs from checkpoint"));
    }
    for (const char* table : {"keypoints", "descriptors"}) {
      // Both counts are needed: three rows for images 1, 1 and 2 give 3 in total but 2 distinct.
      // That the rows belong to known images follows from the lookups per image below.
      TZ_TRY(q, db.prepare(std::string("SELECT COUNT(*),COUNT(DISTINCT image_id) FROM ") + table));
      TZ_CHECK(q.step_row());
      TZ_TRY(all, q.get_i64(0));
      TZ_TRY(distinct, q.get_i64(1));
      if (all < 0 || distinct < 0 || static_cast<uint64_t>(all) != expected ||
          static_cast<uint64_t>(distinct) != expected) {
        return std::unexpected(
            refuse("legacy feature table does not contain exactly one row per image"));
      }
    }
    // The pointers refer to images inside `loaded`, which outlives the map.
    std::map<uint32_t, const sfm::ModelImage*> sparse;
    for (const auto& im : model.images) sparse.emplace(im.id, &im);

    TZ_TRY(frame_q,
           db.prepare("SELECT d.frame_id,d.sensor_id,d.sensor_type,f.rig_id,r.ref_sensor_id,"
                      "r.ref_sensor_type FROM frame_data d JOIN frames f USING(frame_id) JOIN "
                      "rigs r USING(rig_id) WHERE d.data_id=?1 AND d.sensor_type=0"));
    TZ_TRY(frame_count_q, db.prepare("SELECT COUNT(*) FROM frame_data WHERE frame_id=?1"));
    TZ_TRY(rig_q, db.prepare("SELECT COUNT(*) FROM rig_sensors WHERE rig_id=?1"));
    TZ_TRY(kp_q, db.prepare("SELECT rows,cols,data FROM keypoints WHERE image_id=?1"));
    TZ_TRY(desc_q, db.prepare("SELECT rows,cols,length(data) FROM descriptors WHERE image_id=?1"));
    std::set<int64_t> ids;
    std::set<std::string> names;
    for (const auto& row : rows) {
      // Ids from 1 to 2^32 - 1 let the casts to uint32_t below keep their value.
      if (row.id < 1 || row.id > 4294967295LL) {
        return std::unexpected(refuse("legacy database image id is invalid"));
      }
      if (row.camera < 1 || row.camera > 4294967295LL) {
        return std::unexpected(refuse("legacy database camera id is invalid"));
      }
      // The inserts do two jobs: they detect duplicates here and fill the sets that the final
      // comparison uses.
      if (row.camera != camera.id || !ids.insert(row.id).second || !names.insert(row.name).second ||
          !frame_names.contains(row.name)) {
        return std::unexpected(refuse("legacy database image identity differs from frames"));
      }
      TZ_TRY(resolved, sfm::image_path(root, row.name));
      if (!parent_is(resolved, root)) {
        return std::unexpected(refuse("legacy database image path is not flat"));
      }
      // SQLite refuses to bind to a statement that has been stepped and not reset, so each reused
      // query is reset, bound and stepped in this order.
      TZ_CHECK(frame_q.reset());
      TZ_CHECK(frame_q.bind(1, row.id));
      TZ_CHECK(frame_q.step_row());
      // Follows the SELECT order: frame id, sensor id, sensor type, rig id, reference sensor id,
      // reference sensor type.
      uint32_t v[6];
      for (int i = 0; i < 6; ++i) {
        TZ_TRY(x, frame_q.get_u32(i));
        v[i] = x;
      }
      const auto cam32 = static_cast<uint32_t>(row.camera);
      // Accepts just the plain layout, in which an image's frame has the image's own id and its
      // rig has the camera's id, with that camera as the reference sensor.
      if (v[0] != row.id || v[1] != cam32 || v[3] != cam32 || v[4] != cam32 || v[2] != 0 ||
          v[5] != 0) {
        return std::unexpected(refuse("legacy image/frame mapping differs"));
      }
      TZ_CHECK(frame_count_q.reset());
      TZ_CHECK(frame_count_q.bind(1, row.id));
      TZ_CHECK(frame_count_q.step_row());
      TZ_TRY(nframes, frame_count_q.get_i64(0));
      TZ_CHECK(rig_q.reset());
      TZ_CHECK(rig_q.bind(1, row.camera));
      TZ_CHECK(rig_q.step_row());
      TZ_TRY(nsensors, rig_q.get_i64(0));
      // One data row means the frame holds this image alone; no row in rig_sensors means the rig
      // has no sensor beside its reference.
      if (nframes != 1 || nsensors != 0) {
        return std::unexpected(refuse("legacy frame uses an unsupported rig"));
      }
      TZ_CHECK(kp_q.reset());
      TZ_CHECK(kp_q.bind(1, row.id));
      TZ_CHECK(kp_q.step_row());
      TZ_TRY(krows, kp_q.get_i64(0));
      TZ_TRY(kcols, kp_q.get_i64(1));
      // The span does not own its bytes, and SQLite keeps a blob only until its statement is
      // stepped or reset, so kp_q must stay untouched until the observations have been compared.
      TZ_TRY(kblob, kp_q.get_opt_blob(2));
      if (krows < 0) return std::unexpected(refuse("legacy keypoint count is invalid"));
      if (kcols < 0) return std::unexpected(refuse("legacy keypoint width is invalid"));
      if (kcols < 2 || kcols > 6)
        return std::unexpected(refuse("legacy keypoint width is unsupported"));
      __extension__ typedef __int128 i128;
      // Two 64-bit counts can overflow a 64-bit product, so it is formed in 128 bits and then
      // limited.
      i128 kcells = static_cast<i128>(krows) * kcols;
      if (kcells >= (i128{1} << 62))
        return std::unexpected(refuse("legacy keypoint data is too large"));
      std::span<const uint8_t> kdata = kblob.value_or(std::span<const uint8_t>());
      // Four bytes per value: 1000 rows of 6 columns need 24000 bytes. A NULL blob counts as empty
      // and so passes only with 0 rows.
      if (static_cast<i128>(kdata.size()) != kcells * 4) {
        return std::unexpected(refuse("legacy keypoint data length differs"));
      }
      TZ_CHECK(desc_q.reset());
      TZ_CHECK(desc_q.bind(1, row.id));
      TZ_CHECK(desc_q.step_row());
      TZ_TRY(drows, desc_q.get_i64(0));
      TZ_TRY(dcols, desc_q.get_i64(1));
      TZ_TRY(dlen_opt, desc_q.get_opt_i64(2));
      if (drows < 0) return std::unexpected(refuse("legacy descriptor count is invalid"));
      if (dcols < 0) return std::unexpected(refuse("legacy descriptor width is invalid"));
      i128 dcells = static_cast<i128>(drows) * dcols;
      if (dcells > INT64_MAX) return std::unexpected(refuse("legacy descriptor data is too large"));
      // length() of a NULL blob is NULL, read here as 0. The descriptor bytes themselves are not
      // loaded.
      int64_t dlen = dlen_opt.value_or(0);
      if (dlen < 0) return std::unexpected(refuse("legacy descriptor data length is invalid"));
      // One descriptor per keypoint, with one byte per column: 1000 rows need 128000 bytes.
      if (drows != krows || dcols != 128 || dcells != dlen) {
        return std::unexpected(refuse("legacy descriptors do not match keypoints"));
      }
      auto it = sparse.find(static_cast<uint32_t>(row.id));
      // An image that the model did not register is valid and has nothing to compare.
      if (it == sparse.end()) continue;
      const sfm::ModelImage& im = *it->second;
      // The equal counts are also what keeps the reads below inside the blob, as i then stays
      // under krows.
      if (im.name != row.name || im.camera_id != cam32 ||
          im.observations.size() != static_cast<uint64_t>(krows)) {
        return std::unexpected(refuse("legacy sparse image identity differs from database"));
      }
      for (size_t i = 0; i < im.observations.size(); ++i) {
        float xy[2];
        // Copies x and y, the first two floats of row i; with 6 columns, row 2 starts at byte 48.
        // memcpy is used because a blob need not be aligned for float.
        std::memcpy(xy, kdata.data() + i * static_cast<size_t>(kcols) * 4, 8);
        const sfm::Observation& o = im.observations[i];
        // The comparisons are negated so that a NaN observation fails too.
        if (!std::isfinite(xy[0]) || !std::isfinite(xy[1]) ||
            !(std::abs(static_cast<double>(xy[0]) - o.x) <= 0.001) ||
            !(std::abs(static_cast<double>(xy[1]) - o.y) <= 0.001)) {
          return std::unexpected(refuse("legacy sparse observations differ from keypoints"));
        }
      }
    }
    bool all_sparse_known = true;
    // The loop above walked the database rows, so a sparse image whose id has no row is found only
    // here.
    for (const auto& im : model.images) all_sparse_known = all_sparse_known && ids.contains(im.id);
    if (names != frame_names || !all_sparse_known) {
      return std::unexpected(refuse("legacy frames, database, and sparse model do not match"));
    }
  }  // the connection is closed before the digest

  crypto::Sha256 h;
  for (size_t i = 0; i < listed.size(); ++i) {
    TZ_CHECK(update_legacy_content_identity(h, "frame", frame_order[i], listed[i]));
  }
  // A fixed label is hashed, so the database's own file name does not affect the digest.
  TZ_CHECK(update_legacy_content_identity(h, "database", "database.db", database));
  TZ_TRY(files, sfm::reusable_model_files(model_dir));
  // The order in which files are hashed changes the digest, so they are sorted by the bytes of
  // their names, independent of listing order and locale.
  std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& f : files) {
    std::string name = f.filename().string();
    if (!utf8::valid(name)) {
      return std::unexpected(refuse("legacy model file name is not valid UTF-8"));
    }
    TZ_CHECK(update_legacy_content_identity(h, "model", name, f));
  }
  LegacySharedFramesValidation out;
  out.content_digest = h.finish();
  out.frame_count = expected;
  out.registered_images = model.images.size();
  return out;
}

}  // namespace tz::media
