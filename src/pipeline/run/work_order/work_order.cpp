/*
 * Takes a configured work order from its saved checkpoint to a published result or a recorded
 * failure. A Dispatcher serves one call: prepare() reconciles, recovers and normalizes the saved
 * work and may end the run by publishing a finished candidate; otherwise road() starts the
 * generation function that fits the project. The steps come from the WorkOrderRoads table and
 * change the dispatcher's own state_ in turn, so their order matters. Failures in prepare() are
 * settled by settle_failure_before_road, those in road() by write_terminal_records.
 */
#include "pipeline/run/work_order/work_order.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "pipeline/publication/transaction.h"
#include "pipeline/run/metrics/run_metrics.h"
#include "presets/await_blocking.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;
using project::ProjectMetadata;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIncompleteHistory =
    "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。";

// An unsigned sum that wraps is smaller than its operands: (UINT64_MAX - 1) + 3 wraps to 1, so
// UINT64_MAX is returned instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

// Whole seconds and the remaining nanoseconds are converted apart and the fraction of a
// millisecond is cut off: 2.3456 s gives 2 * 1000 + 345 = 2345.
uint64_t ms_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return static_cast<uint64_t>(s.count()) * 1000 + static_cast<uint64_t>(ns.count()) / 1000000;
}

// The legacy candidate's manifest: version 2, exactly one file, a plain relative path.
bool legacy_manifest_consistent(const PipelineStateFile& state) {
  const auto& set = state.artifact_manifests;
  auto it = set.entries.find("brushCandidate");
  if (it == set.entries.end()) return false;
  if (set.version != project::ArtifactManifestSet::kCapturedVersion) return false;
  if (it->second.files.size() != 1) return false;
  return is_plain_relative(stdfs::path(it->second.files.front().relative_path));
}

// Good for a single run(), because road() moves state_ away. The runner, manager, paths and
// metadata are held by reference and must outlive it.
class Dispatcher {
 public:
  Dispatcher(PipelineRunner& runner, const project::ProjectManager& manager,
             const project::ProjectPaths& paths, PipelineStateFile state, ProjectMetadata& metadata,
             std::optional<EngineVerification> verification)
      : runner_(runner),
        roads_(runner.work_order_roads()),
        manager_(manager),
        paths_(paths),
        state_(std::move(state)),
        metadata_(metadata),
        verification_(std::move(verification)) {}

  Result<PipelineResult> run() {
    auto early = prepare();
    if (!early) {
      settle_early_failure(early.error());
      return std::unexpected(std::move(early).error());
    }
    // The outer value is success and the inner one a published result; an empty inner value means
    // that preparation is done and the road must run.
    if (*early) return std::move(**early);
    return road();
  }

 private:
  std::optional<std::string> adoption_warning() const {
    if (!state_.inputs || !roads_.source_adoption_warning) return std::nullopt;
    return roads_.source_adoption_warning(*state_.inputs);
  }

  // A missing publish function is an error here, whereas a missing optional step in state_step()
  // counts as success: a finished candidate must not be passed over in silence.
  Result<PipelineResult> publish(const stdfs::path& candidate, const project::ProjectOutput& output,
                                 const std::string& label, std::optional<std::string> warning) {
    if (!roads_.publish_work_order) return fail_message("Generation road is not available");
    return roads_.publish_work_order(runner_, manager_, paths_, metadata_, state_, candidate,
                                     output, label, std::move(warning));
  }

  Status state_step(const StateStepFn& fn) {
    return fn ? fn(runner_, manager_, paths_, state_) : Status{};
  }

  // Writes state_ as a named preparation step; cache names the cache concerned, or is empty when
  // the write is not tied to one.
  Status write_barrier(std::optional<std::string> cache) {
    return runner_.retry_preparation_step(
        paths_, PreparationOperation::WriteRetryReuseBarrier, "project_state", cache,
        [&] { return manager_.write_state_for_preparation(paths_.state_json, state_); });
  }

