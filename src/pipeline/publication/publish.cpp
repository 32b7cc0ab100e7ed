/*
 * Installs a prepared trainer result as the project's published PLY and records its progress in a
 * transaction file, so that a later run can tell how far it got. install_and_commit() checks the
 * candidate, copies it to a temporary, renames that into place, verifies the result and records it
 * as installed; commit_installed_output() then records the commit. The two mark functions move a
 * committed record on through reconciliation. Each record write here follows a check of the
 * published file against the recorded digest, size and splat count, and the status functions
 * repeat that check for readers.
 */
#include "pipeline/publication/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "presets/await_blocking.h"
#include "project/records/metadata.h"
#include "project/store/catalog_services.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr std::string_view kSummaryMismatch =
    "Published final.ply does not match its committed result summary";
constexpr std::string_view kDigestMismatch =
    "Published final.ply does not belong to this publication attempt";

// Relies on the enumerators being declared in order of progress; any phase placed after Committed
// counts as committed.
bool at_least_committed(PublicationPhase p) {
  return p >= PublicationPhase::Committed;
}

Status write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than offered, so the loop moves on by what was accepted and
    // retries when a signal interrupts it.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Zero progress is treated as an error, since retrying it could loop forever.
    if (w == 0) return fail(Error::io(IoError::custom("failed to write whole buffer", EIO)));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads the whole descriptor through one 1 MiB buffer and gives its SHA-256. With `out` every
// chunk is also written there before it is hashed, and the copy is synced at the end; with
// `cancel` the token is checked before every read.
Result<std::string> hash_fd(int in, int out = -1, const CancellationToken* cancel = nullptr) {
  // Reading starts at the descriptor's current offset and leaves it at the end, so a second pass
  // over the same descriptor needs a rewind first.
  std::vector<char> buffer(kChunk, 0);
  crypto::Sha256 sha;
  for (;;) {
    if (cancel && cancel->cancelled()) return fail(Error::cancelled());
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) {
      // The copy is synced before the digest is returned, so its contents are on disk before the
      // caller renames it.
      if (out >= 0) TZ_CHECK(fs::fsync_fd(out));
      return sha.finish_hex();
    }
    // The same buffer is written and hashed, so the digest describes exactly the bytes that went
    // into the copy.
    if (out >= 0) TZ_CHECK(write_all(out, buffer.data(), static_cast<size_t>(n)));
    sha.update(buffer.data(), static_cast<size_t>(n));
  }
}

// Copies the open candidate from its start into a fresh temporary file, hashing while it
// writes. A stale temporary is unlinked first and the new one created exclusively, so a planted
// link is never followed.
Result<std::string> copy_hashing(int in, const stdfs::path& to, const CancellationToken& cancel) {
  // install_and_commit() has already read this descriptor to its end to hash it; without the
  // rewind the copy would be empty.
  if (::lseek(in, 0, SEEK_SET) != 0) return fail_errno(errno);
  // Having no leftover to remove is the normal case and not an error.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  TZ_TRY(out, fs::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  return hash_fd(in, out.get(), &cancel);
}

// The record on disk when it belongs to the same transaction and is already committed.
Result<std::optional<PublicationTransaction>> committed_on_disk(const stdfs::path& project,
                                                                const stdfs::path& file,
                                                                const PublicationTransaction& t) {
  auto disk = load_transaction(project, file);
  if (!disk) return fail(std::move(disk).error());
  // A missing record, another transaction's record and one that is not yet committed all give an
  // empty result, which tells the caller to install. Only a failed load is an error.
  if (*disk && (*disk)->transaction_id == t.transaction_id && at_least_committed((*disk)->phase)) {
    return disk;
  }
  return std::optional<PublicationTransaction>();
}

// Loads the record for a mark: present and of the expected transaction.
Result<PublicationTransaction> load_for_mark(const stdfs::path& project, const stdfs::path& file,
                                             const std::string& expected_id) {
  TZ_TRY(loaded, load_transaction(project, file));
  if (!loaded) return fail_message("Publication transaction is missing");
  // Guards against marking a different publication whose record has replaced the expected one in
  // the meantime.
  if (loaded->transaction_id != expected_id) {
    return fail_message("Publication transaction identity changed before reconciliation");
  }
  return std::move(*loaded);
}

}  // namespace

