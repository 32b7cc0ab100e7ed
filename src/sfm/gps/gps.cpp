/*
 * Turns the GPS fixes of photographs into records, judges whether their layout can position a
 * model, and moves the outcome between the reconstruction database, the aligned model and the
 * aligner's text output. collect() builds the records; usable() and horizontal_usable() test their
 * layout, install_priors() writes them to the database, and verify_alignment() compares them with
 * the camera centres of a finished model. These four steps see a fix as local coordinates from
 * enu(origin), so priors and verification are comparable only when given the same origin.
 * Similarity carries the aligner's transform from text to the engine's position, angles and scale.
 * The functions share no mutable state.
 */
#include "sfm/gps/gps.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "sfm/database/database_images.h"
#include "sfm/model/model_io_detail.h"

namespace tz::sfm::gps {

namespace stdfs = std::filesystem;

// ---- Records --------------------------------------------------------------------------------

namespace {

// A photograph's path as UTF-8 text, invalid bytes replaced.
json::Value write_source(const stdfs::path& p) {
  // Replacing invalid bytes loses information: two different paths can end up as the same text.
  // That is why the hashing functions run check_sources() before they serialize a record.
  return json::Value(utf8::lossy(p.native()));
}

json::Value write_vec3(const Vec3& v) {
  return json::Value::array({json::Value(v[0]), json::Value(v[1]), json::Value(v[2])});
}

Result<Vec3> read_vec3(const json::Value& v) {
  TZ_TRY(items, json::decode<std::vector<double>>(v));
  // Decoding as a vector first lets a wrong element count be reported at the value's own position
  // instead of being cut or padded to three.
  if (items.size() != 3) {
    return std::unexpected(json::error_at(
        fmt::format("invalid length {}, expected an array of length 3", items.size()), v.pos));
  }
  return Vec3{items[0], items[1], items[2]};
}

json::Value write_mat3(const Mat3& m) {
  json::Value rows = json::Value::array();
  for (const auto& row : m) rows.push_back(write_vec3(row));
  return rows;
}

Result<Mat3> read_mat3(const json::Value& v) {
  // The array test has to come first, because items() is only meaningful for an array. The rows
  // are then checked one by one by read_vec3, so a short row is reported at that row.
  if (!v.is_array() || v.items().size() != 3)
    return std::unexpected(json::error_at("invalid length, expected an array of length 3", v.pos));
  Mat3 m;
  for (size_t i = 0; i < 3; ++i) {
    TZ_TRY(row, read_vec3(v.items()[i]));
    m[i] = row;
  }
  return m;
}

// These keys and codecs shape more than the stored JSON: fingerprint() and manifest_identity()
// hash the dumped text, so renaming a key or changing how a field is written gives different
// hashes for unchanged photographs.
constexpr auto kRecord =
    json::record<Record>("Record", json::skip_unknown, json::field("name", &Record::name),
                         json::field("fix", &Record::fix),
                         json::field("source", &Record::source, json::required,
                                     json::codec(&write_source, &json::read_path)),
                         json::field("sourceIdentity", &Record::source_identity));

constexpr auto kManifest = json::record<Manifest>(
    "Manifest", json::skip_unknown, json::field("version", &Manifest::version),
    json::field("records", &Manifest::records),
    json::field("origin", &Manifest::origin, json::nullable));

constexpr auto kSimilarity =
    json::record<Similarity>("Similarity", json::skip_unknown,
                             json::field("rotation", &Similarity::rotation, json::required,
                                         json::codec(&write_mat3, &read_mat3)),
                             json::field("scale", &Similarity::scale),
                             json::field("translation", &Similarity::translation, json::required,
                                         json::codec(&write_vec3, &read_vec3)));

constexpr auto kCheckpoint = json::record<Checkpoint>(
    "Checkpoint", json::skip_unknown, json::field("version", &Checkpoint::version),
    json::field("status", &Checkpoint::status),
    json::field("fingerprint", &Checkpoint::fingerprint),
    json::field("transform", &Checkpoint::transform, json::nullable),
    json::field("outputIdentity", &Checkpoint::output_identity, json::nullable),
    json::field("inputIdentity", &Checkpoint::input_identity, json::nullable),
    json::field("manifestIdentity", &Checkpoint::manifest_identity, json::nullable),
    json::field("referenceValid", &Checkpoint::reference_valid, json::defaulted_or_null),
    json::field("databaseRecoveryVisualOnly", &Checkpoint::database_recovery_visual_only,
                json::defaulted_or_null_left_out));

}  // namespace

TZ_JSON_RECORD(Record, kRecord)
TZ_JSON_RECORD(Manifest, kManifest)
TZ_JSON_RECORD(Similarity, kSimilarity)
TZ_JSON_RECORD(Checkpoint, kCheckpoint)

Checkpoint Checkpoint::pending() {
  // Only the status is set here; the fingerprint stays empty, the optionals stay unset and both
  // flags stay false until the caller fills them in.
  Checkpoint c;
  c.status = "pending";
  return c;
}

// ---- Geometry -------------------------------------------------------------------------------

Mat3 rotation(const std::array<double, 4>& q) {
  // The order is w, x, y, z, and the quaternion must have unit length because nothing is
  // normalized here. For (√½, 0, 0, √½) the first column becomes (0, 1, 0), so the x axis turns
  // onto y: a quarter turn about z.
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (w * y + x * z)},
           {2 * (w * z + x * y), 1 - 2 * (z * z + x * x), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Vec3 mul(const Mat3& m, const Vec3& v) {
  Vec3 out{};
  for (size_t i = 0; i < 3; ++i) out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return out;
}

Vec3 center(const PosedImage& im) {
  Mat3 r = rotation(im.rotation);
  const auto& t = im.translation;
  Vec3 c{};
  // The centre is the point that R·x + t sends to zero. Indexing r[k][j] with j fixed walks a
  // column, which applies the transpose without building it; the transpose equals the inverse only
  // for a unit quaternion. With no rotation and t = (1, 2, 3) the centre is (-1, -2, -3).
  for (size_t j = 0; j < 3; ++j) c[j] = -(r[0][j] * t[0] + r[1][j] * t[1] + r[2][j] * t[2]);
  return c;
}

namespace {

// The total order of 64-bit floats (negative NaN first, positive NaN last).
int64_t total_key(double d) {
  // For a negative number the arithmetic shift gives all ones, and the unsigned shift then clears
  // the top bit, so the XOR flips every bit except the sign. This reverses the order of negatives,
  // whose raw bits grow with magnitude. -0.0 becomes -1 and sorts just before +0.0, which is 0.
  int64_t bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Takes the upper median: with four values it returns the third smallest. The list must not be
// empty, since v[0] would then be read; the callers make sure of at least two records. Sorting by
// total_key keeps the ordering valid even with NaN, where a plain less-than would break
// std::sort's requirements.
double median_accuracy(const std::vector<const Record*>& recs) {
  std::vector<double> v;
  v.reserve(recs.size());
  for (const auto* r : recs) v.push_back(r->fix.horizontal_std);
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_key(a) < total_key(b); });
  return v[v.size() / 2];
}

// Requires the larger of the east and north extents to reach three times the median accuracy, and
// at least 5. A median of 1 asks for 5, a median of 4 asks for 12. Height plays no part.
bool spread_passes(const std::vector<const Record*>& recs, const GpsFix& origin, double median) {
  double min_e = INFINITY, max_e = -INFINITY, min_n = INFINITY, max_n = -INFINITY;
  for (const auto* r : recs) {
    auto p = r->fix.enu(origin);
    // fmin and fmax pass over a NaN operand, so one NaN coordinate does not wipe out the extent
    // gathered from the other records.
    min_e = std::fmin(min_e, p[0]);
    max_e = std::fmax(max_e, p[0]);
    min_n = std::fmin(min_n, p[1]);
    max_n = std::fmax(max_n, p[1]);
  }
  double east = std::fmax(max_e - min_e, 0.0);
  double north = max_n - min_n;
  double spread = std::fmax(north, east);
  // The argument order matters for NaN: std::max returns its first argument when the comparison is
  // false, so a NaN median makes the threshold NaN and the test fails.
  return spread >= std::max(3.0 * median, 5.0);
}

// Converting a NaN or out-of-range double to an integer is undefined behaviour, so those cases are
// settled first. The limit is 2^63, which is exact as a double while INT64_MAX is not, hence the
// >= comparison.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Applies the tests from cheap to costly: at least five fixes with altitude, five distinct
// positions, a layout that is not close to a straight line, and finally enough spread. A nearly
// straight track is refused because it leaves the rotation about its own line poorly determined.
bool usable_ptrs(const std::vector<const Record*>& all, const GpsFix& origin) {
  std::vector<const Record*> kept;
  for (const auto* r : all) {
    if (r->fix.altitude) kept.push_back(r);
  }
  if (kept.size() < 5) return false;
  double median = median_accuracy(kept);
  std::set<std::pair<int64_t, int64_t>> distinct;
  std::vector<std::array<double, 2>> en;
  for (const auto* r : kept) {
    auto p = r->fix.enu(origin);
    en.push_back({p[0], p[1]});
    // Positions are counted on a grid of 0.01, so repeated shots from one spot count once. East
    // values 1.001 and 1.004 both round to 100, while 1.006 rounds to 101.
    distinct.emplace(saturating_i64(std::round(p[0] * 100.0)),
                     saturating_i64(std::round(p[1] * 100.0)));
  }
  if (distinct.size() < 5) return false;
  double me = 0, mn = 0;
  for (const auto& p : en) {
    me += p[0];
    mn += p[1];
  }
  me /= static_cast<double>(en.size());
  mn /= static_cast<double>(en.size());
  double sxx = 0, syy = 0, sxy = 0;
  for (const auto& p : en) {
    sxx += (p[0] - me) * (p[0] - me);
    syy += (p[1] - mn) * (p[1] - mn);
    sxy += (p[0] - me) * (p[1] - mn);
  }
  // This is the larger eigenvalue of the 2x2 scatter matrix, and the smaller one follows from the
  // trace. The sums are not divided by the count because only their ratio is used. With sxx = 100,
  // syy = 0.5 and sxy = 0 the ratio is 0.005, below 0.01, so the layout is refused.
  double lmax = (sxx + syy + std::sqrt(4 * sxy * sxy + (sxx - syy) * (sxx - syy))) * 0.5;
  // Written as a negated comparison so that NaN is refused along with zero; it also protects the
  // division below.
  if (!(lmax > 0)) return false;
  double lmin = sxx + syy - lmax;
  if (lmin / lmax < 0.01) return false;
  return spread_passes(kept, origin, median);
}

std::vector<const Record*> ptrs(const std::vector<Record>& v) {
  std::vector<const Record*> out;
  out.reserve(v.size());
  for (const auto& r : v) out.push_back(&r);
  return out;
}

}  // namespace

bool usable(const std::vector<Record>& records, const GpsFix& origin) {
  return usable_ptrs(ptrs(records), origin);
}

// The weaker test: altitude is not required and a straight track is accepted, as only the extent
// counts. The size check also keeps median_accuracy() from seeing an empty list.
bool horizontal_usable(const std::vector<Record>& records, const GpsFix& origin) {
  if (records.size() < 2) return false;
  auto all = ptrs(records);
  return spread_passes(all, origin, median_accuracy(all));
}

// The model must already be in the local frame of `origin`, as its camera centres are compared
// directly with the fixes' coordinates. If no record has an altitude, the share test passes as 0
// against 0, and usable_ptrs() then gives false for the empty list.
Result<bool> verify_alignment(const stdfs::path& model_folder, const std::vector<Record>& records,
                              const GpsFix& origin) {
  TZ_TRY(images, read_poses(model_folder));
  std::map<std::string, Vec3> centers;
  for (const auto& im : images) centers[im.name] = center(im);
  size_t counted = 0;
  std::vector<const Record*> inliers;
  for (const auto& r : records) {
    if (!r.fix.altitude) continue;
    // Counting before the lookup makes a photograph that the model failed to register weigh
    // against the alignment, just like an outlier.
    ++counted;
    auto it = centers.find(r.name);
    if (it == centers.end()) continue;
    auto p = r.fix.enu(origin);
    double dx = it->second[0] - p[0], dy = it->second[1] - p[1], dz = it->second[2] - p[2];
    // The limit applies to the combined distance, not to each direction: 2 deviations horizontally
    // and 2.5 vertically give 4 + 6.25 = 10.25, which is over 9. A zero deviation yields infinity
    // or NaN, and the isfinite test turns that record into an outlier.
    double res = dz * dz / (r.fix.vertical_std * r.fix.vertical_std) +
                 (dx * dx + dy * dy) / (r.fix.horizontal_std * r.fix.horizontal_std);
    if (std::isfinite(res) && res <= 9) inliers.push_back(&r);
  }
  // Exactly 80 % passes: of 10 counted records 8 inliers are enough and 7 are not.
  if (0.8 * static_cast<double>(counted) > static_cast<double>(inliers.size())) return false;
  return usable_ptrs(inliers, origin);
}

// ---- Similarity -----------------------------------------------------------------------------

std::optional<Similarity> Similarity::parse(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  std::vector<std::string_view> tok;
  detail::split_tokens(text, tok);
  std::vector<double> n;
  for (auto t : tok) {
    auto v = parse_f64(t);
    // One unreadable or non-finite token rejects the whole text, so the count of numbers alone can
    // select the layout below.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    n.push_back(*v);
  }
  Similarity s;
  if (n.size() == 16) {
    if (n[12] != 0 || n[13] != 0 || n[14] != 0 || n[15] != 1) return std::nullopt;
    // The scale is the length of the first row, so a first row of 2 0 0 5 means scale 2 and x
    // translation 5. After the division that row has unit length by construction; the loop below
    // therefore really tests that the other two rows share the same scale.
    double scale = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (scale <= 1e-12) return std::nullopt;
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < 3; ++j) s.rotation[i][j] = n[i * 4 + j] / scale;
    }
    const auto& r = s.rotation;
    auto dot = [&](size_t a, size_t b) {
      return r[a][0] * r[b][0] + r[a][1] * r[b][1] + r[a][2] * r[b][2];
    };
    for (size_t i = 0; i < 3; ++i) {
      if (std::abs(dot(i, i) - 1) > 1e-6) return std::nullopt;
    }
    if (std::abs(dot(0, 1)) > 1e-6 || std::abs(dot(0, 2)) > 1e-6 || std::abs(dot(1, 2)) > 1e-6) {
      return std::nullopt;
    }
    double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                 r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                 r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    // Orthonormal rows also allow a mirror image, whose determinant is -1. Only +1 is a rotation
    // that engine_transform() can express as angles.
    if (std::abs(det - 1) > 1e-6) return std::nullopt;
    s.scale = scale;
    s.translation = {n[3], n[7], n[11]};
    return s;
  }
  if (n.size() == 8) {
    if (n[0] <= 1e-12) return std::nullopt;
    // rotation() does not normalize, so the quaternion's squared length has to be close to 1
    // before it is used.
    double q2 = n[1] * n[1] + n[2] * n[2] + n[3] * n[3] + n[4] * n[4];
    if (std::abs(q2 - 1) > 1e-6) return std::nullopt;
    s.scale = n[0];
    s.rotation = gps::rotation({n[1], n[2], n[3], n[4]});
    s.translation = {n[5], n[6], n[7]};
    return s;
  }
  return std::nullopt;
}