  // Steps 1 to 24: recoveries and bookkeeping. A value ends the run with a published result.
  Result<std::optional<PipelineResult>> prepare() {
    using Found = std::optional<PipelineResult>;
    restore_source_metrics(runner_, state_);
    if (state_.brush_complete) record_brush_metrics(runner_, state_);
    // An invalid policy ends the run before the project is bound or any publish transaction is
    // reconciled.
    if (state_.generation_policy) TZ_CHECK(state_.generation_policy->validate());
    runner_.bind_project_context(paths_, metadata_);

    // A publish that can be settled here ends the run at once. start_ is not set yet, so a failure
    // in this step leaves the saved duration alone.
    if (roads_.reconcile_publish_transaction) {
      TZ_TRY(done,
             roads_.reconcile_publish_transaction(runner_, manager_, paths_, metadata_, state_));
      if (done) return Found(std::move(*done));
    }

    // The time of earlier runs is carried forward: 60000 ms saved plus 5000 ms in a road that
    // fails is stored as 65000.
    base_duration_ = metadata_.duration_ms.value_or(0);
    start_ = Clock::now();
    metadata_.started_at = project::now_utc();

    // A finished trainer output that was never published.
    const auto& training = state_.brush_training;
    // A cache waiting for retry or a pending database rebuild rules this shortcut out. training
    // refers into state_, so it keeps showing current values when a later step assigns a new state
    // to state_.
    if (state_.brush_complete && training.legacy_dataset_identity &&
        state_.retry_cache_pending.empty() && !state_.database_recovery_pending) {
      // Checked before looking for the recovery function, so an inconsistent manifest fails the
      // run even where that function is not set.
      if (!legacy_manifest_consistent(state_)) {
        return fail_message("Generation artifact is missing, changed, or inconsistent");
      }
      if (roads_.recover_saved_legacy_candidate) {
        TZ_TRY(candidate, blocking_candidate(roads_.recover_saved_legacy_candidate));
        // Without a candidate the run is not failed; it goes on with the steps below.
        if (candidate) {
          // Publishing needs the saved output description; a candidate without one stops the run
          // rather than being published with made-up values.
          if (!state_.validated_output) return fail_message(std::string(kIncompleteHistory));
          TZ_TRY(result, publish(*candidate, *state_.validated_output, "continued-legacy-training",
                                 std::nullopt));
          return Found(std::move(result));
        }
      }
    }
    // Placed after the legacy candidate, which is therefore published without this comparison;
    // everything below depends on the preset and the project's quality being equal.
    if (state_.preset != metadata_.quality) {
      return fail_message("项目档位与检查点不一致，无法安全继续");
    }
    if (roads_.recover_collection_candidate) {
      TZ_TRY(candidate, blocking_candidate(roads_.recover_collection_candidate));
      if (candidate) {
        if (!state_.validated_output) return fail_message(std::string(kIncompleteHistory));
        TZ_TRY(result, publish(*candidate, *state_.validated_output, "continued-training",
                               adoption_warning()));
        return Found(std::move(result));
      }
    }

    // An interrupted bridge backfill of a video work order.
    if (!state_.inputs && roads_.legacy_bridge_recover_pending) {
      CancellationToken token = runner_.child_token();
      TZ_TRY(rolled_back, roads_.legacy_bridge_recover_pending(paths_, state_, token));
      if (rolled_back) {
        // The state is on disk before the rollback is acknowledged. If this write fails, the
        // acknowledgement is not reached and the rollback is not marked as dealt with.
        TZ_CHECK(write_barrier("colmap"));
        if (roads_.legacy_bridge_acknowledge_rollback) {
          TZ_CHECK(roads_.legacy_bridge_acknowledge_rollback(paths_));
        }
      }
    }

    // Called again after normalize(), which may have replaced the state this call worked on.
    TZ_CHECK(state_step(roads_.prepare_continuation));

    if (roads_.try_migrate_pending_reshoot_v2) {
      TZ_TRY(migrated,
             roads_.try_migrate_pending_reshoot_v2(runner_, manager_, paths_, metadata_, state_));
      if (migrated) {
        spdlog::info(
            "Migrated an untouched reshoot V2 task to the shared generation executor "
            "project_id={}",
            paths_.identifier);
      }
    }

    if (state_.inputs) TZ_CHECK(state_step(roads_.reconcile_collection_bridge));
    // Runs for every kind of work order, between two steps that only collections take: their
    // bridge is reconciled first and their focal preflight follows the database recovery.
    TZ_CHECK(recover_work_order_database(runner_, manager_, paths_, state_));
    if (state_.inputs) TZ_CHECK(state_step(roads_.apply_collection_focal_preflight));

    TZ_TRY(changed, normalize());
    // Unchanged checkpoints are not written again.
    if (changed) TZ_CHECK(write_barrier(std::nullopt));

    TZ_CHECK(state_step(roads_.prepare_continuation));
    // Called without testing database_recovery_pending, since the recovery above may have begun a
    // rebuild after its own finishing step had passed.
    TZ_CHECK(state_step(roads_.finish_database_rebuild));

    // The trainer output of this work order.
    if (state_.brush_complete && roads_.work_order_candidate) {
      if (auto candidate = roads_.work_order_candidate(paths_, state_)) {
        project::ProjectOutput output;
        // The saved output is preferred. Unlike the shortcuts above, a missing one is worked out
        // from the candidate here instead of ending the run.
        if (state_.validated_output) {
          output = *state_.validated_output;
        } else {
          if (!roads_.recovered_candidate_output) {
            return fail_message("Generation road is not available");
          }
          TZ_TRY(made, roads_.recovered_candidate_output(paths_, state_, *candidate));
          output = std::move(made);
        }
        TZ_TRY(result, publish(*candidate, output, "continued-training", adoption_warning()));
        return Found(std::move(result));
      }
    }

    // A saved training recipe is bound to its dataset.
    if (state_.inputs && training.resolved && !training.dataset_identity &&
        !state_.brush_complete) {
      // The identity is read from the dataset folder only if a trainingDataset manifest was saved.
      // It is written at once, so a later run finds it set and skips this block.
      if (!state_.artifact_manifests.entries.count("trainingDataset")) {
        return fail_message("Saved training recipe has no verifiable training dataset");
      }
      if (!roads_.read_training_dataset_identity) {
        return fail_message("Generation road is not available");
      }
      TZ_TRY(identity, roads_.read_training_dataset_identity(paths_.brush / "dataset"));
      state_.brush_training.dataset_identity = std::move(identity);
      TZ_CHECK(manager_.write_state(paths_.state_json, state_));
    }

    // Run bookkeeping.
    if (!verification_) {
      // Engines are verified only when the caller brought no verification, and only then is the
      // acceleration reported from here.
      TZ_TRY(v, runner_.verify_pipeline_engines());
      runner_.events().acceleration(v.acceleration);
      verification_ = std::move(v);
    }
    // A copy taken before the plan is saved into state_, so that the state file is written only
    // when the plan differs.
    auto hardware_before = state_.resolved_hardware;
    runner_.save_hardware_plan(state_);
    if (state_.resolved_hardware != hardware_before) {
      TZ_CHECK(manager_.write_state(paths_.state_json, state_));
    }
    // Gives the observer the state as it stands now; later checkpoints reach it through the
    // observing manager made below.
    runner_.notify(RunnerUpdate{RunnerUpdate::CheckpointWritten{state_}});
    runner_.set_policy(state_.generation_policy);
    runner_.set_camera_grouping_policy_version(state_.camera_grouping_policy_version);
    runner_.set_ordinary_image_preparation_version(state_.ordinary_image_preparation_version);
    // The callback keeps this pointer instead of the dispatcher, so it depends only on the runner
    // staying alive.
    PipelineRunner* runner = &runner_;
    // Built from a copy, so the caller's manager gets no observer.
    observing_.emplace(project::ProjectManager(manager_).with_checkpoint_observer(
        std::make_shared<std::function<void(const PipelineStateFile&)>>(
            [runner](const PipelineStateFile& written) {
              runner->notify(RunnerUpdate{RunnerUpdate::CheckpointWritten{written}});
            })));
    runner_.set_elapsed_offset_ms(base_duration_);
    // Set in memory before the write: if writing fails, settle_failure_before_road still sees
    // Running and settles the project. The completion time and message of an earlier run are
    // cleared with it.
    metadata_.status = project::ProjectStatus::Running;
    metadata_.completed_at.reset();
    metadata_.failure_message.reset();
    TZ_CHECK(project::ProjectManager::write_metadata(paths_.project_json, metadata_));
    running_written_ = true;
    return Found{};
  }

