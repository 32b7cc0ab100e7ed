/*
 * Inspects a COLMAP model with its images and optional database, and yields an identity digest,
 * counts and whether the database still fits the model. inspect drives it all: it looks in a cache
 * shared by the process, reads the model, checks cameras and image headers while hashing, and then
 * compares the database. Stamps taken around these steps turn a change during the inspection into
 * INPUT_CHANGED. Trouble with the model or an image fails the call, while a database that cannot
 * be opened or does not match only withholds reshoot eligibility.
 */
#include "sfm/inputs/direct_input.h"

#include "sfm/database/database_summary.h"

#include "image/metadata/inspect.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "image/codecs/header.h"
#include "sfm/inputs/file_stamp.h"

namespace tz::sfm {

namespace stdfs = std::filesystem;

Result<InspectedImage> inspect_image_header(const stdfs::path& path) {
  TZ_TRY(h, image::inspect_image(path));
  InspectedImage out;
  out.width = h.width;
  out.height = h.height;
  out.has_alpha = h.has_alpha;
  out.full_equirectangular = h.full_equirectangular;
  out.unsupported_panorama = h.unsupported;
  out.orientation = h.orientation;
  return out;
}

// The image names and the model digest are left out; they serve callers in the program only.
json::Value Inspection::to_json() const {
  json::Value v = json::Value::object();
  v.set("identity", identity);
  v.set("imageCount", image_count);
  v.set("points", points);
  v.set("cameraCount", camera_count);
  v.set("hasErp", has_erp);
  v.set("reshootEligible", reshoot_eligible);
  return v;
}

// ---- Database access ------------------------------------------------------------------------

Error database_read_error(const sqlite::Failure& f) {
  // -1 stands for a failure that is not I/O and ends as an invalid model. 0 is still an I/O error,
  // but one without a fitting errno.
  int err = -1;
  switch (f.code) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
      err = EACCES;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      err = EWOULDBLOCK;
      break;
    case SQLITE_INTERRUPT:
      err = EINTR;
      break;
    case SQLITE_FULL:
      err = ENOSPC;
      break;
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      err = 0;
      break;
    default:
      break;
  }
  if (err >= 0) return Error::io(IoError::custom(f.display(), err));
  return invalid_model(fmt::format("COLMAP database validation failed: {}", f.display()));
}

// Immutable mode makes SQLite skip locking and change detection, so it is only right for a file
// nobody writes meanwhile. Failures are translated by database_read_error.
Result<sqlite::Database> open_immutable_database(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail_errno(ec.value());
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadOnly;
  o.immutable = true;
  o.uri = true;
  o.mapper = database_read_error;
  return sqlite::Database::open(canonical, o);
}