std::optional<Similarity> Similarity::read(const stdfs::path& path) {
  auto text = fs::read_file(path, 1 << 20);
  // A file that cannot be read and one with malformed text both give none, so the caller cannot
  // tell them apart.
  if (!text) return std::nullopt;
  return parse(*text);
}

Similarity Similarity::then(const Similarity& next) const {
  Similarity out;
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      // The product is next.rotation · rotation, with the later transform on the left. Swapping
      // the factors would apply them in the wrong order.
      out.rotation[i][j] = next.rotation[i][0] * rotation[0][j] +
                           next.rotation[i][1] * rotation[1][j] +
                           next.rotation[i][2] * rotation[2][j];
    }
  }
  out.scale = scale * next.scale;
  Vec3 rt = mul(next.rotation, translation);
  // The first translation is itself rotated and scaled by `next`. Without rotations, scale 2 with
  // translation (1, 0, 0) followed by scale 3 with (0, 1, 0) gives scale 6 and translation (3, 1,
  // 0).
  for (size_t i = 0; i < 3; ++i) out.translation[i] = next.scale * rt[i] + next.translation[i];
  return out;
}

splat::GaussianTransform Similarity::engine_transform() const {
  const auto& r = rotation;
  // The angles describe the rotation after x and y are negated, matching the position below: that
  // change of axes reverses turns about x and y and keeps those about z. They fit the composition
  // Rz·Ry·Rx. The clamp is needed because rounding can push the element slightly past 1, where
  // asin gives NaN.
  double ry = std::asin(std::clamp(r[2][0], -1.0, 1.0));
  double rx, rz;
  if (std::abs(std::cos(ry)) > 1e-7) {
    rx = std::atan2(-r[2][1], r[2][2]);
    rz = std::atan2(r[1][0], r[0][0]);
  } else {
    // When ry is at ±90 degrees, x and z turn about the same line and only their combination is
    // defined. Fixing rz at 0 puts the whole turn into rx.
    rx = std::atan2(r[1][2], r[1][1]);
    rz = 0;
  }
  constexpr double kToDeg = 57.29577951308232;
  splat::GaussianTransform t;
  t.position = {-translation[0], -translation[1], translation[2]};
  t.rotation = {rx * kToDeg, ry * kToDeg, rz * kToDeg};
  t.scale = scale;
  return t;
}

