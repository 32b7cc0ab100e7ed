#include "legacy_database.h"

#include <sqlite3.h>

#include <array>
#include <map>

#include "colmap_runs.h"
#include "sfm/database/sqlite.h"

namespace standin_colmap::real {

namespace {

namespace stdfs = std::filesystem;

// The columns both schemas share, by table.
const std::map<std::string, std::string>& columns() {
  static const std::map<std::string, std::string> c = {
      {"cameras", "camera_id,model,width,height,params,prior_focal_length"},
      {"images", "image_id,name,camera_id"},
      {"keypoints", "image_id,rows,cols,data"},
      {"descriptors", "image_id,rows,cols,data"},
      {"matches", "pair_id,rows,cols,data"},
      {"two_view_geometries", "pair_id,rows,cols,data,config,F,E,H,qvec,tvec"},
  };
  return c;
}

tz::Result<tz::sqlite::Database> open_rw(const stdfs::path& path, bool create) {
  tz::sqlite::OpenOptions o;
  o.mode = tz::sqlite::OpenOptions::Mode::ReadWrite;
  o.create = create;
  o.uri = false;
  o.busy_timeout_ms = 5000;
  return tz::sqlite::Database::open(path, o);
}

tz::Status attach(tz::sqlite::Database& db, const stdfs::path& other, const char* alias) {
  TZ_TRY(st, db.prepare(std::string("ATTACH DATABASE ?1 AS ") + alias));
  TZ_CHECK(st.bind_text(1, stdfs::absolute(other).string()));
  return st.run();
}

// Raises the autoincrement counters of `to` to those of `from` for the copied tables, so that a
// run never hands out an id that the other side has used.
tz::Status carry_counters(tz::sqlite::Database& db, const std::string& to, const std::string& from,
                          const std::vector<std::string>& tables) {
  for (const auto& t : tables) {
    if (t != "cameras" && t != "images") continue;
    TZ_TRY(read, db.prepare("SELECT seq FROM " + from + ".sqlite_sequence WHERE name=?1"));
    TZ_CHECK(read.bind_text(1, t));
    TZ_TRY(row, read.step());
    if (!row) continue;
    TZ_TRY(seq, read.get_i64(0));
    TZ_TRY(update,
           db.prepare("UPDATE " + to + ".sqlite_sequence SET seq=max(seq,?2) WHERE name=?1"));
    TZ_CHECK(update.bind_text(1, t));
    TZ_CHECK(update.bind(2, seq));
    TZ_CHECK(update.run());
    if (sqlite3_changes(db.handle()) > 0) continue;
    TZ_TRY(insert, db.prepare("INSERT INTO " + to + ".sqlite_sequence(name,seq) VALUES(?1,?2)"));
    TZ_CHECK(insert.bind_text(1, t));
    TZ_CHECK(insert.bind(2, seq));
    TZ_CHECK(insert.run());
  }
  return {};
}

// Copies the rows of `tables` from `from` into `to`; with `only_new`, just the rows whose key
// (the first column) `to` does not hold yet.
tz::Status copy_tables(tz::sqlite::Database& db, const std::string& to, const std::string& from,
                       const std::vector<std::string>& tables, bool only_new) {
  for (const auto& t : tables) {
    const std::string& cols = columns().at(t);
    const std::string key = cols.substr(0, cols.find(','));
    std::string sql =
        "INSERT INTO " + to + "." + t + "(" + cols + ") SELECT " + cols + " FROM " + from + "." + t;
    if (only_new) sql += " WHERE " + key + " NOT IN (SELECT " + key + " FROM " + to + "." + t + ")";
    TZ_CHECK(db.exec(sql + " ORDER BY rowid;"));
  }
  return carry_counters(db, to, from, tables);
}

// A rig for every camera that is no rig's reference sensor, with the camera's id when it is free.
constexpr const char* kMissingRigs = R"(
INSERT INTO rigs(rig_id,ref_sensor_id,ref_sensor_type)
  SELECT CASE WHEN EXISTS(SELECT 1 FROM rigs r WHERE r.rig_id=c.camera_id) THEN NULL
              ELSE c.camera_id END, c.camera_id, 0
  FROM cameras c
  WHERE NOT EXISTS(SELECT 1 FROM rigs r WHERE r.ref_sensor_type=0 AND r.ref_sensor_id=c.camera_id)
  ORDER BY c.camera_id;)";

// A frame for every image without frame data, with the image's id when it is free.
tz::Status add_missing_frames(tz::sqlite::Database& db) {
  TZ_TRY(images,
         db.prepare("SELECT i.image_id,i.camera_id,(SELECT r.rig_id FROM rigs r WHERE "
                    "r.ref_sensor_type=0 AND r.ref_sensor_id=i.camera_id ORDER BY r.rig_id LIMIT "
                    "1) FROM images i WHERE NOT EXISTS(SELECT 1 FROM frame_data d WHERE "
                    "d.sensor_type=0 AND d.data_id=i.image_id) ORDER BY i.image_id"));
  std::vector<std::array<int64_t, 3>> missing;
  while (true) {
    TZ_TRY(row, images.step());
    if (!row) break;
    TZ_TRY(image, images.get_i64(0));
    TZ_TRY(camera, images.get_i64(1));
    TZ_TRY(rig, images.get_i64(2));
    missing.push_back({image, camera, rig});
  }
  for (auto [image, camera, rig] : missing) {
    TZ_TRY(frame,
           db.prepare("INSERT INTO frames(frame_id,rig_id) VALUES(CASE WHEN EXISTS(SELECT 1 FROM "
                      "frames WHERE frame_id=?1) THEN NULL ELSE ?1 END,?2)"));
    TZ_CHECK(frame.bind(1, image));
    TZ_CHECK(frame.bind(2, rig));
    TZ_CHECK(frame.run());
    const int64_t frame_id = sqlite3_last_insert_rowid(db.handle());
    TZ_TRY(data, db.prepare("INSERT INTO frame_data(frame_id,data_id,sensor_id,sensor_type) "
                            "VALUES(?1,?2,?3,0)"));
    TZ_CHECK(data.bind(1, frame_id));
    TZ_CHECK(data.bind(2, image));
    TZ_CHECK(data.bind(3, camera));
    TZ_CHECK(data.run());
  }
  return {};
}

}  // namespace