  // Gives the job copies of the paths and state; an empty optional means that there is nothing to
  // recover.
  Result<std::optional<stdfs::path>> blocking_candidate(const CandidateFn& fn) {
    CancellationToken token = runner_.child_token();
    return presets::await_blocking(
        [fn, paths = paths_, state = state_, token] { return fn(paths, state, token); });
  }

  // Step 17: whether the saved checkpoints changed.
  Result<bool> normalize() {
    ApplicationActivity activity = runner_.observed_activity("正在检查可复用结果");
    bool changed = false;
    // The first matching kind decides: inputs, then a reshoot with a recipe, then any other
    // project. If the function for that kind is not set, the state counts as unchanged and no
    // other kind is tried.
    if (state_.inputs) {
      if (roads_.normalize_collection_cancellable) {
        CancellationToken token = runner_.child_token();
        if (token.cancelled()) return fail(Error::cancelled());
        TZ_TRY(normalized, presets::await_blocking([fn = roads_.normalize_collection_cancellable,
                                                    paths = paths_, state = state_, token,
                                                    run_id = runner_.execution_run_id()] {
                 return fn(paths, state, token, run_id);
               }));
        // Checked before state_ is replaced, so a cancelled normalization leaves it as it was.
        if (token.cancelled()) return fail(Error::cancelled());
        state_ = std::move(normalized.state);
        changed = normalized.changed;
      }
    } else if (state_.reshoot && state_.reshoot->recipe) {
      if (roads_.normalize_reshoot_v2) {
        CancellationToken token = runner_.child_token();
        TZ_TRY(normalized,
               presets::await_blocking([fn = roads_.normalize_reshoot_v2, paths = paths_,
                                        state = state_, token]() -> Result<NormalizedState> {
                 // The token is tested inside the job, both before and after the work, so a
                 // cancelled result does not reach the assignment below.
                 if (token.cancelled()) return fail(Error::cancelled());
                 TZ_TRY(n, fn(paths, state, token));
                 if (token.cancelled()) return fail(Error::cancelled());
                 return n;
               }));
        state_ = std::move(normalized.state);
        changed = normalized.changed;
      }
    } else if (roads_.normalize_checkpoints) {
      // This function edits state_ in place and returns no changed flag, so the compact text
      // before and after is compared.
      std::string before = state_.compact();
      TZ_CHECK(roads_.normalize_checkpoints(paths_, state_));
      changed = state_.compact() != before;
    }
    activity.finish();
    return changed;
  }