// ---- Identities and collection --------------------------------------------------------------

Result<std::string> file_identity(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  // A time before 1970 has to be refused before the cast below, which would turn negative seconds
  // into a huge unsigned number.
  if (st.st_mtim.tv_sec < 0) {
    return fail_message("GPS local data: second time provided was later than self");
  }
  crypto::Sha256 h;
  // The identity covers the path, size and modification time, not the contents, so moving or
  // touching a photograph changes it.
  h.update(path.native());
  h.update_u64_le(static_cast<uint64_t>(st.st_size));
  __extension__ typedef unsigned __int128 u128;
  u128 ns =
      static_cast<u128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<u128>(st.st_mtim.tv_nsec);
  uint8_t bytes[16];
  // The nanoseconds are written out byte by byte, lowest first, so the hashed bytes do not depend
  // on the machine's byte order.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(ns >> (8 * i));
  h.update(bytes, 16);
  return h.finish_hex();
}

namespace {
Status check_sources(const std::vector<Record>& records) {
  for (const auto& r : records) {
    if (!utf8::valid(r.source.native())) {
      return fail(Error::json("path contains invalid UTF-8 characters"));
    }
  }
  return {};
}
}  // namespace

Result<std::string> fingerprint(const std::vector<Record>& records) {
  TZ_CHECK(check_sources(records));
  json::Value recs = json::Value::array();
  for (const auto& r : records) recs.push_back(r.to_json());
  // The origin is not part of this hash, unlike in manifest_identity(), which covers the whole
  // manifest. The records are hashed in list order, so the same records in another order give
  // another fingerprint.
  json::Value pair = json::Value::array({json::Value(1), std::move(recs)});
  return crypto::sha256_hex(pair.dump());
}

