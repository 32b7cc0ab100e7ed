#pragma once
// The semantic fingerprint of a COLMAP database: its cameras and images, one digest over the
// keypoints and descriptors of every image, and the matching identity over the match rows and
// the schema and rows of the tables the mapper reads. Two files with the same contents give the
// same summary whatever their page layout (a VACUUM INTO or .backup copy summarises equal).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/crypto.h"
#include "core/threads/cancel.h"
#include "sfm/database/sqlite.h"

namespace tz::sfm {

// Keypoint rows are stored with 2 (x, y), 4 (with scale and orientation) or 6 (affine shape)
// columns; COLMAP writes and reads no other width, so every reader here accepts exactly these.
inline bool keypoint_columns_valid(int64_t cols) {
  return cols == 2 || cols == 4 || cols == 6;
}

// "Generation artifact is missing, changed, or inconsistent".
Error untrusted_artifact();

struct MatrixRow {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<uint8_t> data;  // a NULL blob is empty
};

struct DatabaseSummary {
  std::string features_digest;
  std::string matching_identity;
  std::map<std::string, std::pair<int64_t, int64_t>> images;  // name -> (image id, camera id)
  uint64_t match_rows = 0;
  bool operator==(const DatabaseSummary&) const = default;
};

// The rows of "keypoints" or "descriptors" by image id, each checked by its table's rule.
Result<std::map<int64_t, MatrixRow>> matrix_rows(sqlite::Database& db, std::string_view table,
                                                 const CancellationToken& cancel);
void hash_matrix(crypto::Sha256& h, const MatrixRow& row);

// "artifact-matches-v2:" + the digest of the legacy matches digest and the schema and rows of
// the eight tables the mapper reads, two-view geometries checked against the keypoints.
Result<std::string> complete_matching_identity(sqlite::Database& db,
                                               std::string_view legacy_matches_digest,
                                               const std::map<int64_t, MatrixRow>& keypoints,
                                               const CancellationToken& cancel);

Result<DatabaseSummary> read_database_summary(sqlite::Database& db,
                                              const CancellationToken& cancel);

}  // namespace tz::sfm
