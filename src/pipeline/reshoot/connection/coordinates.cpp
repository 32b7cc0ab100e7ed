/*
 * Compares two reconstructions camera by camera and pose by pose, and separately copies camera
 * parameters from a model into a database. The comparison walks the reference and searches the
 * candidate, so extras in the candidate go unnoticed and the two arguments cannot be swapped. The
 * database update shares no state with the comparison.
 */
#include "pipeline/reshoot/connection/coordinates.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sfm/database/sqlite.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/poses.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

namespace {

bool same_camera(const sfm::ColmapCamera& a, const sfm::ColmapCamera& b) {
  if (a.id != b.id || a.model_id != b.model_id || a.width != b.width || a.height != b.height ||
      a.model != b.model || a.params.size() != b.params.size())
    return false;
  for (size_t i = 0; i < a.params.size(); ++i)
    if (!(a.params[i] == b.params[i])) return false;  // NaN equals nothing
  return true;
}

bool same_pose(const sfm::PosedImage& a, const sfm::PosedImage& b) {
  const auto& q1 = a.rotation;
  const auto& q2 = b.rotation;
  const double d = (q1[0] * q2[0] + q1[1] * q2[1]) + q1[2] * q2[2] + q1[3] * q2[3];
  // For unit quaternions |d| is the cosine of half the angle between them, so this limit allows
  // about 2.8e-5 radians. The negated comparison also turns a NaN into a mismatch.
  if (!(std::abs(1.0 - std::abs(d)) <= 1e-10)) return false;
  for (size_t i = 0; i < 3; ++i) {
    const double r = a.translation[i];
    // The tolerance grows with the reference value: 1e-8 at 0 and 1e-6 at 99.
    if (!(std::abs(r - b.translation[i]) <= (std::abs(r) + 1.0) * 1e-8)) return false;
  }
  return true;
}

std::vector<uint8_t> params_blob(const std::vector<double>& params) {
  std::vector<uint8_t> blob(params.size() * 8);
  for (size_t i = 0; i < params.size(); ++i) {
    // Going through the integer bits keeps the value exact while the byte order is fixed to
    // little-endian; four parameters give 32 bytes.
    uint64_t bits = std::bit_cast<uint64_t>(params[i]);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(blob.data() + i * 8, &bits, 8);
  }
  return blob;
}

}  // namespace

Result<bool> coordinates_match(const stdfs::path& reference, const stdfs::path& candidate) {
  TZ_TRY(ref_cameras, sfm::read_cameras(reference));
  TZ_TRY(cand_cameras, sfm::read_cameras(candidate));
  for (const sfm::ColmapCamera& c : ref_cameras) {
    bool found = false;
    for (const sfm::ColmapCamera& o : cand_cameras)
      if (same_camera(c, o)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  TZ_TRY(ref_images, sfm::read_poses(reference));
  TZ_TRY(cand_images, sfm::read_poses(candidate));
  for (const sfm::PosedImage& r : ref_images) {
    const sfm::PosedImage* match = nullptr;
    for (const sfm::PosedImage& c : cand_images)
      if (c.name == r.name && c.camera_id == r.camera_id) {
        // The first image with this name and camera decides; a later duplicate is not tried if its
        // pose differs.
        match = &c;
        break;
      }
    if (!match || !same_pose(r, *match)) return false;
  }
  return true;
}

Status sync_refined_cameras(const stdfs::path& database, const stdfs::path& model) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadWrite;
  options.create = false;
  options.busy_timeout_ms = 5000;
  options.mapper = [](const sqlite::Failure& f) { return Error::message(f.display()); };
  TZ_TRY(db, sqlite::Database::open(database, options));
  // The model is read before the transaction begins, so an unreadable one fails without taking the
  // write lock.
  TZ_TRY(cameras, sfm::read_cameras(model));
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and not
  // halfway through the updates.
  TZ_TRY(tx, sqlite::Transaction::begin(db, "IMMEDIATE"));
  TZ_TRY(update, db.prepare("UPDATE cameras SET params=?1 WHERE camera_id=?2"));
  for (const sfm::ColmapCamera& c : cameras) {
    const std::vector<uint8_t> blob = params_blob(c.params);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before both binds.
    TZ_CHECK(update.reset());
    TZ_CHECK(update.bind_blob(1, blob));
    TZ_CHECK(update.bind(2, static_cast<int64_t>(c.id)));
    TZ_CHECK(update.run());
  }
  // Drops the prepared statement before the commit and the close, because SQLite does not fully
  // close a connection that still has open statements.
  update = sqlite::Statement();
  TZ_CHECK(tx.commit());
  db.close();
  return {};
}

}  // namespace tz::pipeline::reshoot_runner
