#pragma once
// GPS georeferencing of a reconstruction: one record per photograph with a fix, the tests that
// decide whether the fixes can georeference a model (or at least guide matching), the check of a
// model after it was aligned to the fixes, the similarity transform read from the aligner's output
// and turned into the project's model transform, the GPS manifest and checkpoint records with
// their identities, and the position priors written into the GPS working database.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "sfm/database/sqlite.h"
#include "sfm/gps/gps_fix.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/poses.h"
#include "splat/edits/editing.h"

namespace tz::sfm::gps {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Vec3 = std::array<double, 3>;

struct Record {
  std::string name;  // image name as COLMAP registers it
  GpsFix fix;
  std::filesystem::path source;
  std::string source_identity;

  json::Value to_json() const;  // a source path that is not UTF-8 is written lossily
  static Result<Record> from_json(const json::Value& v);
  bool operator==(const Record&) const = default;
};

struct Manifest {
  uint32_t version = 1;
  std::vector<Record> records;
  std::optional<GpsFix> origin;

  json::Value to_json() const;
  static Result<Manifest> from_json(const json::Value& v);
  bool operator==(const Manifest&) const = default;
};

struct Similarity {
  Mat3 rotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  double scale = 1;
  Vec3 translation{0, 0, 0};

  // The aligner's text output: 16 numbers (a 4x4 row-major matrix) or 8 (scale, quaternion,
  // translation); anything malformed gives none.
  static std::optional<Similarity> read(const std::filesystem::path& path);
  static std::optional<Similarity> parse(std::string_view text);
  // Applies self first and `next` afterwards.
  Similarity then(const Similarity& next) const;
  splat::GaussianTransform engine_transform() const;

  json::Value to_json() const;
  static Result<Similarity> from_json(const json::Value& v);
  bool operator==(const Similarity&) const = default;
};

struct Checkpoint {
  uint32_t version = 1;
  std::string status;  // pending, complete, matching, fallback, absent
  std::string fingerprint;
  std::optional<Similarity> transform;
  std::optional<std::string> output_identity;
  std::optional<std::string> input_identity;
  std::optional<std::string> manifest_identity;
  bool reference_valid = false;
  bool database_recovery_visual_only = false;

  static Checkpoint pending();
  json::Value to_json() const;
  static Result<Checkpoint> from_json(const json::Value& v);
  bool operator==(const Checkpoint&) const = default;
};

// ---- Geometry -------------------------------------------------------------------------------

bool usable(const std::vector<Record>& records, const GpsFix& origin);
bool horizontal_usable(const std::vector<Record>& records, const GpsFix& origin);
// Reads the aligned model's poses with read_poses; at least 80 % of the records with altitude must
// lie within three standard deviations of their camera centre, and those inliers must be usable.
Result<bool> verify_alignment(const std::filesystem::path& model_folder,
                              const std::vector<Record>& records, const GpsFix& origin);
// The camera centre −Rᵀ·t of a posed image.
Vec3 center(const PosedImage& image);
Mat3 rotation(const std::array<double, 4>& q);
Vec3 mul(const Mat3& m, const Vec3& v);

// ---- Persistence ----------------------------------------------------------------------------

Result<std::vector<Record>> collect(
    const std::vector<std::pair<std::string, std::filesystem::path>>& images,
    const CancellationToken& cancel);
Result<std::string> file_identity(const std::filesystem::path& path);
Result<std::string> fingerprint(const std::vector<Record>& records);
// Both fail (unreadable engine output) when a record's source path is not valid UTF-8.
Result<std::string> manifest_identity(const Manifest& manifest);
// The one mapping of SQLite failures of install_priors: the I/O case "GPS database: {}".
Error database_error(const sqlite::Failure& failure);

// Replaces every row of pose_priors in the database with one per record whose image is in the
// images table (records without altitude only when `admit_without_altitude`). The database must
// exist; it is opened without URI names and never created.
Result<uint64_t> install_priors(const std::filesystem::path& database,
                                const std::vector<Record>& records, const GpsFix& origin,
                                bool admit_without_altitude);

}  // namespace tz::sfm::gps
