#pragma once
// Installing a prepared model over its destination and committing it, the checks of an
// installed or committed file, and the marks that follow a commit. The phase on disk only moves
// forward: a record already committed is verified, never installed or lowered again.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/publication/transaction.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {

// Why a committed output does not verify.
struct CommittedArtifactIssue {
  enum class Kind { Missing, Invalid, Mismatch };
  Kind kind = Kind::Missing;
  std::string message;  // the inspection's message (Invalid) or the mismatch text

  std::string display() const;
  Error into_error() const;
};

struct CommittedPublicationStatus {
  struct NotCommitted {};
  std::variant<NotCommitted, CommittedArtifactIssue, PublicationOutcome> v;
};

// The blocking jobs of a publication, by name: the PLY inspection and the rename that installs
// the copy. A job that fails is a plain message naming which one, with the failure's text.
inline constexpr std::string_view kPlyInspectionJob = "publication-ply-inspection";
inline constexpr std::string_view kPublicationRenameJob = "publication-rename";

Result<std::string> hash_file(const std::filesystem::path& path);
// The Gaussian PLY inspection, as a blocking job.
Result<splat::PlyInfo> inspect_ply(const std::filesystem::path& path);
Result<bool> path_exists(const std::filesystem::path& path);

Result<std::string> verify_output_against_candidate(const std::filesystem::path& path,
                                                    const std::string& expected_digest,
                                                    uint64_t expected_size,
                                                    uint64_t expected_count);
Result<std::optional<CommittedArtifactIssue>> verify_committed_output(
    const std::filesystem::path& project, const PublicationTransaction& t);
Status verify_installed_output(const std::filesystem::path& project,
                               const PublicationTransaction& t);
Result<CommittedPublicationStatus> committed_publication_status(
    const std::filesystem::path& project, const std::filesystem::path& transaction_file);
Result<std::optional<PublicationOutcome>> committed_publication(
    const std::filesystem::path& project, const std::filesystem::path& transaction_file);

// ".publication-{transactionId}-{file name}.tmp" beside the destination.
std::filesystem::path publication_temporary_path(const std::filesystem::path& destination,
                                                 const std::string& transaction_id);

Status install_and_commit(const std::filesystem::path& project,
                          const std::filesystem::path& transaction_file, PublicationTransaction& t,
                          const CancellationToken& cancel);
Status commit_installed_output(const std::filesystem::path& project,
                               const std::filesystem::path& transaction_file,
                               PublicationTransaction& t);
Result<PublicationOutcome> mark_project_views_reconciled(
    const std::filesystem::path& project, const std::filesystem::path& transaction_file,
    const std::string& expected_id);
Result<PublicationOutcome> mark_reconciled(const std::filesystem::path& project,
                                           const std::filesystem::path& transaction_file,
                                           const std::string& expected_id);

// The catalogue's check: a committed publication whose output verifies.
void install_publication_checker();

}  // namespace tz::pipeline
