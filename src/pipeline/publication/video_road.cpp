#include "pipeline/publication/video_road.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/time.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/publication/publish.h"
#include "pipeline/publication/transaction.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/training/working_set.h"
#include "presets/await_blocking.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint64_t whole_ms_between(const std::optional<project::DateTime>& from, project::DateTime to) {
  if (!from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - *from).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::optional<std::string> configuration_identity(const project::PipelineStateFile& state) {
  if (!state.generation_policy) return std::nullopt;
  return fmt::format("generation-policy-v{}", state.generation_policy->version);
}

// Whether a candidate of this state is published only with a proof that the new captures are
// connected to the source model: a re-shoot, or a plan that requires a new source.
Result<bool> needs_connection_proof(const project::PipelineStateFile& state) {
  TZ_TRY(inputs, input_checkpoint_of(state));
  return state.reshoot.has_value() ||
         (inputs && inputs->executionPlan && inputs->executionPlan->success.requireAnyNewSource);
}

// A re-shoot's candidate is published only when its new and old images are proven to be in one
// model: the stored proof of this candidate, or a fresh one from the authoritative model. The
// proof is then bound to the candidate, so a resumed publication of it needs no new proof. A
// re-shoot project whose state needs no proof is refused rather than published unproven.
Status reshoot_gate(const project::ProjectPaths& paths, project::PipelineStateFile& state,
                    const std::string& candidate_sha256, const CancellationToken& cancel) {
  TZ_CHECK(
      reshoot_runner::ensure_reshoot_candidate_connection(paths, state, candidate_sha256, cancel));
  if (state.reshoot && state.reshoot->connection_proof)
    state.reshoot->connection_proof->candidate_sha256 = candidate_sha256;
  return {};
}

// The candidate's SHA-256 as a blocking job; a lost job answers with its own failure's text.
Result<std::string> candidate_digest(const stdfs::path& candidate) {
  return presets::await_blocking(
      "", [&candidate] { return hash_file(candidate); }, presets::failure_message());
}

// The gate of a publication: the candidate is fingerprinted only when its connection must be
// proven.
Status publication_gate(const project::ProjectPaths& paths,
                        const project::ProjectMetadata& metadata, project::PipelineStateFile& state,
                        const stdfs::path& candidate, const CancellationToken& cancel) {
  TZ_TRY(needs_proof, needs_connection_proof(state));
  if (!needs_proof) {
    if (metadata.reshoot) return fail_message(std::string(kUnrestorable));
    return {};
  }
  TZ_TRY(fingerprint, candidate_digest(candidate));
  return reshoot_gate(paths, state, fingerprint, cancel);
}

// The same gate for a publication interrupted before its commit, judged by the record's
// candidate identity; a record whose candidate and output are both gone has nothing to prove.
Status pending_reshoot_gate(const RoadRun& run, const project::ProjectManager& manager,
                            const project::ProjectPaths& paths,
                            const project::ProjectMetadata& metadata,
                            project::PipelineStateFile& state, const PublicationTransaction& t) {
  TZ_TRY(needs_proof, needs_connection_proof(state));
  if (!needs_proof && !metadata.reshoot) return {};
  TZ_TRY(candidate, confined_transaction_path(paths.root, t.candidate_relative_path));
  TZ_TRY(destination, confined_transaction_path(paths.root, t.destination_relative_path));
  TZ_TRY(candidate_present, path_exists(candidate));
  if (!candidate_present) {
    TZ_TRY(destination_present, path_exists(destination));
    if (!destination_present) return {};
  }
  if (!needs_proof) return fail_message(std::string(kUnrestorable));
  TZ_CHECK(reshoot_gate(paths, state, t.candidate_sha256, run.cancel.child()));
  return manager.write_state(paths.state_json, state);
}

// The project views of a committed publication, written state first, then project.json, then
// the record's reconciled mark; the closing events follow.
Result<PipelineResult> complete_project_views(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    const PublicationOutcome& outcome, std::optional<uint64_t> add_duration_ms,
    const std::function<void()>& finish_heartbeat) {
  state.brush_complete = true;
  state.stage = PipelineStage::Completed;
  state.validated_output = outcome.output;
  const auto completed = outcome.transaction.committed_at.value_or(project::now_utc());
  metadata.completed_at = completed;
  metadata.status = project::ProjectStatus::Completed;
  if (add_duration_ms)
    metadata.duration_ms = metadata.duration_ms
                               ? saturating_add(*metadata.duration_ms, *add_duration_ms)
                               : *add_duration_ms;
  metadata.failure_message.reset();
  metadata.output = outcome.output;
  TZ_CHECK(manager.write_state(paths.state_json, state));
  TZ_CHECK(project::ProjectManager::write_metadata(paths.project_json, metadata));
  TZ_CHECK(mark_project_views_reconciled(paths.root, transaction_path(paths.root),
                                         outcome.transaction.transaction_id));
  if (run.metrics.final_result) run.metrics.final_result(outcome.output);
  if (finish_heartbeat) finish_heartbeat();
  run.stage(PipelineStage::Exporting, fmt::format("已发布 {} 个 Splat", outcome.output.splat_count),
            1.0);
  run.stage(PipelineStage::Completed, "全部处理完成", 1.0);
  return pipeline_result_from_publication(paths.root, metadata, state, outcome);
}

}  // namespace