  Result<PipelineResult> road() {
    // Inputs take precedence over a reshoot; a project with neither uses run_project.
    const RoadFn* road = &roads_.run_project;
    if (state_.inputs) {
      road = &roads_.run_inputs_with_reconstruction;
    } else if (metadata_.reshoot) {
      road = &roads_.run_incremental_reshoot_project;
    }
    // Needs prepare() to have returned an empty value, since that is what fills observing_ and
    // verification_. state_ is moved out here and must not be read afterwards.
    Result<PipelineResult> result =
        *road ? (*road)(runner_, *observing_, paths_, metadata_, std::move(state_), *verification_)
              : fail_message("Generation road is not available");
    if (result) return result;
    write_terminal_records(result.error());
    return result;
  }

  // Step 27: a failed road's metadata and state.
  void write_terminal_records(const Error& error) {
    const bool cancelled = error.is_cancelled();
    metadata_.status =
        cancelled ? project::ProjectStatus::Cancelled : project::ProjectStatus::Failed;
    metadata_.completed_at = project::now_utc();
    metadata_.duration_ms = saturating_add(base_duration_, start_ ? ms_since(*start_) : 0);
    metadata_.failure_message = error.display();
    auto& diagnostics = runner_.terminal_diagnostics();
    // A failed save goes to the diagnostics and the road's error stays the result of the run. The
    // state is still attempted after a metadata failure.
    if (auto w = project::ProjectManager::write_metadata(paths_.project_json, metadata_); !w) {
      diagnostics.record(TerminalSaveStep::WriteTerminalMetadata, w.error());
    }
    // Read back from disk because state_ was moved into the road; only the stage is changed, so
    // the checkpoints saved there are kept.
    auto state = project::ProjectManager::read_state(paths_.state_json);
    if (!state) {
      diagnostics.record(TerminalSaveStep::ReadTerminalState, state.error());
      return;
    }
    state->stage = cancelled ? PipelineStage::Cancelled : PipelineStage::Failed;
    const project::ProjectManager& writer = observing_ ? *observing_ : manager_;
    if (auto w = writer.write_state_for_preparation(paths_.state_json, *state); !w) {
      diagnostics.record(TerminalSaveStep::WriteTerminalState, w.error());
    }
  }