std::string CommittedArtifactIssue::display() const {
  switch (kind) {
    case Kind::Missing:
      return "published final.ply is missing";
    case Kind::Invalid:
      return "published final.ply is invalid: " + message;
    // A mismatch message is already a full sentence, whereas an invalid file's message is only the
    // cause and gets a prefix.
    case Kind::Mismatch:
      return message;
  }
  return message;
}

Error CommittedArtifactIssue::into_error() const {
  if (kind == Kind::Missing) {
    // Carries ENOENT so that callers can still recognise a missing file by its error code instead
    // of by its text.
    return Error::io(IoError::custom("Published final.ply is missing", ENOENT));
  }
  return Error::message(message);
}

Result<std::string> hash_file(const stdfs::path& path) {
  TZ_TRY(fd, fs::open(path, O_RDONLY | O_CLOEXEC));
  return hash_fd(fd.get());
}

namespace {

// The inspection on the blocking pool: the outer error is the job's own failure, the inner
// result the inspection's.
Result<Result<splat::PlyInfo>> inspection_job(const stdfs::path& path) {
  // The job holds its own copy of the path. A failed inspection is still a successful job, hence
  // the nested result: verify_committed_output() has to tell a bad file from a job that could not
  // run.
  return presets::await_blocking(
      kPlyInspectionJob,
      [path] {
        return Result<Result<splat::PlyInfo>>(std::in_place, splat::inspect_gaussian_ply(path));
      },
      presets::failure_message("PLY validation task failed: "));
}

}  // namespace

Result<splat::PlyInfo> inspect_ply(const stdfs::path& path) {
  // Unwraps the job's own failure and returns the inspection's result, so callers see a single
  // level of error.
  TZ_TRY(inspected, inspection_job(path));
  return inspected;
}

Result<bool> path_exists(const stdfs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
  // Errors other than ENOENT are reported, not taken as absence.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail_errno(errno);
}

Result<std::string> verify_output_against_candidate(const stdfs::path& path,
                                                    const std::string& expected_digest,
                                                    uint64_t expected_size,
                                                    uint64_t expected_count) {
  TZ_TRY(info, inspect_ply(path));
  // The summary is compared first, so a file of the wrong size or count is refused without being
  // hashed.
  if (info.file_size != expected_size || info.splat_count != expected_count) {
    return fail_message(std::string(kSummaryMismatch));
  }
  TZ_TRY(digest, hash_file(path));
  if (digest != expected_digest) return fail_message(std::string(kDigestMismatch));
  return digest;
}

Result<std::optional<CommittedArtifactIssue>> verify_committed_output(
    const stdfs::path& project, const PublicationTransaction& t) {
  using Issue = CommittedArtifactIssue;
  using Found = std::optional<Issue>;
  // Two kinds of bad news are kept apart here: an issue means the published file is missing,
  // unreadable as a PLY or different, while an error means the check itself could not be
  // completed. An empty optional means the file matches its record.
  TZ_CHECK(validate_transaction(t));
  TZ_TRY(destination, confined_transaction_path(project, t.destination_relative_path));
  if (!t.output_sha256) {
    return fail_message("Committed publication is missing its output fingerprint");
  }
  TZ_TRY(info, inspection_job(destination));
  if (!info) {
    // Sorts the failure: a plain message says the content is bad and a not-found error says the
    // file is gone. Others, such as denied access, say nothing about the artifact and are passed
    // on as errors.
    const Error& e = info.error();
    if (e.is(Error::Kind::Message)) return Found(Issue{Issue::Kind::Invalid, *e.text()});
    if (const auto* io = e.io_error(); io && io->not_found()) return Found(Issue{});
    return fail(e);
  }
  if (info->file_size != t.output.file_size || info->splat_count != t.output.splat_count) {
    return Found(Issue{Issue::Kind::Mismatch, std::string(kSummaryMismatch)});
  }
  // The file can disappear between the inspection and this open, so not-found is handled here a
  // second time. O_NOFOLLOW makes the open fail if the last path component is a link.
  auto fd = fs::open(destination, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) {
    if (const auto* io = fd.error().io_error(); io && io->not_found()) return Found(Issue{});
    return fail(std::move(fd).error());
  }
  TZ_TRY(digest, hash_fd(fd->get()));
  if (digest != *t.output_sha256) {
    return Found(Issue{Issue::Kind::Mismatch, std::string(kDigestMismatch)});
  }
  return Found();
}

