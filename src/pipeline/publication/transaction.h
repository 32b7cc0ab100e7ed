#pragma once
// The publication transaction: the record in work/publish-transaction.json that carries one
// trained model from "prepared" to "reconciled", its path rules, loading and writing, and the
// outcome every committed step returns.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "project/records/metadata.h"

namespace tz::pipeline {

enum class PublicationPhase : uint8_t {
  Prepared = 0,
  OutputInstalled,
  Committed,
  ProjectViewsReconciled,
  Reconciled,
};
std::string_view to_json_string(PublicationPhase p);
Result<PublicationPhase> publication_phase_from_json(const json::Value& v);

struct PublicationIdentity {
  std::optional<std::string> run_id;
  std::string attempt_id;
  std::optional<std::string> source_identity;
  std::optional<std::string> configuration_identity;

  json::Value to_json() const;
  static Result<PublicationIdentity> from_json(const json::Value& v);
  bool operator==(const PublicationIdentity&) const = default;
};

struct PublicationTransaction {
  uint32_t version = 1;
  std::string transaction_id;
  PublicationIdentity identity;
  PublicationPhase phase = PublicationPhase::Prepared;
  std::filesystem::path candidate_relative_path;
  std::filesystem::path destination_relative_path;
  std::string candidate_sha256;
  std::optional<std::string> output_sha256;
  project::ProjectOutput output;
  timefmt::SystemTime started_at{};
  std::optional<timefmt::SystemTime> committed_at;
  std::optional<timefmt::SystemTime> project_views_reconciled_at;
  std::optional<timefmt::SystemTime> reconciled_at;

  json::Value to_json() const;
  static Result<PublicationTransaction> from_json(const json::Value& v);
  bool operator==(const PublicationTransaction&) const = default;
};

struct PublicationOutcome {
  PublicationTransaction transaction;  // output.final_ply made absolute
  project::ProjectOutput output;
};

// work/publish-transaction.json of a project.
std::filesystem::path transaction_path(const std::filesystem::path& project);

// True for a non-empty relative path of normal components only ("." after the first dropped).
bool is_plain_relative(const std::filesystem::path& p);

Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& project,
                                                   const std::filesystem::path& relative);
// resolve_project_path, then walked through real folders of the project: no component may be
// a symbolic link, and what exists must lie canonically inside the project.
Result<std::filesystem::path> confined_transaction_path(const std::filesystem::path& project,
                                                        const std::filesystem::path& relative);
Result<std::filesystem::path> project_relative_path(const std::filesystem::path& project,
                                                    const std::filesystem::path& path);
Status ensure_transaction_path(const std::filesystem::path& project,
                               const std::filesystem::path& transaction_file);
Status validate_transaction(const PublicationTransaction& t);
Result<std::optional<PublicationTransaction>> load_transaction(
    const std::filesystem::path& project, const std::filesystem::path& transaction_file);
Status write_transaction(const std::filesystem::path& transaction_file,
                         const PublicationTransaction& t);
Result<PublicationOutcome> outcome(const std::filesystem::path& project, PublicationTransaction t);

}  // namespace tz::pipeline