namespace {

// False means the database differs from the model, an error means a query failed. The statements
// are prepared once and reset for each image.
Result<bool> database_matches_inner(const Model& model, sqlite::Database& db) {
  {
    TZ_TRY(st, db.prepare("SELECT model,width,height FROM cameras WHERE camera_id=?1"));
    for (const auto& c : model.cameras) {
      TZ_CHECK(st.reset());
      TZ_CHECK(st.bind(1, static_cast<int64_t>(c.id)));
      TZ_CHECK(st.step_row());
      TZ_TRY(m, st.get_i64(0));
      TZ_TRY(w, st.get_i64(1));
      TZ_TRY(h, st.get_i64(2));
      // The signs are tested before the casts, as a negative size would wrap to a huge unsigned
      // one.
      if (m != c.model_id || w < 0 || h < 0 || static_cast<uint64_t>(w) != c.width ||
          static_cast<uint64_t>(h) != c.height) {
        return false;
      }
    }
  }
  TZ_TRY(frame_q,
         db.prepare("SELECT d.frame_id,d.sensor_id,d.sensor_type,f.rig_id,r.ref_sensor_id,"
                    "r.ref_sensor_type FROM frame_data d JOIN frames f USING(frame_id) JOIN rigs "
                    "r USING(rig_id) WHERE d.data_id=?1 AND d.sensor_type=0"));
  TZ_TRY(frame_count_q, db.prepare("SELECT COUNT(*) FROM frame_data WHERE frame_id=?1"));
  TZ_TRY(rig_q, db.prepare("SELECT COUNT(*) FROM rig_sensors WHERE rig_id=?1"));
  TZ_TRY(image_q, db.prepare("SELECT images.name, images.camera_id, keypoints.rows FROM images "
                             "JOIN keypoints USING(image_id) WHERE image_id=?1"));
  TZ_TRY(kp_q, db.prepare("SELECT cols,data FROM keypoints WHERE image_id=?1"));
  TZ_TRY(desc_q, db.prepare("SELECT rows,cols,length(data) FROM descriptors WHERE image_id=?1"));
  for (const auto& im : model.images) {
    const int64_t id = im.id;
    TZ_CHECK(frame_q.reset());
    TZ_CHECK(frame_q.bind(1, id));
    TZ_CHECK(frame_q.step_row());
    uint32_t v[6];
    for (int i = 0; i < 6; ++i) {
      TZ_TRY(x, frame_q.get_u32(i));
      v[i] = x;
    }
    // The frame must carry the image's id, and the sensor, the rig and the rig's reference sensor
    // the camera's id, with both sensor types 0. Image 7 of camera 2 needs the row 7, 2, 0, 2, 2,
    // 0.
    if (v[0] != im.id || v[1] != im.camera_id || v[3] != im.camera_id || v[4] != im.camera_id ||
        v[2] != 0 || v[5] != 0) {
      return false;
    }
    TZ_CHECK(frame_count_q.reset());
    TZ_CHECK(frame_count_q.bind(1, static_cast<int64_t>(v[0])));
    TZ_CHECK(frame_count_q.step_row());
    TZ_TRY(frames, frame_count_q.get_i64(0));
    if (frames != 1) return false;
    TZ_CHECK(rig_q.reset());
    TZ_CHECK(rig_q.bind(1, static_cast<int64_t>(v[3])));
    TZ_CHECK(rig_q.step_row());
    TZ_TRY(sensors, rig_q.get_i64(0));
    if (sensors != 0) return false;

    TZ_CHECK(image_q.reset());
    TZ_CHECK(image_q.bind(1, id));
    TZ_CHECK(image_q.step_row());
    TZ_TRY(name, image_q.get_text(0));
    TZ_TRY(cam, image_q.get_u32(1));
    TZ_TRY(rows, image_q.get_i64(2));
    const uint64_t n = im.observations.size();
    if (name != im.name || cam != im.camera_id || rows < 0 || static_cast<uint64_t>(rows) != n) {
      return false;
    }

    TZ_CHECK(kp_q.reset());
    TZ_CHECK(kp_q.bind(1, id));
    TZ_CHECK(kp_q.step_row());
    TZ_TRY(cols, kp_q.get_i64(0));
    if (!keypoint_columns_valid(cols)) return false;
    TZ_TRY(blob, kp_q.get_opt_blob(1));
    std::span<const uint8_t> data = blob.value_or(std::span<const uint8_t>());
    // Each keypoint is a row of cols four-byte floats, so 1000 keypoints with 6 columns need 24000
    // bytes. The first test keeps that product from wrapping for up to six columns.
    if (n > SIZE_MAX / 24 || data.size() != n * static_cast<uint64_t>(cols) * 4) return false;
    for (uint64_t i = 0; i < n; ++i) {
      float xy[2];
      // Copied because the blob need not be aligned for floats. Only x and y, the first two
      // columns, are compared, and keypoint i must be observation i.
      std::memcpy(xy, data.data() + i * static_cast<uint64_t>(cols) * 4, 8);
      const Observation& o = im.observations[i];
      if (!std::isfinite(xy[0]) || !std::isfinite(xy[1]) ||
          !(std::abs(static_cast<double>(xy[0]) - o.x) <= 0.001) ||
          !(std::abs(static_cast<double>(xy[1]) - o.y) <= 0.001)) {
        return false;
      }
    }

    TZ_CHECK(desc_q.reset());
    TZ_CHECK(desc_q.bind(1, id));
    TZ_CHECK(desc_q.step_row());
    TZ_TRY(drows, desc_q.get_i64(0));
    TZ_TRY(dcols, desc_q.get_i64(1));
    TZ_TRY(dlen, desc_q.get_opt_i64(2));
    if (drows < 0 || drows >= (int64_t{1} << 57)) return false;
    // Every keypoint needs one descriptor of 128 bytes: 1000 rows need 128000. A null blob counts
    // as length 0, which fits an image without keypoints.
    if (dcols != 128 || static_cast<uint64_t>(drows) != n || dlen.value_or(0) != drows * 128) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Folds a failed query into false, so callers see only whether the match was proven.
Result<bool> database_matches(const Model& model, sqlite::Database& db) {
  auto r = database_matches_inner(model, db);
  if (!r) return false;
  return *r;
}

// ---- Inspection -----------------------------------------------------------------------------

bool camera_trainable(const ColmapCamera& c) {
  // Division tests the product before it is formed, as a wrapped pixel count could slip under the
  // limit.
  if (c.width != 0 && c.height > UINT64_MAX / c.width) return false;
  const uint64_t pixels = c.width * c.height;
  // Four bytes per pixel may take at most 536870912, so 16384 x 8192 just passes. The first test
  // keeps the multiplication by 4 from wrapping.
  if (pixels >= (uint64_t{1} << 62) || pixels * 4 > 536870912) return false;
  switch (c.model_id) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 17:
      break;
    default:
      return false;
  }
  if (!c.params.empty() && !(c.params[0] > 0)) return false;
  // These models have separate focal lengths for x and y, so the second parameter must be positive
  // too. The negated comparison also refuses NaN.
  if ((c.model_id == 1 || c.model_id == 4 || c.model_id == 6) &&
      (c.params.size() < 2 || !(c.params[1] > 0))) {
    return false;
  }
  if (c.model_id == kEquirectangularModelId) {
    // A panorama must be exactly twice as wide as high and repeat its size as parameters: 4096 x
    // 2048 needs 4096 and 2048. The first test guards the doubling.
    if (c.height > UINT64_MAX / 2 || c.width != 2 * c.height || c.params.size() != 2 ||
        c.params[0] != static_cast<double>(c.width) ||
        c.params[1] != static_cast<double>(c.height)) {
      return false;
    }
  }
  return true;
}

namespace {

// The three paths find an entry, and the stamp decides whether its result still holds.
struct CacheEntry {
  stdfs::path model, images;
  std::optional<stdfs::path> database;
  std::string stamp;
  Inspection inspection;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Must be used with cache_mutex held, as inspect does.
std::deque<CacheEntry>& cache() {
  static std::deque<CacheEntry> c;
  return c;
}

const Error kInputChanged = Error::message("INPUT_CHANGED");

using ByteSink = std::function<void(const char*, size_t)>;

// Opened without following a link: a model file swapped for one is never read.
Status feed_whole_file(const ByteSink& sink, const stdfs::path& p) {
  TZ_TRY(fd, fs::open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_errno(errno);
    if (r == 0) return {};
    sink(buf.data(), static_cast<size_t>(r));
  }
}

// The model files in the order the identity takes them: the reusable set, then every text file
// present (a folder holding both sets gives its text files twice).
Status feed_model_files(const stdfs::path& folder, const ByteSink& sink) {
  TZ_TRY(files, reusable_model_files(folder));
  for (const auto& f : files) TZ_CHECK(feed_whole_file(sink, f));
  for (const char* t : {"cameras.txt", "images.txt", "points3D.txt"}) {
    struct stat st {};
    stdfs::path p = folder / t;
    // lstat does not follow links, so a linked text file is skipped here, as is a missing one.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) TZ_CHECK(feed_whole_file(sink, p));
  }
  return {};
}

const ColmapCamera* camera_of(const Model& m, uint32_t id) {
  for (const auto& c : m.cameras) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Feeds h the model bytes, then a stamp of each image in model order, then one of the database.
// model_h takes only the model bytes, so model_part equals model_digest of the same folder. Image
// contents are not hashed, only their headers checked.
Result<std::string> content_digest(const ColmapInput& in, const Model& m,
                                   const ImageInspector& inspector, std::string& model_part) {
  crypto::Sha256 h;
  crypto::Sha256 model_h;
  TZ_CHECK(feed_model_files(in.model, [&](const char* data, size_t n) {
    h.update(data, n);
    model_h.update(data, n);
  }));
  model_part = model_h.finish_hex();
  for (const auto& im : m.images) {
    TZ_TRY(path, image_path(in.images, im.name));
    TZ_TRY(facts, inspector(path));
    const ColmapCamera* cam = camera_of(m, im.camera_id);
    if (!cam) return std::unexpected(invalid());
    const bool erp = cam->model_id == kEquirectangularModelId;
    // The header must agree with the camera, and orientation must be 1: a photo stored rotated is
    // refused even if its size fits.
    if (facts.orientation != 1 || (erp && facts.unsupported_panorama) ||
        facts.width != cam->width || facts.height != cam->height) {
      return std::unexpected(invalid());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
    TZ_CHECK(detail::feed_file_stamp(h, path, st));
  }
  if (in.database) {
    struct stat st {};
    // A database that does not exist yet adds nothing, so the identity is the same as without one.
    if (::stat(in.database->c_str(), &st) == 0)
      TZ_CHECK(detail::feed_file_stamp(h, *in.database, st));
  }
  return h.finish_hex();
}

}  // namespace

Result<std::string> model_digest(const stdfs::path& folder) {
  crypto::Sha256 h;
  TZ_CHECK(feed_model_files(folder, [&](const char* data, size_t n) { h.update(data, n); }));
  return h.finish_hex();
}

Result<Inspection> inspect(const ColmapInput& given, const ImageInspector& inspector) {
  ColmapInput in = given;
  std::error_code ec;
  if (in.database) {
    TZ_TRY(db, resolve_database(*in.database));
    in.database = std::move(db);
  }
  // Canonical keys let two spellings of one folder share a cache entry.
  stdfs::path model_key = stdfs::canonical(in.model, ec);
  if (ec) return fail_errno(ec.value());
  stdfs::path images_key = stdfs::canonical(in.images, ec);
  if (ec) return fail_errno(ec.value());

  // Held until the function returns, so inspections run one at a time, including their file reads.
  std::lock_guard lock(cache_mutex());
  for (const auto& e : cache()) {
    if (e.model != model_key || e.images != images_key || e.database != in.database) continue;
    // The names kept in the entry allow a stamp without reading the model. If it differs, the full
    // inspection follows.
    TZ_TRY(stamp, quick_stamp(in, e.inspection.image_names));
    if (stamp == e.stamp) {
      if (in.identity && *in.identity != e.inspection.identity) return fail(kInputChanged);
      return e.inspection;
    }
    break;
  }

  // The image names are unknown until the model is read, so this pair of stamps is taken without
  // them.
  TZ_TRY(before, quick_stamp(in, {}));
  TZ_TRY(loaded, read_model_with_observation_policy(in.model, ObservationPolicy::Strict));
  const Model& model = loaded.first;
  TZ_TRY(after, quick_stamp(in, {}));
  if (before != after) return fail(kInputChanged);

  Inspection out;
  for (const auto& im : model.images) out.image_names.push_back(im.name);
  // From here the stamp includes the image names. It is compared with s2, which brackets the
  // header checks, the hashing and the database comparison.
  TZ_TRY(s, quick_stamp(in, out.image_names));
  if (model.images.size() < 2) return std::unexpected(invalid());
  for (const auto& c : model.cameras) {
    if (!camera_trainable(c)) return std::unexpected(invalid());
  }
  TZ_TRY(identity, content_digest(in, model, inspector, out.model_digest));
  if (in.identity && *in.identity != identity) return fail(kInputChanged);
  out.identity = identity;
  if (in.database) {
    auto db = open_immutable_database(*in.database);
    if (db) {
      auto m = database_matches(model, *db);
      out.reshoot_eligible = m && *m;
    }
  }
  TZ_TRY(s2, quick_stamp(in, out.image_names));
  if (s2 != s) return fail(kInputChanged);
  for (const auto& im : model.images) {
    const ColmapCamera* cam = camera_of(model, im.camera_id);
    if (cam && cam->model_id == kEquirectangularModelId) {
      out.has_erp = true;
      break;
    }
  }
  out.image_count = model.images.size();
  out.points = model.points.size();
  out.camera_count = model.cameras.size();

  TZ_TRY(last, quick_stamp(in, out.image_names));
  // Holds at most eight results and drops the one stored first, however recently it was used.
  if (cache().size() >= 8) cache().pop_front();
  cache().push_back({model_key, images_key, in.database, last, out});
  return out;
}

}  // namespace tz::sfm