project::ProjectOutput validated_output(const stdfs::path& candidate, const splat::PlyInfo& ply,
                                        const sfm::ReconstructionReport& report) {
  project::ProjectOutput out;
  out.final_ply = candidate;
  out.file_size = ply.file_size;
  out.splat_count = ply.splat_count;
  out.input_images = report.input_images;
  out.registered_images = report.registered_images;
  out.registered_ratio = report.registered_ratio;
  out.points3d = report.points3d;
  return out;
}

stdfs::path publication_destination(const project::ProjectPaths& paths) {
  return paths.root / "final.ply";
}

Result<PipelineResult> publish_work_order(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, project::PipelineStateFile& state,
    const stdfs::path& candidate, const project::ProjectOutput& validated,
    const std::string& attempt_id, const std::optional<std::string>& warning) {
  run.source(std::nullopt);
  std::function<void()> heartbeat =
      run.activity(PipelineStage::Exporting, "正在校验并发布 final.ply", true);
  if (!heartbeat) run.stage(PipelineStage::Exporting, "正在校验并发布 final.ply", 0.0);
  TZ_TRY(ply, splat::inspect_gaussian_ply(candidate));
  if (ply.file_size != validated.file_size || ply.splat_count != validated.splat_count)
    return fail_message("Validated candidate output has changed");
  const auto cancel = run.cancel.child();
  TZ_CHECK(publication_gate(paths, metadata, state, candidate, cancel));

  state.validated_output = validated;
  TZ_CHECK(manager.write_state(paths.state_json, state));

  const auto file = transaction_path(paths.root);
  const auto destination = publication_destination(paths);
  TZ_TRY(candidate_rel, project_relative_path(paths.root, candidate));
  TZ_TRY(destination_rel, project_relative_path(paths.root, destination));
  TZ_CHECK(ensure_transaction_path(paths.root, file));
  if (candidate.lexically_normal() == destination.lexically_normal())
    return fail_message("Publication candidate and destination must be different files");
  // The summary and digest the record holds are those read now, after the state was written.
  TZ_TRY(summary, inspect_ply(candidate));
  TZ_TRY(digest, candidate_digest(candidate));
  TZ_TRY(final_ply, resolve_project_path(paths.root, destination_rel));

  PublicationTransaction t;
  t.transaction_id = crypto::uuid_v4();
  t.identity.run_id = run.run_id;
  t.identity.attempt_id = attempt_id;
  t.identity.configuration_identity = configuration_identity(state);
  if (state.reshoot) t.identity.source_identity = state.reshoot->snapshot_v3_identity;
  t.phase = PublicationPhase::Prepared;
  t.candidate_relative_path = candidate_rel;
  t.destination_relative_path = destination_rel;
  t.candidate_sha256 = digest;
  t.output = validated;
  t.output.final_ply = final_ply;
  t.output.file_size = summary.file_size;
  t.output.splat_count = summary.splat_count;
  t.started_at = project::now_utc();
  TZ_CHECK(write_transaction(file, t));
  TZ_CHECK(install_and_commit(paths.root, file, t, cancel));
  TZ_TRY(published, outcome(paths.root, t));

  const auto completed = published.transaction.committed_at.value_or(project::now_utc());
  TZ_TRY(result,
         complete_project_views(run, manager, paths, metadata, state, published,
                                whole_ms_between(metadata.started_at, completed), heartbeat));
  if (warning) result.warning = warning;
  return result;
}

