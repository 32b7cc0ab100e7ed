/*
 * Checks a COLMAP database for consistency and reduces it to digests that depend on its contents.
 * read_database_summary drives the work: integrity check, cameras, images, keypoints and
 * descriptors, then matches, and last the tables listed in kMatchingTables. Each digest is fed
 * into the next, so a changed keypoint also changes the matching identity. Broken rules give the
 * one untrusted_artifact error, while database errors and cancellation pass through as they are.
 */
#include "sfm/database/database_summary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include <sqlite3.h>

#include "core/records/json.h"
#include "sfm/database/database_images.h"

namespace tz::sfm {

namespace {

// COLMAP packs two image ids into one pair id as id1 * 2147483647 + id2. Pair 2147483649 therefore
// splits by division and remainder into images 1 and 2.
constexpr int64_t kPairBase = 2147483647;

void hash_i64(crypto::Sha256& h, int64_t v) {
  h.update_u64_le(static_cast<uint64_t>(v));
}

uint32_t read_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A row of COLMAP's blob tables: (id, rows, cols, data), a NULL blob read as empty. The view
// stays valid until the statement steps again.
struct BlobRow {
  int64_t id = 0, rows = 0, cols = 0;
  std::span<const uint8_t> data;
};
Result<BlobRow> read_blob_row(const sqlite::Statement& q) {
  TZ_TRY(id, q.get_i64(0));
  TZ_TRY(rows, q.get_i64(1));
  TZ_TRY(cols, q.get_i64(2));
  TZ_TRY(data, q.get_opt_blob(3));
  return BlobRow{id, rows, cols, data.value_or(std::span<const uint8_t>())};
}

// Fit only for names that hold no double quote themselves, as the fixed table names do.
std::string quoted(std::string_view table) {
  return "\"" + std::string(table) + "\"";
}

// The tables the mapper reads, in the order they are hashed.
constexpr std::string_view kMatchingTables[] = {
    "cameras", "images",     "rigs",        "rig_sensors",
    "frames",  "frame_data", "pose_priors", "two_view_geometries"};

// Column positions are passed in because the caller selects every column; -1 marks one the table
// lacks, which is refused before any read.
Status check_geometry_row(const sqlite::Statement& q, int pair_col, int rows_col, int cols_col,
                          int data_col, const std::map<int64_t, MatrixRow>& keypoints) {
  if (pair_col < 0 || rows_col < 0 || cols_col < 0 || data_col < 0) {
    return fail(untrusted_artifact());
  }
  TZ_TRY(pair, q.get_i64(pair_col));
  TZ_TRY(rows, q.get_i64(rows_col));
  TZ_TRY(cols, q.get_i64(cols_col));
  TZ_TRY(data, q.get_opt_blob(data_col));
  const std::span<const uint8_t> bytes = data.value_or(std::span<const uint8_t>());
  const int64_t id1 = pair / kPairBase;
  const int64_t id2 = pair % kPairBase;
  auto k1 = keypoints.find(id1);
  auto k2 = keypoints.find(id2);
  // Both images need a keypoint entry, since their row counts bound the match indices below.
  if (k1 == keypoints.end() || k2 == keypoints.end()) return fail(untrusted_artifact());
  if (pair < 1 || rows < 0 || id1 >= id2) return fail(untrusted_artifact());
  // A pair without matches may be stored as 0 x 2 or 0 x 0; otherwise two columns are required.
  if (!(cols == 2 || (rows == 0 && cols == 0))) return fail(untrusted_artifact());
  const auto cells = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  // With cols at most 2 the product cannot wrap, and the 2^62 bound keeps the multiplication by 4
  // from wrapping. Three rows make 6 cells and need exactly 24 bytes.
  if (cells >= (uint64_t{1} << 62) || cells * 4 != bytes.size()) return fail(untrusted_artifact());
  const auto n1 = static_cast<uint64_t>(k1->second.rows);
  const auto n2 = static_cast<uint64_t>(k2->second.rows);
  // Every 8 bytes are two little-endian indices, one into each image's keypoints. With 5 keypoints
  // in the first image, index 4 passes and 5 is refused.
  for (size_t off = 0; off + 8 <= bytes.size(); off += 8) {
    if (read_u32_le(bytes.data() + off) >= n1 || read_u32_le(bytes.data() + off + 4) >= n2) {
      return fail(untrusted_artifact());
    }
  }
  return {};
}

// One column value as a type byte and its payload; a NaN or infinite real is refused.
Status hash_value(const sqlite::Statement& q, int col, crypto::Sha256& h) {
  // The raw handle is used because the typed getters each accept only certain types, while here
  // the stored type itself is part of the digest. The leading type byte keeps integer 1 apart from
  // real 1.0, and NULL apart from empty text.
  sqlite3_stmt* st = q.handle();
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      // The explicit length is needed: as a C string this byte would count as empty.
      h.update("\0", 1);
      return {};
    case SQLITE_INTEGER:
      h.update("\1", 1);
      h.update_u64_le(static_cast<uint64_t>(sqlite3_column_int64(st, col)));
      return {};
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, col);
      if (!std::isfinite(d)) return fail(untrusted_artifact());
      h.update("\2", 1);
      // The exact bits are hashed, so 0.0 and -0.0 give different digests.
      h.update_u64_le(std::bit_cast<uint64_t>(d));
      return {};
    }
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, so that the count belongs to the UTF-8 form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const int n = sqlite3_column_bytes(st, col);
      h.update("\3", 1);
      h.update_field(std::string_view(p ? p : "", static_cast<size_t>(n)));
      return {};
    }
    // Only a blob is left here; SQLite gives a null pointer for one of zero length.
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
      const int n = sqlite3_column_bytes(st, col);
      h.update("\4", 1);
      h.update_field(std::string_view(p ? p : "", static_cast<size_t>(n)));
      return {};
    }
  }
}

}  // namespace