Result<std::string> manifest_identity(const Manifest& manifest) {
  TZ_CHECK(check_sources(manifest.records));
  return crypto::sha256_hex(manifest.to_json().dump());
}

// Photographs without a fix are left out silently, so the result can be shorter than the input but
// keeps its order. A photograph that has a fix but whose identity cannot be taken ends the
// collection with an error.
Result<std::vector<Record>> collect(const std::vector<std::pair<std::string, stdfs::path>>& images,
                                    const CancellationToken& cancel) {
  std::vector<Record> out;
  for (const auto& [name, path] : images) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    auto fix = read(path);
    if (!fix) continue;
    TZ_TRY(identity, file_identity(path));
    out.push_back(Record{name, *fix, path, std::move(identity)});
  }
  return out;
}

// ---- Pose priors ----------------------------------------------------------------------------

Error database_error(const sqlite::Failure& f) {
  return Error::io(IoError::custom(fmt::format("GPS database: {}", f.display())));
}

namespace {
// The returned span points into the caller's buffer, which has to outlive its use. The doubles are
// copied in the machine's own byte order.
template <size_t N>
std::span<const uint8_t> doubles_blob(const std::array<double, N>& v,
                                      std::array<uint8_t, 8 * N>& buf) {
  std::memcpy(buf.data(), v.data(), 8 * N);
  return std::span<const uint8_t>(buf.data(), buf.size());
}
}  // namespace