  // Also a failure before the run was bound to the project: a project that an earlier run left
  // "running" must not stay so.
  void settle_early_failure(const Error& error) {
    // Stays empty when the failure came before the clock was started.
    std::optional<uint64_t> duration;
    if (start_) duration = saturating_add(base_duration_, ms_since(*start_));
    settle_failure_before_road(runner_, paths_, metadata_, error, duration);
  }

  PipelineRunner& runner_;
  const WorkOrderRoads& roads_;
  const project::ProjectManager& manager_;
  const project::ProjectPaths& paths_;
  PipelineStateFile state_;
  ProjectMetadata& metadata_;
  std::optional<EngineVerification> verification_;
  // Empty until the bookkeeping at the end of prepare(); write_terminal_records falls back to
  // manager_ without it.
  std::optional<project::ProjectManager> observing_;
  uint64_t base_duration_ = 0;
  std::optional<Clock::time_point> start_;
  bool running_written_ = false;
};

}  // namespace

void settle_failure_before_road(PipelineRunner& runner, const project::ProjectPaths& paths,
                                ProjectMetadata& metadata, const Error& error,
                                std::optional<uint64_t> duration_ms) {
  // Either copy saying Running is enough. If the file cannot be read, the metadata in memory
  // decides alone.
  auto on_disk = project::ProjectManager::read_metadata(paths.project_json);
  bool running = metadata.status == project::ProjectStatus::Running ||
                 (on_disk && on_disk->status == project::ProjectStatus::Running);
  // A project that was not running keeps its record: a completed one whose preparation fails stays
  // completed, with its message and duration untouched.
  if (!running) return;
  metadata.status =
      error.is_cancelled() ? project::ProjectStatus::Cancelled : project::ProjectStatus::Failed;
  metadata.completed_at = project::now_utc();
  // Without a duration, the value saved by earlier runs remains.
  if (duration_ms) metadata.duration_ms = duration_ms;
  metadata.failure_message = error.display();
  if (auto w = project::ProjectManager::write_metadata(paths.project_json, metadata); !w) {
    runner.terminal_diagnostics().record(TerminalSaveStep::WriteTerminalMetadata, w.error());
  }
}

// Takes the state by value and leaves the caller's copy alone, but changes metadata in place, so
// the caller sees the final status and failure message.
Result<PipelineResult> execute_configured_work_order(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, PipelineStateFile state, ProjectMetadata& metadata,
    std::optional<EngineVerification> verification) {
  return Dispatcher(runner, manager, paths, std::move(state), metadata, std::move(verification))
      .run();
}

}  // namespace tz::pipeline