// For callers that cannot go on with a bad artifact: any issue becomes an error.
Status verify_installed_output(const stdfs::path& project, const PublicationTransaction& t) {
  TZ_TRY(issue, verify_committed_output(project, t));
  if (issue) return fail(issue->into_error());
  return {};
}

Result<CommittedPublicationStatus> committed_publication_status(const stdfs::path& project,
                                                                const stdfs::path& file) {
  TZ_TRY(loaded, load_transaction(project, file));
  // An output that is installed but not committed is also reported as not committed, without
  // looking at the file.
  if (!loaded || !at_least_committed(loaded->phase)) {
    return CommittedPublicationStatus{CommittedPublicationStatus::NotCommitted{}};
  }
  TZ_TRY(issue, verify_committed_output(project, *loaded));
  if (issue) return CommittedPublicationStatus{*issue};
  TZ_TRY(out, outcome(project, std::move(*loaded)));
  return CommittedPublicationStatus{std::move(out)};
}

// Folds the three-way status into a result: an outcome when committed and intact, empty when not
// committed, and an error when the committed file has an issue.
Result<std::optional<PublicationOutcome>> committed_publication(const stdfs::path& project,
                                                                const stdfs::path& file) {
  TZ_TRY(status, committed_publication_status(project, file));
  if (auto* issue = std::get_if<CommittedArtifactIssue>(&status.v)) {
    return fail(issue->into_error());
  }
  if (auto* out = std::get_if<PublicationOutcome>(&status.v)) {
    return std::optional<PublicationOutcome>(std::move(*out));
  }
  return std::optional<PublicationOutcome>();
}

stdfs::path publication_temporary_path(const stdfs::path& destination,
                                       const std::string& transaction_id) {
  // The temporary sits beside the destination, so the rename stays within one folder, and the
  // transaction id keeps attempts apart. Id "7" with "final.ply" gives
  // ".publication-7-final.ply.tmp". A name that is empty or not valid UTF-8 is replaced by
  // "final.ply".
  std::string name = destination.filename().string();
  if (name.empty() || !utf8::valid(name)) name = "final.ply";
  return destination.parent_path() / (".publication-" + transaction_id + "-" + name + ".tmp");
}

Status install_and_commit(const stdfs::path& project, const stdfs::path& file,
                          PublicationTransaction& t, const CancellationToken& cancel) {
  // `t` is updated in place and holds the committed record on success. The candidate is copied,
  // not moved, so it is still there if a run stops midway and has to start again.
  TZ_CHECK(validate_transaction(t));
  // A publication already committed on disk is only verified: installing again could lower
  // its phase and lose the reconciliation that followed.
  TZ_TRY(committed, committed_on_disk(project, file, t));
  if (committed) {
    TZ_CHECK(verify_installed_output(project, *committed));
    // The record on disk may have a later phase and more timestamps than the caller's, so it
    // replaces `t`.
    t = std::move(*committed);
    return {};
  }
  TZ_TRY(candidate, confined_transaction_path(project, t.candidate_relative_path));
  TZ_TRY(destination, confined_transaction_path(project, t.destination_relative_path));

  // One descriptor, opened without following a link, is both hashed and copied: the file
  // checked is the file installed.
  TZ_TRY(source, fs::open_read_nofollow(candidate));
  TZ_TRY(candidate_digest, hash_fd(source.get()));
  // Stops before anything is created if the candidate differs from what was prepared.
  if (candidate_digest != t.candidate_sha256) {
    return fail_message("Publication candidate changed after it was prepared");
  }
  TZ_TRY(info, inspect_ply(candidate));
  if (info.file_size != t.output.file_size || info.splat_count != t.output.splat_count) {
    return fail_message("Publication candidate no longer matches its prepared result summary");
  }
  if (cancel.cancelled()) return fail(Error::cancelled());

  stdfs::path folder = destination.parent_path();
  if (folder.empty()) return fail(Error::unsupported_path(destination));
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail_errno(ec.value());
  // The folders just made must still be real folders of the project.
  TZ_CHECK(confined_transaction_path(project, t.destination_relative_path));

  stdfs::path temporary = publication_temporary_path(destination, t.transaction_id);
  // The lambda gathers the steps that can leave a temporary behind, so every failure among them
  // passes the one cleanup below.
  Status installed = [&]() -> Status {
    TZ_TRY(copy_digest, copy_hashing(source.get(), temporary, cancel));
    // An open descriptor does not stop others from changing the file in place between the first
    // hash and the copy, so the copy's own digest is compared too.
    if (copy_digest != t.candidate_sha256) {
      return fail_message("Publication candidate changed while it was being copied");
    }
    // The last point where cancelling has an effect; from the rename on, the install runs through
    // to its commit or to an error.
    if (cancel.cancelled()) return fail(Error::cancelled());
    // The rename must be on disk before any record says the output is installed: a failed
    // folder sync fails the install.
    return presets::await_blocking(
        kPublicationRenameJob,
        [&] {
          return fs::atomic_replace_with_context(temporary, destination,
                                                 fs::AtomicWriteContext::durable());
        },
        presets::failure_message("原子发布任务失败："));
  }();
  // The removal is best effort and its result is ignored, so the caller gets the original failure.
  if (!installed) {
    ::unlink(temporary.c_str());
    return installed;
  }

  // Reads the destination back under its final name instead of relying on the digest taken during
  // the copy.
  TZ_TRY(digest, verify_output_against_candidate(destination, t.candidate_sha256,
                                                 t.output.file_size, t.output.splat_count));
  // The digest has to be set before the commit, whose check fails without it. Recording the
  // installed phase first means that a stop between the two writes leaves a record that does not
  // yet claim a commit.
  t.output_sha256 = digest;
  t.phase = PublicationPhase::OutputInstalled;
  TZ_CHECK(write_transaction(file, t));
  return commit_installed_output(project, file, t);
}