// Returns the number of rows written, which can be 0; the table is then left empty, because the
// old rows are deleted in any case.
Result<uint64_t> install_priors(const stdfs::path& database, const std::vector<Record>& records,
                                const GpsFix& origin, bool admit_without_altitude) {
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = false;
  o.uri = false;
  o.mapper = database_error;
  TZ_TRY(db, sqlite::Database::open(database, o));
  {
    // SQLite gives no rows for a table that does not exist, so a missing pose_priors table fails
    // the column check below in the same way as one with an older layout. Column 1 of the result
    // is the column name.
    TZ_TRY(info, db.prepare("PRAGMA table_info(pose_priors)"));
    std::set<std::string> cols;
    while (true) {
      TZ_TRY(row, info.step());
      if (!row) break;
      TZ_TRY(name, info.get_text(1));
      cols.insert(std::move(name));
    }
    for (const char* c : {"corr_data_id", "corr_sensor_id", "corr_sensor_type", "position",
                          "position_covariance", "coordinate_system"}) {
      if (!cols.contains(c))
        return fail(Error::engine_interface_unsupported("GPS position-prior schema"));
    }
  }
  std::map<std::string, std::pair<uint32_t, uint32_t>> images;
  {
    TZ_CHECK(for_each_database_image(db, {.order = ImageOrder::Stored, .ids_32_bit = true},
                                     [&](DatabaseImage&& image) -> Status {
                                       images[std::move(image.name)] = {
                                           static_cast<uint32_t>(image.image_id),
                                           static_cast<uint32_t>(image.camera_id)};
                                       return {};
                                     }));
  }
  // The delete and the inserts share one transaction, so an error on any record rolls back and the
  // earlier priors survive. `tx` keeps a pointer to `db`, which must stay in place until the
  // transaction ends.
  TZ_TRY(tx, sqlite::Transaction::begin(db, "DEFERRED"));
  TZ_CHECK(db.exec("DELETE FROM pose_priors"));
  TZ_TRY(ins,
         db.prepare("INSERT INTO pose_priors(corr_data_id,corr_sensor_id,corr_sensor_type,position,"
                    "position_covariance,coordinate_system) VALUES(?1,?2,0,?3,?4,1)"));
  uint64_t count = 0;
  for (const auto& r : records) {
    if (!admit_without_altitude && !r.fix.altitude) continue;
    auto it = images.find(r.name);
    // Records whose image is not in the database are skipped and not counted.
    if (it == images.end()) continue;
    std::array<double, 3> pos = r.fix.enu(origin);
    const double h2 = r.fix.horizontal_std * r.fix.horizontal_std;
    const double v2 = r.fix.vertical_std * r.fix.vertical_std;
    // Variances, not deviations, go on the diagonal: accuracies of 2 horizontally and 3 vertically
    // give 4, 4, 9. With zeros elsewhere, row-major and column-major readings agree.
    std::array<double, 9> cov = {h2, 0, 0, 0, h2, 0, 0, 0, v2};
    std::array<uint8_t, 24> pb;
    std::array<uint8_t, 72> cb;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the binds from the second record on.
    TZ_CHECK(ins.reset());
    TZ_CHECK(ins.bind(1, static_cast<int64_t>(it->second.first)));
    TZ_CHECK(ins.bind(2, static_cast<int64_t>(it->second.second)));
    TZ_CHECK(ins.bind_blob(3, doubles_blob(pos, pb)));
    TZ_CHECK(ins.bind_blob(4, doubles_blob(cov, cb)));
    TZ_CHECK(ins.run());
    ++count;
  }
  // Nothing is kept until this succeeds; the count is returned only after the commit.
  TZ_CHECK(tx.commit());
  return count;
}

}  // namespace tz::sfm::gps
