/*
 * Keeps the publication record on disk and decides which paths it may name. A load runs from the
 * path check through parsing and validation to an output path rebuilt under the project; a write
 * replaces the whole file durably. Paths are stored relative to the project and joined to it again
 * on use. Most path checks here work on the text alone, and confined_transaction_path adds the
 * check against the project's real folders.
 */
#include "pipeline/publication/transaction.h"

#include <system_error>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"
#include "project/store/roots.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

// These strings are the stored form of the phase, so changing one makes existing records
// unreadable. The return after the switch covers a value outside the enum.
std::string_view to_json_string(PublicationPhase p) {
  switch (p) {
    case PublicationPhase::Prepared:
      return "prepared";
    case PublicationPhase::OutputInstalled:
      return "outputInstalled";
    case PublicationPhase::Committed:
      return "committed";
    case PublicationPhase::ProjectViewsReconciled:
      return "projectViewsReconciled";
    case PublicationPhase::Reconciled:
      return "reconciled";
  }
  return "prepared";
}

// The decoded index is cast straight to the enum, so this list must keep the enum's order:
// "committed" is at index 2 and PublicationPhase::Committed is 2. Resuming also compares phases
// with >=, so a new phase has to take its place in both.
Result<PublicationPhase> publication_phase_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"prepared", "outputInstalled", "committed",
                                     "projectViewsReconciled", "reconciled"}));
  return static_cast<PublicationPhase>(i);
}

namespace {

constexpr auto kIdentity = json::record<PublicationIdentity>(
    "PublicationIdentity", json::skip_unknown,
    json::field("runId", &PublicationIdentity::run_id, json::omitted, json::uuid_codec),
    json::field("attemptId", &PublicationIdentity::attempt_id, json::required),
    json::field("sourceIdentity", &PublicationIdentity::source_identity, json::omitted),
    json::field("configurationIdentity", &PublicationIdentity::configuration_identity,
                json::omitted));

using T = PublicationTransaction;
// The optional digest and times are left out until their step has set them, so a freshly prepared
// record has no outputSha256 or committedAt. Decoding checks the shape; validate_transaction then
// checks the values.
constexpr auto kTransaction = json::record<T>(
    "PublicationTransaction", json::skip_unknown,
    json::field("version", &T::version, json::required),
    json::field("transactionId", &T::transaction_id, json::required, json::uuid_codec),
    json::field("identity", &T::identity, json::required),
    json::field("phase", &T::phase, json::required,
                json::text_codec(&to_json_string, &publication_phase_from_json)),
    json::field("candidateRelativePath", &T::candidate_relative_path, json::required,
                json::path_codec),
    json::field("destinationRelativePath", &T::destination_relative_path, json::required,
                json::path_codec),
    json::field("candidateSha256", &T::candidate_sha256, json::required),
    json::field("outputSha256", &T::output_sha256, json::omitted),
    json::field("output", &T::output, json::required),
    json::field("startedAt", &T::started_at, json::required, json::datetime_codec),
    json::field("committedAt", &T::committed_at, json::omitted, json::datetime_codec),
    json::field("projectViewsReconciledAt", &T::project_views_reconciled_at, json::omitted,
                json::datetime_codec),
    json::field("reconciledAt", &T::reconciled_at, json::omitted, json::datetime_codec));

}  // namespace

TZ_JSON_RECORD(PublicationIdentity, kIdentity)
TZ_JSON_RECORD(PublicationTransaction, kTransaction)

stdfs::path transaction_path(const stdfs::path& project) {
  return project / "work" / "publish-transaction.json";
}

// Judges the text of the path without touching the disk. "work/./a.ply" passes, while "./a.ply",
// "a/../b.ply" and "/a.ply" are refused. Any ".." is refused, even one that would stay inside the
// project.
bool is_plain_relative(const stdfs::path& p) {
  if (p.empty() || p.has_root_name() || p.has_root_directory()) return false;
  bool first = true;
  for (const auto& part : p) {
    if (part.empty()) continue;  // a trailing "/" reads as an empty last component
    if (part == ".") {
      if (first) return false;
      continue;
    }
    if (part == "..") return false;
    first = false;
  }
  return !first;
}

// The check must come before the join: with an absolute right-hand side, operator/ would drop the
// project and return that path alone.
Result<stdfs::path> resolve_project_path(const stdfs::path& project, const stdfs::path& relative) {
  if (!is_plain_relative(relative)) return fail(Error::unsupported_path(relative));
  return project / relative;
}

