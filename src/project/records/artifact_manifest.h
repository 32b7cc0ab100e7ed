#pragma once
// The artifact manifests of a project's stages, kept under "artifactManifests" in state.json:
// for each captured stage the files it produced, what it was computed from, how many items it
// holds and one identity over all of that. The logic that builds and compares them lives in
// pipeline/artifacts; these are the records only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::project {

// The one kind of file a manifest lists.
enum class ArtifactFileType { RegularFile };
std::string_view to_json_string(ArtifactFileType t);
Result<ArtifactFileType> artifact_file_type_from_json(const json::Value& v);

struct ArtifactFile {
  std::string relative_path;  // "/"-joined, relative to the root it was described against
  ArtifactFileType file_type = ArtifactFileType::RegularFile;
  uint64_t file_size = 0;
  // Nanoseconds since the Unix epoch; none when unreadable or before the epoch. Held in 64 bits,
  // which reach the year 2554; a later time is treated as unreadable.
  std::optional<uint64_t> modified_nanos;
  std::optional<std::string> sha256;  // none when described without hashing

  json::Value to_json() const;
  static Result<ArtifactFile> from_json(const json::Value& v);
  bool operator==(const ArtifactFile&) const = default;
};

struct ArtifactManifest {
  std::string attempt_id;  // the attempt label; not part of the identity
  std::string upstream_identity;
  uint64_t expected_count = 0;
  std::optional<std::string> semantic_identity;  // written as null when none
  std::string artifact_identity;                 // SHA-256 hex of the canonical form
  std::vector<ArtifactFile> files;               // ascending byte order of relative_path

  json::Value to_json() const;
  static Result<ArtifactManifest> from_json(const json::Value& v);
  bool operator==(const ArtifactManifest&) const = default;
};

struct ArtifactManifestSet {
  // The version every capture writes; saved sets of other versions are never compared.
  static constexpr uint32_t kCapturedVersion = 2;

  uint32_t version = 0;
  std::map<std::string, ArtifactManifest> entries;  // by stage name, in byte order

  json::Value to_json() const;
  static Result<ArtifactManifestSet> from_json(const json::Value& v);
  bool operator==(const ArtifactManifestSet&) const = default;
};

}  // namespace tz::project