Result<std::optional<PipelineResult>> reconcile_publish_transaction(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::ProjectMetadata& metadata, project::PipelineStateFile& state) {
  using None = std::optional<PipelineResult>;
  const auto started = std::chrono::steady_clock::now();
  const auto file = transaction_path(paths.root);
  std::function<void()> activity;
  {
    std::error_code ec;
    const bool exists = stdfs::exists(file, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    if (exists) {
      run.source(std::nullopt);
      activity = run.activity(PipelineStage::Exporting, "正在恢复结果发布", false);
    }
  }
  TZ_TRY(loaded, load_transaction(paths.root, file));
  if (!loaded) {
    if (activity) activity();
    return None();
  }
  PublicationTransaction t = std::move(*loaded);
  const PublicationPhase first_phase = t.phase;
  const bool before_commit =
      first_phase == PublicationPhase::Prepared || first_phase == PublicationPhase::OutputInstalled;
  if (before_commit) TZ_CHECK(pending_reshoot_gate(run, manager, paths, metadata, state, t));
  const auto cancel = run.cancel.child();

  // Nothing to publish is left: training is redone, and the record is kept aside for the
  // history. The state is written first so that a crash repeats this same decision.
  auto rebuild = [&]() -> Result<std::optional<PipelineResult>> {
    state.brush_complete = false;
    state.validated_output.reset();
    state.stage = PipelineStage::TrainingSplats;
    TZ_CHECK(manager.write_state(paths.state_json, state));
    const auto aside =
        file.parent_path() /
        fmt::format("publish-transaction.rebuild-required-{}.json", t.transaction_id);
    std::error_code ec;
    stdfs::rename(file, aside, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    // A record that came back after a crash would meet the retrained candidate on the next
    // resume and refuse it as changed.
    TZ_CHECK(fs::fsync_dir(file.parent_path()));
    return None();
  };

  if (first_phase >= PublicationPhase::Committed) {
    // A published model that is gone (removed by hand, its disk lost) is trained and published
    // again; one that is there but differs is never replaced.
    if (auto installed = verify_installed_output(paths.root, t); !installed) {
      const IoError* io = installed.error().io_error();
      if (!(io && io->not_found())) return fail(std::move(installed).error());
      TZ_TRY(destination, confined_transaction_path(paths.root, t.destination_relative_path));
      TZ_TRY(destination_present, path_exists(destination));
      if (destination_present) return fail(std::move(installed).error());
      return rebuild();
    }
  } else if (first_phase == PublicationPhase::OutputInstalled) {
    TZ_CHECK(commit_installed_output(paths.root, file, t));
  } else {
    TZ_TRY(candidate, confined_transaction_path(paths.root, t.candidate_relative_path));
    TZ_TRY(destination, confined_transaction_path(paths.root, t.destination_relative_path));
    TZ_TRY(candidate_present, path_exists(candidate));
    TZ_TRY(destination_present, path_exists(destination));
    if (candidate_present) {
      TZ_CHECK(install_and_commit(paths.root, file, t, cancel));
    } else if (destination_present) {
      // The rename was made by the process that crashed: it is made durable here before the
      // record says the output is installed.
      TZ_CHECK(fs::fsync_dir(destination.parent_path()));
      TZ_TRY(installed, verify_output_against_candidate(destination, t.candidate_sha256,
                                                        t.output.file_size, t.output.splat_count));
      t.output_sha256 = installed;
      t.phase = PublicationPhase::OutputInstalled;
      TZ_CHECK(write_transaction(file, t));
      TZ_CHECK(commit_installed_output(paths.root, file, t));
    } else {
      return rebuild();
    }
  }
  TZ_TRY(done, outcome(paths.root, t));
  std::optional<uint64_t> added;
  if (before_commit)
    added = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
  TZ_TRY(result,
         complete_project_views(run, manager, paths, metadata, state, done, added, activity));
  return None(std::move(result));
}

Status recover_interrupted_publish(const project::ProjectPaths& paths,
                                   const project::PipelineStateFile& state) {
  if (!state.brush_complete || state.stage == PipelineStage::Completed) return {};
  if (brush_candidate(paths.brush)) return {};
  const auto published = publication_destination(paths);
  std::error_code ec;
  if (!stdfs::is_regular_file(published, ec)) return {};
  // A final.ply that does not inspect is simply not restored; only a failed job is an error.
  auto inspected = run_blocking("PLY 恢复校验任务失败：{}",
                                [published]() -> Result<std::optional<splat::PlyInfo>> {
                                  auto info = splat::inspect_gaussian_ply(published);
                                  if (!info) return std::nullopt;
                                  return *info;
                                });
  if (!inspected) return fail(std::move(inspected).error());
  if (!*inspected) return {};
  stdfs::create_directories(paths.brush, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  const auto restored = paths.brush / "final.ply.tmp";
  TZ_CHECK(fs::copy_file_exclusive(published, restored));
  TZ_CHECK(splat::inspect_gaussian_ply(restored));
  return {};
}

}  // namespace tz::pipeline::video_road