Error untrusted_artifact() {
  return Error::message("Generation artifact is missing, changed, or inconsistent");
}

// Loads the whole table into memory, checking each blob's length against its stated shape. The
// table name goes into the SQL as it is, and any name but "keypoints" is judged by the descriptor
// rule.
Result<std::map<int64_t, MatrixRow>> matrix_rows(sqlite::Database& db, std::string_view table,
                                                 const CancellationToken& cancel) {
  const bool keypoints = table == "keypoints";
  TZ_TRY(q, db.prepare("SELECT image_id,rows,cols,data FROM " + std::string(table) +
                       " ORDER BY image_id"));
  std::map<int64_t, MatrixRow> out;
  for (;;) {
    TZ_TRY(more, q.step());
    if (!more) break;
    if (cancel.cancelled()) return fail(Error::cancelled());
    TZ_TRY(row, read_blob_row(q));
    auto [id, rows, cols, data] = row;
    const size_t len = data.size();
    if (id < 1 || rows < 0) return fail(untrusted_artifact());
    const auto r = static_cast<uint64_t>(rows);
    if (keypoints) {
      if (!keypoint_columns_valid(cols)) return fail(untrusted_artifact());
      const uint64_t cells = r * static_cast<uint64_t>(cols);
      // Cells are 4 bytes wide: 100 rows of 6 columns need 2400 bytes. A huge r can wrap the
      // product above, but the bound on r is tested first and refuses it before cells is used.
      if (r >= (uint64_t{1} << 59) || cells >= (uint64_t{1} << 62) || cells * 4 != len) {
        return fail(untrusted_artifact());
      }
    } else {
      // A descriptor is 128 single bytes, so 10 rows need 1280. The bound on r keeps r * 128 below
      // 2^64.
      if (cols != 128 || r >= (uint64_t{1} << 57) || r * 128 != len) {
        return fail(untrusted_artifact());
      }
    }
    // The bytes are copied because the view ends with the next step.
    MatrixRow m{rows, cols, std::vector<uint8_t>(data.begin(), data.end())};
    // A repeated image id is refused here, whatever keys the table declares.
    if (!out.emplace(id, std::move(m)).second) return fail(untrusted_artifact());
  }
  return out;
}

// The shape goes in before the data, so the same 32 bytes as 4 x 2 and as 2 x 4 floats hash
// differently.
void hash_matrix(crypto::Sha256& h, const MatrixRow& row) {
  h.update_u64_le(static_cast<uint64_t>(row.rows));
  h.update_u64_le(static_cast<uint64_t>(row.cols));
  h.update(row.data.data(), row.data.size());
}

