/*
 * Clears a training dataset of initial point clouds that the trainer must not pick up. A plan is
 * computed first and can refuse the whole job before anything is changed; then an archive batch
 * folder is made, and the planned files are checked and moved one at a time. A final scan confirms
 * the result. Checks that read file contents run as awaited blocking jobs, and the token is tested
 * between steps, so a cancelled call can leave some files already moved.
 */
#include "pipeline/training/brush_initialization/owned_dataset.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "core/records/crypto.h"
#include "presets/await_blocking.h"
#include "splat/ply/ply_validate.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// A blocking check of this module, awaited; a job that throws is the worker refusal.
template <class F>
auto inspect(F&& job) -> std::invoke_result_t<std::decay_t<F>> {
  return presets::await_blocking("", std::forward<F>(job), [](const std::string&) {
    return fail(initialization_refusal("initialization inspection worker failed"));
  });
}

Status stopped(const CancellationToken& token) {
  if (token.cancelled()) return fail(Error::cancelled());
  return {};
}

// Compares whole components, so /p/work2 is not under /p/work, and equal paths count as inside.
bool starts_with_path(const stdfs::path& p, const stdfs::path& prefix) {
  auto a = p.begin(), b = prefix.begin();
  for (; b != prefix.end(); ++a, ++b) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// Creates one folder level (an existing one is fine), then checks it is a real directory.
Status ensure_folder(const stdfs::path& folder) {
  // EEXIST also comes back for a file or a link of that name, which the directory check then
  // refuses.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return fail(initialization_io_context(Error::io_errno(errno), "create_initialization_archive"));
  return checked_directory(folder);
}

Status revalidate(const stdfs::path& project, const stdfs::path& dataset,
                  const DatasetInitialization& planned, const CancellationToken& token) {
  TZ_CHECK(check_dataset_boundary(project, dataset));
  struct stat st {};
  if (::lstat(planned.path.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode))
    return fail(initialization_refusal("initialization entry changed before archive"));
  auto ply = splat::validate_training_ply_classified(planned.path, token);
  if (!ply) return fail(ply.error().into_error());
  // All three values are recomputed from the file, so content replaced since planning is caught
  // even when name and splat count are unchanged.
  const GaussianIdentity now{ply->sha256, ply->info.splat_count, ply->sh_degree};
  if (now != planned.identity)
    return fail(initialization_refusal("initialization content changed before archive"));
  return {};
}

// One move into the batch: both ends inspected without following links, the token checked, then
// a rename that never replaces an existing target. The first failure is final.
Status archive_file(const stdfs::path& source, const stdfs::path& target,
                    const CancellationToken& token) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0)
    return fail(initialization_io_context(Error::io_errno(errno), "archive_owned_file"));
  if (::lstat(target.c_str(), &st) == 0)
    return fail(initialization_refusal("initialization archive target already exists"));
  if (errno != ENOENT)
    return fail(initialization_io_context(Error::io_errno(errno), "archive_owned_file"));
  TZ_CHECK(stopped(token));
  // The flag makes the kernel refuse an existing target in the same step as the move, closing the
  // gap left after the lstat above. A move to another file system fails instead of copying.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return fail(initialization_io_context(Error::io_errno(errno), "archive_owned_file"));
  return {};
}

}  // namespace

Status prepare_owned_dataset(const stdfs::path& project, const stdfs::path& dataset,
                             const std::vector<GaussianIdentity>& trusted,
                             const std::optional<InitializationContract>& contract,
                             const CancellationToken& token) {
  auto plan = inspect([project, dataset, trusted, contract, token] {
    return preparation_plan(project, dataset, contract, trusted, token);
  });
  if (!plan)
    return fail(initialization_io_context(std::move(plan).error(), "validate_owned_files"));
  // An empty plan means the scan found nothing or just the contract's init.ply, so no archive
  // folder is created and no final scan is needed.
  if (plan->empty()) return stopped(token);

  TZ_CHECK(stopped(token));
  const stdfs::path work = project / "work";
  const stdfs::path archive = work / "initialization-archive";
  // With the dataset at project/work, the archive would lie inside it and moved files would turn
  // up in the next scan.
  if (starts_with_path(archive, dataset))
    return fail(initialization_refusal("archive must be outside the training dataset"));
  TZ_CHECK(ensure_folder(work));
  TZ_CHECK(ensure_folder(archive));
  const stdfs::path batch = archive / crypto::uuid_v4();
  // Here EEXIST is an error too, so a batch never mixes with files of an earlier one.
  if (::mkdir(batch.c_str(), 0777) != 0)
    return fail(initialization_io_context(Error::io_errno(errno), "create_initialization_archive"));

  for (const auto& planned : *plan) {
    TZ_CHECK(stopped(token));
    auto checked = inspect([project, dataset, planned, token] {
      return revalidate(project, dataset, planned, token);
    });
    if (!checked)
      return fail(initialization_io_context(std::move(checked).error(), "revalidate_owned_file"));
    TZ_CHECK(check_dataset_boundary(project, batch));
    if (!planned.path.has_filename())
      return fail(initialization_refusal("invalid initialization filename"));
    // Planned files all sit directly in the dataset folder, so their names are distinct and do not
    // collide in the batch.
    const stdfs::path target = batch / planned.path.filename();
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0)
      return fail(initialization_refusal("initialization archive target already exists"));
    if (errno != ENOENT)
      return fail(initialization_io_context(Error::io_errno(errno), "inspect_archive_target"));
    TZ_CHECK(archive_file(planned.path, target, token));
  }
  return inspect([project, dataset, contract, token] {
    return verify_before_start(project, dataset, contract, token);
  });
}

}  // namespace tz::pipeline
