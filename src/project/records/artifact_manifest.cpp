/*
 * Maps the artifact manifest records to JSON through constant field tables, one for each record. A
 * table pairs the JSON key with the member and says how an absent value is treated, and the macros
 * at the end tie the tables to the records' to_json and from_json. The records nest: a set holds
 * manifests by stage name, and a manifest holds its files.
 */
#include "project/records/artifact_manifest.h"

#include "core/records/record.h"

namespace tz::project {

// Ignores its argument because the enum has a single value. A second kind of file would need a
// choice here and a new entry, in enumerator order, in the decoder's list.
std::string_view to_json_string(ArtifactFileType) {
  return "regularFile";
}
Result<ArtifactFileType> artifact_file_type_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"regularFile"}));
  return static_cast<ArtifactFileType>(i);
}

namespace {

// The modification time and hash are left out when there is none, whereas semanticIdentity in the
// manifest is written as null.
constexpr auto kArtifactFile = json::record<ArtifactFile>(
    "ArtifactFile", json::skip_unknown,
    json::field("relativePath", &ArtifactFile::relative_path, json::required),
    json::field("fileType", &ArtifactFile::file_type, json::defaulted,
                json::text_codec(&to_json_string, &artifact_file_type_from_json)),
    json::field("fileSize", &ArtifactFile::file_size, json::required),
    json::field("modifiedNanos", &ArtifactFile::modified_nanos, json::omitted),
    json::field("sha256", &ArtifactFile::sha256, json::omitted));

constexpr auto kArtifactManifest = json::record<ArtifactManifest>(
    "ArtifactManifest", json::skip_unknown,
    json::field("attemptId", &ArtifactManifest::attempt_id, json::defaulted),
    json::field("upstreamIdentity", &ArtifactManifest::upstream_identity, json::required),
    json::field("expectedCount", &ArtifactManifest::expected_count, json::required),
    json::field("semanticIdentity", &ArtifactManifest::semantic_identity, json::nullable),
    json::field("artifactIdentity", &ArtifactManifest::artifact_identity, json::defaulted),
    json::field("files", &ArtifactManifest::files, json::required));

// A set without a version reads as 0, not as kCapturedVersion (2), so it does not pass for a
// current capture.
constexpr auto kArtifactManifestSet = json::record<ArtifactManifestSet>(
    "ArtifactManifestSet", json::skip_unknown,
    json::field("version", &ArtifactManifestSet::version, json::defaulted),
    json::field("entries", &ArtifactManifestSet::entries, json::defaulted));

}  // namespace

TZ_JSON_RECORD(ArtifactFile, kArtifactFile)
TZ_JSON_RECORD(ArtifactManifest, kArtifactManifest)
TZ_JSON_RECORD(ArtifactManifestSet, kArtifactManifestSet)

}  // namespace tz::project