// Hashes, for each listed table in turn, its name, its column definitions and its rows in an order
// fixed by content or key. The keypoints must come from the same database, as the geometry rows
// are checked against them.
Result<std::string> complete_matching_identity(sqlite::Database& db,
                                               std::string_view legacy_matches_digest,
                                               const std::map<int64_t, MatrixRow>& keypoints,
                                               const CancellationToken& cancel) {
  constexpr std::string_view kTag = "artifact-matches-v2:";
  crypto::Sha256 h;
  h.update_field(kTag);
  h.update_field(legacy_matches_digest);
  for (std::string_view table : kMatchingTables) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    h.update_field(table);
    TZ_TRY(info, db.prepare("PRAGMA table_info(" + quoted(table) + ")"));
    json::Value columns = json::Value::array();
    // pk is the column's 1-based place within the primary key, or 0 outside it. For columns (a, b)
    // with PRIMARY KEY (b, a) the pairs are (2,1) and (1,2), which sort into the order "2,1".
    std::vector<std::pair<int64_t, int>> keys;  // (pk, position)
    std::vector<std::string> names;
    for (;;) {
      TZ_TRY(more, info.step());
      if (!more) break;
      TZ_TRY(name, info.get_text(1));
      TZ_TRY(type, info.get_text(2));
      TZ_TRY(notnull, info.get_i64(3));
      std::optional<std::string> def;
      // A column without a default becomes JSON null, distinct from one whose default is some
      // text.
      if (!info.is_null(4)) {
        TZ_TRY(d, info.get_text(4));
        def = std::move(d);
      }
      TZ_TRY(pk, info.get_i64(5));
      const int position = static_cast<int>(names.size()) + 1;
      if (pk > 0) keys.emplace_back(pk, position);
      names.push_back(name);
      columns.push_back(
          json::Value::array({json::Value(name), json::Value(type), json::Value(notnull),
                              def ? json::Value(*def) : json::Value(), json::Value(pk)}));
    }
    if (names.empty()) {
      h.update_field("absent");
      continue;
    }
    h.update_field(columns.dump());
    std::sort(keys.begin(), keys.end());
    std::string order;
    if (keys.empty()) {
      // Without a primary key the rows are sorted by every column, so their order does not hang on
      // rowids, which a VACUUM may change.
      for (size_t i = 1; i <= names.size(); ++i) order += (i > 1 ? "," : "") + std::to_string(i);
    } else {
      for (size_t i = 0; i < keys.size(); ++i) {
        order += (i > 0 ? "," : "") + std::to_string(keys[i].second);
      }
    }
    TZ_TRY(q, db.prepare("SELECT * FROM " + quoted(table) + " ORDER BY " + order));
    const bool geometry = table == "two_view_geometries";
    // The names are compared exactly, including case.
    auto column_of = [&](std::string_view n) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == n) return static_cast<int>(i);
      }
      return -1;
    };
    const int pair_col = column_of("pair_id"), rows_col = column_of("rows"),
              cols_col = column_of("cols"), data_col = column_of("data");
    for (;;) {
      TZ_TRY(more, q.step());
      if (!more) break;
      if (cancel.cancelled()) return fail(Error::cancelled());
      // Marks where each row starts, so the row boundaries enter the digest too.
      h.update_field("row");
      if (geometry) {
        TZ_CHECK(check_geometry_row(q, pair_col, rows_col, cols_col, data_col, keypoints));
      }
      for (int c = 0; c < static_cast<int>(names.size()); ++c) {
        TZ_CHECK(hash_value(q, c, h));
      }
    }
  }
  // The tag is hashed and also kept in clear, so an identity shows its scheme without being
  // recomputed.
  return std::string(kTag) + h.finish_hex();
}

