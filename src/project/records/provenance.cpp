/*
 * Defines the JSON form of the provenance records of an imported project. Each record has one
 * table of keys and members, from which its to_json and from_json are made, so the two directions
 * cannot drift apart. The records nest: the project record holds the fingerprint and, when there
 * is one, the COLMAP record. The source format travels as text through the pair of functions at
 * the top.
 */
#include "project/records/provenance.h"

#include <fmt/format.h>

#include "core/records/record_codecs.h"

namespace tz::project {

namespace {
// Indexed by the enum's number, so the order must follow ImportedGaussianFormat.
constexpr std::string_view kFormats[] = {"ply", "compressedPly", "sog", "spz", "splat", "ksplat"};
}  // namespace

std::string_view to_json_string(ImportedGaussianFormat f) {
  return kFormats[static_cast<size_t>(f)];
}

// The matched index becomes the enum value: "sog" is entry 2, which is
// ImportedGaussianFormat::Sog, and kFormats[2] writes "sog" again. Reordering one of the two lists
// alone would make a saved format read back as another one.
Result<ImportedGaussianFormat> imported_gaussian_format_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"ply", "compressedPly", "sog", "spz", "splat", "ksplat"}));
  return static_cast<ImportedGaussianFormat>(i);
}

// The order of the fields is also their position in the array form, here sha256, fileSize,
// modifiedMs. Moving a field would change how such an array is read, even though the keyed form
// stayed the same.
constexpr auto kExternalFileFingerprint = json::record<ExternalFileFingerprint>(
    "ExternalFileFingerprint", json::array_form,
    json::field("sha256", &ExternalFileFingerprint::sha256),
    json::field("fileSize", &ExternalFileFingerprint::file_size),
    json::field("modifiedMs", &ExternalFileFingerprint::modified_ms, json::nullable));
TZ_JSON_RECORD(ExternalFileFingerprint, kExternalFileFingerprint)

constexpr auto kImportedColmapProvenance = json::record<ImportedColmapProvenance>(
    "ImportedColmapProvenance", json::array_form,
    json::field("rootPath", &ImportedColmapProvenance::root_path, json::required, json::path_codec),
    json::field("sparseModelPath", &ImportedColmapProvenance::sparse_model_path, json::required,
                json::path_codec),
    json::field("databasePath", &ImportedColmapProvenance::database_path, json::nullable,
                json::path_codec),
    json::field("imagesPath", &ImportedColmapProvenance::images_path, json::nullable,
                json::path_codec),
    json::field("registeredImages", &ImportedColmapProvenance::registered_images),
    json::field("points3d", &ImportedColmapProvenance::points3d),
    json::field("cameraCount", &ImportedColmapProvenance::camera_count),
    json::field("reshootEligible", &ImportedColmapProvenance::reshoot_eligible),
    json::field("reshootReason", &ImportedColmapProvenance::reshoot_reason, json::nullable));
TZ_JSON_RECORD(ImportedColmapProvenance, kImportedColmapProvenance)

constexpr auto kImportedProjectProvenance = json::record<ImportedProjectProvenance>(
    "ImportedProjectProvenance", json::array_form,
    json::field("sourceModelPath", &ImportedProjectProvenance::source_model_path, json::required,
                json::path_codec),
    json::field("sourceFormat", &ImportedProjectProvenance::source_format, json::required,
                json::text_codec(&to_json_string, &imported_gaussian_format_from_json)),
    json::field("sourceFingerprint", &ImportedProjectProvenance::source_fingerprint),
    json::field("canonicalModelPath", &ImportedProjectProvenance::canonical_model_path,
                json::nullable, json::path_codec),
    json::field("colmap", &ImportedProjectProvenance::colmap, json::nullable));
// The paths use the path codec and the format uses the text codec, because neither is kept as a
// plain string or number member. An absent canonical path or COLMAP record is a null, not an
// error.
TZ_JSON_RECORD(ImportedProjectProvenance, kImportedProjectProvenance)

}  // namespace tz::project