Status commit_installed_output(const stdfs::path& project, const stdfs::path& file,
                               PublicationTransaction& t) {
  TZ_CHECK(verify_installed_output(project, t));
  // Never lower a phase that a later step reached.
  if (t.phase < PublicationPhase::Committed) t.phase = PublicationPhase::Committed;
  // An existing time is kept, so committing again does not shift the original moment.
  if (!t.committed_at) t.committed_at = std::chrono::system_clock::now();
  return write_transaction(file, t);
}

Result<PublicationOutcome> mark_project_views_reconciled(const stdfs::path& project,
                                                         const stdfs::path& file,
                                                         const std::string& expected_id) {
  TZ_TRY(t, load_for_mark(project, file, expected_id));
  if (!at_least_committed(t.phase)) {
    return fail_message("Project views cannot be reconciled before publication commits");
  }
  TZ_CHECK(verify_installed_output(project, t));
  // Only a record in the Committed phase moves forward. For one already past it, the call writes
  // nothing and returns the outcome, so it can be repeated.
  if (t.phase == PublicationPhase::Committed) {
    t.phase = PublicationPhase::ProjectViewsReconciled;
    if (!t.project_views_reconciled_at) {
      t.project_views_reconciled_at = std::chrono::system_clock::now();
    }
    TZ_CHECK(write_transaction(file, t));
  }
  return outcome(project, std::move(t));
}

Result<PublicationOutcome> mark_reconciled(const stdfs::path& project, const stdfs::path& file,
                                           const std::string& expected_id) {
  TZ_TRY(t, load_for_mark(project, file, expected_id));
  if (!at_least_committed(t.phase)) {
    return fail_message("Publication cannot be reconciled before its result is committed");
  }
  TZ_CHECK(verify_installed_output(project, t));
  // Set directly from any committed phase; the project views step is not required first. Repeating
  // the call writes the record again but keeps the first reconciliation time.
  t.phase = PublicationPhase::Reconciled;
  if (!t.reconciled_at) t.reconciled_at = std::chrono::system_clock::now();
  TZ_CHECK(write_transaction(file, t));
  return outcome(project, std::move(t));
}

// Registers the check through a callback, so it has to run before project code relies on the
// answer.
void install_publication_checker() {
  project::set_publication_checker(
      [](const stdfs::path& folder, const project::ProjectMetadata&) -> Result<bool> {
        TZ_TRY(status, committed_publication_status(folder, transaction_path(folder)));
        // A publication that is not committed and one whose file has an issue both answer false; a
        // check that could not be completed is returned as an error. The project metadata plays no
        // part.
        return std::holds_alternative<PublicationOutcome>(status.v);
      });
}

}  // namespace tz::pipeline
