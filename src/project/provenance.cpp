/*
 * Turns the records of an imported project's origin into JSON objects and back. An
 * ImportedProjectProvenance holds a file fingerprint and, when there is one, a COLMAP record, and
 * it converts them through their own to_json and from_json. Writing puts null where an optional
 * value is empty, so the key stays in the object. Reading goes field by field and stops at the
 * first error, which becomes the result, so a caller gets either a complete record or an error.
 */
#include "project/provenance.h"

#include <fmt/format.h>

#include "project/record_fields.h"

namespace tz::project {

namespace {
// Indexed by the numeric value of ImportedGaussianFormat, so the order must follow the
// enumerators. The list in imported_gaussian_format_from_json must keep the same order too: "sog"
// is at index 2 in both, and moving it in one would make a saved format read back as another.
constexpr std::string_view kFormats[] = {"ply", "compressedPly", "sog", "spz", "splat", "ksplat"};

json::Value opt_path(const std::optional<std::filesystem::path>& p) {
  return p ? path_json(*p) : json::Value();
}

// A missing key and an explicit null both give an empty optional, which matches the null that
// opt_path writes. Any other value has to decode as a path, and a failure there is passed on
// rather than treated as empty.
Result<std::optional<std::filesystem::path>> read_opt_path(const json::RecordReader& r,
                                                           std::string_view key) {
  const json::Value* v = r.get(key);
  if (!v || v->is_null()) return std::optional<std::filesystem::path>{};
  TZ_TRY(p, decode_path(*v));
  return std::optional<std::filesystem::path>(std::move(p));
}

// Checks the reader's shape error before the key, so that a value of the wrong shape is reported
// as such and not as a missing field.
Result<std::filesystem::path> read_path(const json::RecordReader& r, std::string_view key) {
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  const json::Value* v = r.get(key);
  if (!v) return std::unexpected(r.missing(key));
  return decode_path(*v);
}
}  // namespace

std::string_view to_json_string(ImportedGaussianFormat f) {
  // The index is not checked, so the value must be one of the enumerators that kFormats covers.
  return kFormats[static_cast<size_t>(f)];
}

Result<ImportedGaussianFormat> imported_gaussian_format_from_json(const json::Value& v) {
  // The decoded variant is a position in this list, which is cast straight to the enum; text
  // outside the list is an error.
  TZ_TRY(i, json::decode_variant(v, {"ply", "compressedPly", "sog", "spz", "splat", "ksplat"}));
  return static_cast<ImportedGaussianFormat>(i);
}

json::Value ExternalFileFingerprint::to_json() const {
  json::Value v = json::Value::object();
  v.set("sha256", sha256);
  v.set("fileSize", file_size);
  v.set("modifiedMs", modified_ms ? json::Value(*modified_ms) : json::Value());
  return v;
}

Result<ExternalFileFingerprint> ExternalFileFingerprint::from_json(const json::Value& v) {
  json::RecordReader r(v, "ExternalFileFingerprint", {"sha256", "fileSize", "modifiedMs"}, true);
  ExternalFileFingerprint f;
  TZ_TRY(sha, r.req<std::string>("sha256"));
  TZ_TRY(size, r.req<uint64_t>("fileSize"));
  TZ_TRY(ms, r.opt<uint64_t>("modifiedMs"));
  f.sha256 = std::move(sha);
  f.file_size = size;
  f.modified_ms = ms;
  return f;
}

json::Value ImportedColmapProvenance::to_json() const {
  json::Value v = json::Value::object();
  v.set("rootPath", path_json(root_path));
  v.set("sparseModelPath", path_json(sparse_model_path));
  v.set("databasePath", opt_path(database_path));
  v.set("imagesPath", opt_path(images_path));
  v.set("registeredImages", registered_images);
  v.set("points3d", points3d);
  v.set("cameraCount", camera_count);
  v.set("reshootEligible", reshoot_eligible);
  v.set("reshootReason", reshoot_reason ? json::Value(*reshoot_reason) : json::Value());
  return v;
}

Result<ImportedColmapProvenance> ImportedColmapProvenance::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "ImportedColmapProvenance",
      {"rootPath", "sparseModelPath", "databasePath", "imagesPath", "registeredImages", "points3d",
       "cameraCount", "reshootEligible", "reshootReason"},
      true);
  ImportedColmapProvenance c;
  // A required path is read first because read_path reports a wrong shape. The read_opt_path calls
  // further down do not look at the shape error and would take absent keys for empty paths.
  TZ_TRY(root, read_path(r, "rootPath"));
  TZ_TRY(sparse, read_path(r, "sparseModelPath"));
  TZ_TRY(db, read_opt_path(r, "databasePath"));
  TZ_TRY(images, read_opt_path(r, "imagesPath"));
  TZ_TRY(reg, r.req<uint64_t>("registeredImages"));
  TZ_TRY(pts, r.req<uint64_t>("points3d"));
  TZ_TRY(cams, r.req<uint64_t>("cameraCount"));
  TZ_TRY(eligible, r.req<bool>("reshootEligible"));
  TZ_TRY(reason, r.opt<std::string>("reshootReason"));
  c.root_path = std::move(root);
  c.sparse_model_path = std::move(sparse);
  c.database_path = std::move(db);
  c.images_path = std::move(images);
  c.registered_images = reg;
  c.points3d = pts;
  c.camera_count = cams;
  c.reshoot_eligible = eligible;
  c.reshoot_reason = std::move(reason);
  return c;
}

json::Value ImportedProjectProvenance::to_json() const {
  json::Value v = json::Value::object();
  v.set("sourceModelPath", path_json(source_model_path));
  v.set("sourceFormat", to_json_string(source_format));
  v.set("sourceFingerprint", source_fingerprint.to_json());
  v.set("canonicalModelPath", opt_path(canonical_model_path));
  v.set("colmap", colmap ? colmap->to_json() : json::Value());
  return v;
}

Result<ImportedProjectProvenance> ImportedProjectProvenance::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "ImportedProjectProvenance",
      {"sourceModelPath", "sourceFormat", "sourceFingerprint", "canonicalModelPath", "colmap"},
      true);
  ImportedProjectProvenance p;
  TZ_TRY(src, read_path(r, "sourceModelPath"));
  // Fetched by hand because the format is decoded by a free function. An absent key is reported as
  // missing, while an explicit null goes on to the decoder like any other value.
  const json::Value* fmtv = r.get("sourceFormat");
  if (!fmtv) return std::unexpected(r.missing("sourceFormat"));
  TZ_TRY(format, imported_gaussian_format_from_json(*fmtv));
  TZ_TRY(fp, r.req<ExternalFileFingerprint>("sourceFingerprint"));
  TZ_TRY(canon, read_opt_path(r, "canonicalModelPath"));
  TZ_TRY(colmap, r.opt<ImportedColmapProvenance>("colmap"));
  p.source_model_path = std::move(src);
  p.source_format = format;
  p.source_fingerprint = std::move(fp);
  p.canonical_model_path = std::move(canon);
  p.colmap = std::move(colmap);
  return p;
}

}  // namespace tz::project