std::vector<std::string> tables_read(const std::string& subcommand) {
  if (subcommand == "feature_extractor") return {"cameras", "images", "keypoints", "descriptors"};
  if (subcommand.ends_with("_matcher") || subcommand == "matches_importer")
    return {"cameras", "images", "keypoints", "descriptors", "matches", "two_view_geometries"};
  // The mapper and the registrator triangulate from keypoints and verified matches only.
  return {"cameras", "images", "keypoints", "matches", "two_view_geometries"};
}

std::vector<std::string> tables_written(const std::string& subcommand) {
  if (subcommand == "feature_extractor") return {"cameras", "images", "keypoints", "descriptors"};
  if (subcommand.ends_with("_matcher") || subcommand == "matches_importer")
    return {"matches", "two_view_geometries"};
  return {};
}

tz::Status copy_to_legacy(const stdfs::path& modern, const stdfs::path& legacy,
                          const std::vector<std::string>& tables, bool create) {
  {
    // The tables of a new database in one transaction: one commit rather than one per table.
    TZ_TRY(db, open_rw(modern, create));
    TZ_CHECK(db.exec(std::string("BEGIN;") + database_schema() + "COMMIT;"));
  }
  TZ_TRY(db, open_rw(legacy, false));
  // The 3.8 copy is a throwaway of this run: no journal and no syncs while it is filled.
  TZ_CHECK(db.exec("PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;"));
  TZ_CHECK(attach(db, modern, "modern"));
  auto tx = tz::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  TZ_CHECK(copy_tables(db, "main", "modern", tables, false));
  return tx->commit();
}

tz::Status copy_from_legacy(const stdfs::path& legacy, const stdfs::path& modern,
                            const std::vector<std::string>& tables) {
  if (tables.empty()) return {};
  TZ_TRY(db, open_rw(modern, false));
  // Room for the copied rows in memory, so that the transaction writes them once at its commit.
  TZ_CHECK(db.exec("PRAGMA cache_size=-262144;"));
  TZ_CHECK(attach(db, legacy, "legacy"));
  auto tx = tz::sqlite::Transaction::begin(db, "IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  TZ_CHECK(db.exec(database_schema()));
  TZ_CHECK(copy_tables(db, "main", "legacy", tables, true));
  TZ_CHECK(db.exec(kMissingRigs));
  TZ_CHECK(add_missing_frames(db));
  return tx->commit();
}

}  // namespace standin_colmap::real