Result<DatabaseSummary> read_database_summary(sqlite::Database& db,
                                              const CancellationToken& cancel) {
  {
    // The argument limits the check to the first problem; SQLite returns the single text "ok" when
    // there is none. The block finalizes the statement before the reads that follow.
    TZ_TRY(q, db.prepare("PRAGMA integrity_check(1)"));
    TZ_CHECK(q.step_row());
    TZ_TRY(text, q.get_text(0));
    if (text != "ok") return fail(untrusted_artifact());
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  std::set<int64_t> cameras;
  {
    TZ_TRY(q, db.prepare("SELECT camera_id FROM cameras ORDER BY camera_id"));
    for (;;) {
      TZ_TRY(more, q.step());
      if (!more) break;
      TZ_TRY(id, q.get_i64(0));
      if (!cameras.insert(id).second) return fail(untrusted_artifact());
    }
    // Both an empty camera table and an empty image table are refused.
    if (cameras.empty()) return fail(untrusted_artifact());
  }
  DatabaseSummary s;
  std::set<int64_t> image_ids;
  {
    TZ_CHECK(for_each_database_image(db, {}, [&](DatabaseImage&& image) -> Status {
      if (cancel.cancelled()) return fail(Error::cancelled());
      const int64_t id = image.image_id;
      const int64_t camera = image.camera_id;
      // The inserts are part of the test: they run only once the id, name and camera have passed,
      // and a duplicate id or name makes them fail. The ids were copied out above because the name
      // is moved here.
      if (id < 1 || image.name.empty() || !cameras.contains(camera) ||
          !image_ids.insert(id).second ||
          !s.images.emplace(std::move(image.name), std::pair{id, camera}).second) {
        return fail(untrusted_artifact());
      }
      return {};
    }));
    if (image_ids.empty()) return fail(untrusted_artifact());
  }
  TZ_TRY(keypoints, matrix_rows(db, "keypoints", cancel));
  TZ_TRY(descriptors, matrix_rows(db, "descriptors", cancel));
  // Equal counts, together with the membership tests below, prove that images, keypoints and
  // descriptors share one set of ids. The at() calls further down rely on this.
  if (keypoints.size() != image_ids.size() || descriptors.size() != keypoints.size()) {
    return fail(untrusted_artifact());
  }
  for (const auto& [id, row] : keypoints) {
    auto d = descriptors.find(id);
    if (!image_ids.contains(id) || d == descriptors.end() || d->second.rows != row.rows) {
      return fail(untrusted_artifact());
    }
  }
  {
    crypto::Sha256 h;
    h.update_field("artifact-features-v1");
    // The map iterates by image name, so the digest does not follow the stored row order.
    for (const auto& [name, ids] : s.images) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      hash_i64(h, ids.first);
      hash_i64(h, ids.second);
      h.update_field(name);
      hash_matrix(h, keypoints.at(ids.first));
      hash_matrix(h, descriptors.at(ids.first));
    }
    s.features_digest = h.finish_hex();
  }
  std::string matches_digest;
  {
    crypto::Sha256 h;
    h.update_field("artifact-matches-v1");
    h.update_field(s.features_digest);
    TZ_TRY(q, db.prepare("SELECT pair_id,rows,cols,data FROM matches ORDER BY pair_id"));
    for (;;) {
      TZ_TRY(more, q.step());
      if (!more) break;
      if (cancel.cancelled()) return fail(Error::cancelled());
      TZ_TRY(row, read_blob_row(q));
      auto [pair, rows, cols, data] = row;
      const size_t len = data.size();
      const int64_t id1 = pair / kPairBase, id2 = pair % kPairBase;
      // A pair of at least kPairBase means id1 is 1 or more. The two ids may come in either order
      // here, while check_geometry_row demands id1 < id2. A match row takes 8 bytes, and rows
      // below 2^61 keep that product from wrapping.
      if (id1 == id2 || pair < kPairBase || id2 < 1 || !image_ids.contains(id1) ||
          !image_ids.contains(id2) || cols != 2 || rows < 0 || rows >= (int64_t{1} << 61) ||
          static_cast<uint64_t>(rows) * 8 != len) {
        return fail(untrusted_artifact());
      }
      const auto r = static_cast<uint64_t>(rows);
      // The total stops at UINT64_MAX instead of wrapping.
      s.match_rows = s.match_rows > UINT64_MAX - r ? UINT64_MAX : s.match_rows + r;
      hash_i64(h, pair);
      hash_i64(h, rows);
      // Stands for cols, which was just checked to be 2.
      hash_i64(h, 2);
      h.update(data.data(), data.size());
    }
    matches_digest = h.finish_hex();
  }
  TZ_TRY(identity, complete_matching_identity(db, matches_digest, keypoints, cancel));
  s.matching_identity = std::move(identity);
  return s;
}

}  // namespace tz::sfm
