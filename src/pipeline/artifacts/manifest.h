#pragma once
// Stage manifests: the canonical identity of a manifest, the description and hashing of one
// file, the listings and status stamps of output folders, and the rules by which a saved
// manifest is compared with a fresh capture. All of it is blocking file work.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/crypto.h"
#include "core/threads/cancel.h"
#include "project/records/artifact_manifest.h"

namespace tz::pipeline {

using project::ArtifactFile;
using project::ArtifactManifest;
using project::ArtifactManifestSet;

// The prefix of a matching stage's semantic identity (and the first field of its digest).
inline constexpr std::string_view kMatchesV2Tag = "artifact-matches-v2:";

// The compact JSON array [upstream, expected count, semantic or null, files] whose SHA-256 is a
// manifest's identity. `files` must already be sorted.
std::string manifest_canonical_form(std::string_view upstream_identity, uint64_t expected_count,
                                    const std::optional<std::string>& semantic_identity,
                                    const std::vector<ArtifactFile>& files);

// Sorts the files by relative path (byte order, stable) and computes the identity.
Result<ArtifactManifest> make_manifest(std::string attempt_label, std::string upstream_identity,
                                       uint64_t expected_count,
                                       std::optional<std::string> semantic_identity,
                                       std::vector<ArtifactFile> files);
Result<ArtifactManifest> database_manifest_for_file(ArtifactFile file, std::string attempt_label,
                                                    std::string upstream_identity,
                                                    std::string semantic_identity,
                                                    uint64_t expected_count);

// Feeds one variable-length field: its byte length as u64 little-endian, then the bytes.
void hash_label(crypto::Sha256& h, std::string_view bytes);

// The hyphenated lower-case UUID of an attempt, or "legacy-run" without one.
std::string attempt_label(const std::optional<std::string>& attempt_id);

// Describes a regular file below `root` without following a link at the file itself; the real
// location must lie inside the real root.
Result<ArtifactFile> describe_file_cancellable(const std::filesystem::path& root,
                                               const std::filesystem::path& file, bool hash,
                                               const CancellationToken& cancel);
Result<std::string> hash_file_cancellable(const std::filesystem::path& file,
                                          const CancellationToken& cancel);

// True for a regular file, false when nothing is there; anything else is refused.
Result<bool> optional_file(const std::filesystem::path& path);
// Every regular file below `root`, sorted component-wise; a link or special file refuses all.
Result<std::vector<std::filesystem::path>> regular_files_recursive(
    const std::filesystem::path& root);

struct ChangeIdentity {
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const ChangeIdentity&) const = default;
};

// The status of one file or folder, taken without following links and without reading contents.
struct FileStamp {
  std::filesystem::path path;  // as reached
  std::filesystem::path canonical;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;
  bool directory = false;
  std::optional<ChangeIdentity> change;  // none when the inode number is zero
  bool operator==(const FileStamp&) const = default;
};

// Stamps of the roots and everything below them, sorted by reached path; missing roots are
// skipped, so an absent output gives an empty list.
Result<std::vector<FileStamp>> file_stamps(const std::vector<std::filesystem::path>& roots,
                                           const CancellationToken& cancel);

bool same_file_content(const ArtifactFile& a, const ArtifactFile& b);
bool matching_manifest_match(const ArtifactManifest& saved, const ArtifactManifest& fresh);
bool semantic_manifest_match(const ArtifactManifest& saved, const ArtifactManifest& fresh);
bool candidate_manifest_match(const ArtifactManifest& saved, const ArtifactManifest& fresh);

}  // namespace tz::pipeline