Result<stdfs::path> confined_transaction_path(const stdfs::path& project,
                                              const stdfs::path& relative) {
  TZ_TRY(joined, resolve_project_path(project, relative));
  // The text check cannot see symbolic links, so the folders themselves are examined here. A
  // refusal is reported as an unsupported path, and success returns the plain joined path.
  if (!project::confined_project_path(project, relative)) {
    return fail(Error::unsupported_path(relative));
  }
  return joined;
}

// Both sides are normalized first, so for project /p/a the path /p/a/work/../final.ply gives
// "final.ply", while /p/b/x gives "../b/x" and is refused.
Result<stdfs::path> project_relative_path(const stdfs::path& project, const stdfs::path& path) {
  auto root = project.lexically_normal();
  auto full = path.lexically_normal();
  auto rel = full.lexically_relative(root);
  // An empty result means no relative form exists, and it must be tested before begin() is
  // dereferenced. "." is the project folder itself, which cannot be a file of the record.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return fail(Error::unsupported_path(path));
  if (!is_plain_relative(rel)) return fail(Error::unsupported_path(rel));
  return rel;
}

Status ensure_transaction_path(const stdfs::path& project, const stdfs::path& transaction_file) {
  TZ_CHECK(project_relative_path(project, transaction_file));
  return {};
}

Status validate_transaction(const PublicationTransaction& t) {
  if (t.version != 1) {
    return fail_message("Unsupported publication transaction version " + std::to_string(t.version));
  }
  if (!is_plain_relative(t.candidate_relative_path)) {
    return fail(Error::unsupported_path(t.candidate_relative_path));
  }
  if (!is_plain_relative(t.destination_relative_path)) {
    return fail(Error::unsupported_path(t.destination_relative_path));
  }
  // Trimmed first, so an identity of blanks counts as empty.
  if (utf8::trim(t.identity.attempt_id).empty()) {
    return fail_message("Publication attempt identity is empty");
  }
  // A SHA-256 in hex has 64 characters. The output digest may be absent, as it is until the output
  // is installed.
  if (t.candidate_sha256.size() != 64 || (t.output_sha256 && t.output_sha256->size() != 64)) {
    return fail_message("Publication fingerprint is malformed");
  }
  return {};
}

Result<std::optional<PublicationTransaction>> load_transaction(
    const stdfs::path& project, const stdfs::path& transaction_file) {
  TZ_CHECK(ensure_transaction_path(project, transaction_file));
  auto bytes = fs::read_file_nofollow(transaction_file);
  if (!bytes) {
    // No file means no publication to resume, which is an empty success. Any other read failure is
    // an error, so that an unreadable record is not mistaken for an absent one.
    if (const auto* io = bytes.error().io_error(); io && io->not_found()) {
      return std::optional<PublicationTransaction>();
    }
    return fail(std::move(bytes).error());
  }
  TZ_TRY(value, json::parse(*bytes));
  auto t = PublicationTransaction::from_json(value);
  if (!t) return fail(std::move(t).error());
  TZ_CHECK(validate_transaction(*t));
  TZ_TRY(destination, resolve_project_path(project, t->destination_relative_path));
  // The stored absolute path is replaced by one derived from the relative destination, so a
  // project folder that was moved still resolves to its own file.
  t->output.final_ply = destination;
  return std::optional<PublicationTransaction>(std::move(*t));
}

// The folder is created if needed, and the record is written as given, without validation.
Status write_transaction(const stdfs::path& transaction_file, const PublicationTransaction& t) {
  std::error_code ec;
  stdfs::create_directories(transaction_file.parent_path(), ec);
  if (ec) return fail_errno(ec.value());
  // Every later step trusts the phase on disk, so the folder sync is part of the write.
  return fs::atomic_write_json_with_context(transaction_file, t.to_json(),
                                            fs::AtomicWriteContext::durable());
}

// Takes its own copy of the transaction, so the caller's record keeps its output path.
Result<PublicationOutcome> outcome(const stdfs::path& project, PublicationTransaction t) {
  TZ_TRY(destination, resolve_project_path(project, t.destination_relative_path));
  t.output.final_ply = destination;
  PublicationOutcome out{std::move(t), {}};
  // t has been moved from by now, so the output is copied from out.transaction, and both carry the
  // same rebuilt path.
  out.output = out.transaction.output;
  return out;
}

}  // namespace tz::pipeline
