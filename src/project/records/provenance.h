/*
 * Declares the records that tell where an imported project's model came from.
 * ImportedProjectProvenance is the outer record and owns the other two by value, so copying it
 * copies the whole history. Each record converts to and from JSON and compares member by member.
 */
#pragma once
// Where an imported project came from: the imported model file, its format, a fingerprint of the
// source at import time, and the COLMAP reconstruction imported with it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::project {

// The numbers index the text table in provenance.cpp, so a new format must take the same place
// there and in the reader's list.
enum class ImportedGaussianFormat { Ply, CompressedPly, Sog, Spz, Splat, Ksplat };
std::string_view to_json_string(ImportedGaussianFormat f);
Result<ImportedGaussianFormat> imported_gaussian_format_from_json(const json::Value& v);

struct ExternalFileFingerprint {
  std::string sha256;  // 64 lower-case hex digits
  uint64_t file_size = 0;
  // Empty when no modification time is recorded. Equality includes it, so the same hash and size
  // with another time compare unequal.
  std::optional<uint64_t> modified_ms;

  json::Value to_json() const;
  static Result<ExternalFileFingerprint> from_json(const json::Value& v);
  bool operator==(const ExternalFileFingerprint&) const = default;
};

struct ImportedColmapProvenance {
  std::filesystem::path root_path;
  std::filesystem::path sparse_model_path;
  std::optional<std::filesystem::path> database_path;
  std::optional<std::filesystem::path> images_path;
  uint64_t registered_images = 0;
  uint64_t points3d = 0;
  uint64_t camera_count = 0;
  bool reshoot_eligible = false;
  std::optional<std::string> reshoot_reason;

  json::Value to_json() const;
  static Result<ImportedColmapProvenance> from_json(const json::Value& v);
  bool operator==(const ImportedColmapProvenance&) const = default;
};

struct ImportedProjectProvenance {
  std::filesystem::path source_model_path;
  ImportedGaussianFormat source_format = ImportedGaussianFormat::Ply;
  ExternalFileFingerprint source_fingerprint;
  // A non-empty relative path means the project keeps its own copy of the model, resolved against
  // the project folder; otherwise project_model_path uses source_model_path.
  std::optional<std::filesystem::path> canonical_model_path;
  std::optional<ImportedColmapProvenance> colmap;

  json::Value to_json() const;
  static Result<ImportedProjectProvenance> from_json(const json::Value& v);
  bool operator==(const ImportedProjectProvenance&) const = default;
};

}  // namespace tz::project
