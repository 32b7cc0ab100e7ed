/*
 * Runs the joint bridge stage once over a collection, with the working checkpoint `ctx_.inputs`
 * and `ctx_.state` as the state its steps share. run() first finishes an adoption left pending;
 * otherwise it reads the authoritative model, plans bridge frames if no usable plan is stored, and
 * starts an attempt only when the status is Running and frames exist. The attempt works on a copy
 * of the checkpoint and on the bridge paths, so the working checkpoint gains only metrics until a
 * result is judged. An accepted model goes to adopt(), a rejected one to roll_back(), and any
 * other error is returned to the caller with the status still Running.
 */
#include "pipeline/roads/collection/bridge/bridge.h"
#include "presets/await_blocking.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "core/files/fs.h"
#include "media/video/bridge_backfill.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/roads/collection/bridge/adoption.h"
#include "pipeline/roads/collection/bridge/attempt.h"
#include "pipeline/roads/collection/bridge/planning.h"
#include "pipeline/roads/collection/stages/collection_stages.h"
#include "pipeline/run/feature_progress/feature_progress.h"
#include "pipeline/run/recoveries/continuation.h"
#include "pipeline/run/road_run.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::joint_bridge {

using collection::CollectionContext;
using media::BridgeBackfillStatus;
using project::PipelineStage;

namespace {

constexpr PipelineStage kStage = PipelineStage::ValidatingReconstruction;

// lstat does not follow links, so a dangling symlink counts as present. A false result has two
// meanings: with ENOENT `error` is left untouched, with any other errno it is set, so a caller
// must look at `error` before trusting the answer.
bool exists_nofollow(const stdfs::path& p, Status& error) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno != ENOENT) error = fs::fail_at(p, errno);
  return false;
}

bool any_bridge_frames(const InputCheckpoint& checkpoint) {
  return std::any_of(checkpoint.sources.begin(), checkpoint.sources.end(),
                     [](const SourceCheckpoint& s) { return !s.bridgeFrames.empty(); });
}

// Applies `change` to the bridge metrics of the checkpoint's telemetry, when it has them.
template <class F>
Status update_bridge_metrics(InputCheckpoint& checkpoint, F change) {
  if (!checkpoint.telemetry) return {};
  // The change works on a parsed copy and the JSON is replaced last, so telemetry that does not
  // parse is reported and stays as it was.
  TZ_TRY(telemetry, CollectionTelemetry::from_json(*checkpoint.telemetry));
  if (!telemetry.bridge) return {};
  change(*telemetry.bridge);
  checkpoint.telemetry = telemetry.to_json();
  return {};
}

// The figures of the planning: the GPU vendor, the bridge metrics of the initial model and, when
// mapping recorded its transparency decision, the initial reconstruction.
Status start_telemetry(InputCheckpoint& checkpoint, const project::PipelineStateFile& state,
                       const engines::ColmapAccelerationStatus& acceleration,
                       const InitialModel& initial) {
  // Saved telemetry is the starting point, so figures from earlier stages survive; the bridge
  // metrics are replaced as a whole.
  CollectionTelemetry telemetry;
  if (checkpoint.telemetry) {
    TZ_TRY(saved, CollectionTelemetry::from_json(*checkpoint.telemetry));
    telemetry = std::move(saved);
  }
  telemetry.gpuVendor = acceleration.detectedNvidiaDeviceCount == 0 ? PlannerGpuVendor::Unknown
                                                                    : PlannerGpuVendor::Nvidia;
  const uint64_t n = collection_image_count(checkpoint);
  PlannerBridgeMetrics bridge;
  bridge.status = PlannerBridgeStatus::NotEvaluated;
  bridge.triggerRatio = media::bridge_trigger_ratio();
  // The final figures start equal to the initial ones, so they already hold if nothing is adopted.
  // With 100 images of which 80 registered, both input counts are 100 and both registered counts
  // 80 until adopt() overwrites the final pair.
  bridge.initialInputImages = bridge.finalInputImages = n;
  bridge.initialRegisteredImages = bridge.finalRegisteredImages = initial.registered_images;
  bridge.initialPoints3d = bridge.finalPoints3d = initial.points3d;
  telemetry.bridge = bridge;
  if (state.actual_transparency)
    telemetry.initialReconstruction =
        PlannerInitialReconstructionMetrics{n, initial.registered_images, initial.points3d,
                                            acceleration.backend, *state.actual_transparency};
  checkpoint.telemetry = telemetry.to_json();
  return {};
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One call of the stage: the context, the artifact recorder and the initial model.
class CollectionBridge {
 public:
  CollectionBridge(CollectionContext& ctx, const collection::StageFn& record_artifacts)
      : ctx_(ctx),
        record_artifacts_(record_artifacts),
        services_(runner_bridge_services(ctx.runner)) {
    // The hook ignores the paths and state it is handed and records through the context. It
    // captures `this`, so the object must stay where it is while `services_` is in use.
    services_.record_collection_artifacts = [this](const project::ProjectPaths&,
                                                   project::PipelineStateFile&) -> Status {
      if (!record_artifacts_) return {};
      return record_artifacts_(ctx_);
    };
  }

  Status run() {
    // The reconciliation sees only the state, so the working checkpoint has to be copied into it
    // first.
    set_input_checkpoint(ctx_.state, ctx_.inputs);
    TZ_TRY(reconciled, reconcile_collection_bridge(ctx_.cancel, ctx_.manager, ctx_.paths,
                                                   ctx_.state, services_));
    if (reconciled) {
      // The state now holds the published checkpoint. Without taking it back, the next
      // write_state() would overwrite it with the older working copy.
      TZ_TRY(adopted, input_checkpoint_of(ctx_.state));
      if (adopted) ctx_.inputs = std::move(*adopted);
      return {};
    }

    TZ_TRY(model, sfm::read_model_with_observation_policy(ctx_.authoritative_model(),
                                                          sfm::ObservationPolicy::Strict));
    // The whole images are kept for the attempt, while `initial_` keeps just the counts and the
    // names that planning matches against prepared image names.
    initial_images_ = model.first.images;
    initial_.registered_images = model.first.images.size();
    initial_.points3d = model.first.points.size();
    for (const auto& image : model.first.images) initial_.names.insert(image.name);

    // The probe is checked before `published` is used, because an unreadable path also gives false
    // and could make a pending publication look absent.
    Status probe;
    const bool published = exists_nofollow(adoption_path(ctx_.paths), probe);
    TZ_CHECK(probe);
    // Clearing bridgeUsed is what sends a stale plan through plan() again. A plan that still has
    // its frames keeps the flag, so a resumed run attempts the same frames.
    if (planning_is_stale(ctx_.inputs, ctx_.state, published)) ctx_.inputs.bridgeUsed = false;
    if (!ctx_.inputs.bridgeUsed) TZ_CHECK(plan());

    // Statuses such as NotNeeded, NoBudget, Completed and FailedRolledBack end the stage here, so
    // a rolled-back bridge is not attempted again on resume.
    if (ctx_.state.bridge_backfill.status != BridgeBackfillStatus::Running ||
        !any_bridge_frames(ctx_.inputs))
      return {};
    return attempt();
  }

 private:
  Status plan() {
    // Planning fills a copy, so an error leaves the working checkpoint unplanned.
    InputCheckpoint planned = ctx_.inputs;
    // The telemetry must come before the planning: it replaces the bridge metrics, and
    // plan_joint_bridge then writes its selection figures into them. In the other order those
    // figures would be lost.
    TZ_CHECK(start_telemetry(planned, ctx_.state, acceleration(), initial_));
    TZ_CHECK(plan_joint_bridge(planned, ctx_.state, initial_, ctx_.paths.work, ctx_.cancel));
    ctx_.inputs = std::move(planned);
    return save(false);
  }

  Status attempt() {
    TZ_CHECK(authorize_bridged_materials());
    const CancellationToken& cancel = ctx_.cancel;
    const stdfs::path initial = ctx_.authoritative_model();
    // The identity of the initial model is taken before the attempt so that roll_back() can
    // compare against it. The job holds its own copy of the path and a child token, and does not
    // touch the context from the blocking thread.
    TZ_TRY(identity, presets::await_blocking(
                         kBridgeIdentityJob,
                         [initial, token = cancel.child()] {
                           return video_road::model_identity(initial, token);
                         },
                         presets::failure_message()));
    // The attempt is given the live state, so the transparency decision is remembered here and put
    // back on both the failed and the rejected path.
    const std::optional<bool> transparency = ctx_.state.actual_transparency;
    // Until the attempt itself runs, a failure is returned with nothing saved.
    TZ_CHECK(archive_unpublished());
    // The folders are prepared only after archive_unpublished(), which moves an earlier bridge
    // folder aside; otherwise files of two attempts could mix.
    const project::ProjectPaths bridge = bridge_paths(ctx_.paths);
    for (const auto& folder : {bridge_folder(ctx_.paths), bridge.colmap, bridge.frames,
                               bridge.colmap_frames, bridge.masks})
      TZ_CHECK(real_project_folders(ctx_.paths, folder));
    // The attempt's paths point at this copy of the database, while the collection's own one
    // remains the source.
    TZ_CHECK(copy_bridge_database(ctx_.paths, ctx_.paths.colmap / "database.db",
                                  bridge.colmap / "database.db", ctx_.cancel.child()));

    // `candidate` is what the attempt may change; `ctx_.inputs` stays the description of the
    // initial collection that a roll-back returns to.
    InputCheckpoint candidate = ctx_.inputs;
    BridgeAdditions additions;
    std::chrono::steady_clock::time_point start;
    Result<BridgeAttemptOutcome> outcome = run_attempt(bridge, candidate, additions, start);

    const uint64_t duration = elapsed_ms(start);
    // Recorded before the outcome is examined, so failed, rejected and adopted attempts all count.
    // Added frames keep the largest value seen, while time accumulates over attempts: 1200 ms
    // saved plus 800 ms now gives 2000.
    TZ_CHECK(update_bridge_metrics(ctx_.inputs, [&](PlannerBridgeMetrics& m) {
      m.addedFrames = std::max(m.addedFrames, additions.added_frames);
      const uint64_t before = m.durationMs.value_or(0);
      // An unsigned sum smaller than one of its terms has wrapped, in which case the total is held
      // at the maximum.
      m.durationMs = before + duration < before ? UINT64_MAX : before + duration;
    }));

    if (!outcome) {
      ctx_.state.actual_transparency = transparency;
      // A failure that is not a judgement of the re-mapping (an engine that failed, a cancelled
      // run) fails the run: the status stays "running", so the next run attempts again with the
      // same frames, and an adoption already on disk is finished by the reconciliation.
      if (Status saved = save(false); !saved)
        spdlog::warn("Could not save failed Bridge observation save_error={}",
                     saved.error().display());
      return fail(std::move(outcome).error());
    }
    // The outcome holds either a rejection or a sparse model, so past this branch std::get can
    // take the model.
    if (auto* rejected = std::get_if<video_road::BridgeRejected>(&*outcome)) {
      ctx_.state.actual_transparency = transparency;
      return roll_back(identity, rejected->reason);
    }
    return adopt(std::move(candidate), std::get<video_road::SparseModel>(*outcome),
                 std::move(additions.names));
  }

  // Every bridged material of a materials request must still be there and be the user's to read.
  Status authorize_bridged_materials() {
    if (ctx_.inputs.request.mode != GenerationInputs::Mode::Materials) return {};
    const RoadRun road = road_run();
    for (const SourceCheckpoint& source : ctx_.inputs.sources) {
      if (source.bridgeFrames.empty()) continue;
      // Sources are matched to request items by id, not by position. A bridged source without an
      // item is an error, since there would be no path to authorize.
      const auto& items = ctx_.inputs.request.items;
      auto item = std::find_if(items.begin(), items.end(),
                               [&](const MaterialInput& m) { return m.id == source.id; });
      if (item == items.end()) return fail_message("Missing bridge source");
      TZ_CHECK(road.authorize_external_path(material_path(*item)));
    }
    return {};
  }

  // The attempt on the bridge paths, timed from the moment its feature groups are open.
  Result<BridgeAttemptOutcome> run_attempt(const project::ProjectPaths& bridge,
                                           InputCheckpoint& candidate, BridgeAdditions& additions,
                                           std::chrono::steady_clock::time_point& start) {
    const RoadRun road = road_run();
    // One progress group per bridged source, sized by its bridge frames; the frozen source and
    // sources without bridge frames get none. A source "a" with 12 frames becomes "joint-bridge:a"
    // with 12.
    collection::FeatureScope groups;
    for (const SourceCheckpoint& source : candidate.sources)
      if (source.id != collection::kFrozenSourceId && !source.bridgeFrames.empty())
        groups.emplace_back("joint-bridge:" + source.id, source.bridgeFrames.size());
    const FeatureProgressScope scope(groups);
    start = std::chrono::steady_clock::now();
    // The stage run carries the bridge paths, so stages driven through it work there; the
    // collection's own paths travel separately in `in.paths`.
    const collection::StageRun run{road, ctx_.manager, bridge, acceleration(), services_for(scope)};
    // `in` points at the local `run` and at the context's paths, so it must not be kept after this
    // method returns.
    BridgeAttemptInputs in;
    in.run = &run;
    in.paths = &ctx_.paths;
    in.quality = ctx_.quality();
    in.initial_images = initial_images_;
    in.initial_model = ctx_.authoritative_model();
    in.extraction_observer = [this](uint64_t frames) {
      return ctx_.runner.process_observer(PipelineStage::ExtractingFrames, PipelineEngine::Ffmpeg,
                                          frames, ObserverParser::FfmpegFrames);
    };
    return joint_bridge_attempt(in, candidate, ctx_.state, additions);
  }

  // A bridge folder left by an earlier attempt is moved aside through the retry cache; one that
  // holds an adoption must be finished by the reconciliation instead.
  Status archive_unpublished() {
    Status probe;
    // Returning the probe covers both cases: it is a success when no folder exists and the error
    // when the path could not be examined.
    if (!exists_nofollow(bridge_folder(ctx_.paths), probe)) return probe;
    const bool published = exists_nofollow(adoption_path(ctx_.paths), probe);
    TZ_CHECK(probe);
    if (published) return fail_message("Pending Bridge publication must be reconciled first");
    auto& pending = ctx_.state.retry_cache_pending;
    // An interrupted run may already have queued the name, so it is added only once.
    if (std::find(pending.begin(), pending.end(), "joint-bridge") == pending.end())
      pending.push_back("joint-bridge");
    // prepare_continuation works from the state, so the state must first carry the current
    // checkpoint, including the planned frames.
    set_input_checkpoint(ctx_.state, ctx_.inputs);
    return prepare_continuation(ctx_.runner, ctx_.manager, ctx_.paths, ctx_.state);
  }

  // Back to the initial model, after proving it is still the one the attempt started from.
  Status roll_back(const std::string& identity, const Error& reason) {
    // Both the pass's token and the runner are asked. The check runs before the model is read and
    // again just before the status changes, so a cancelled roll-back leaves the status Running and
    // the attempt can be repeated.
    auto cancelled = [&]() -> Status {
      if (ctx_.cancel.cancelled() || ctx_.runner.cancelled()) return fail(Error::cancelled());
      return {};
    };
    TZ_CHECK(cancelled());
    const stdfs::path folder = ctx_.authoritative_model();
    const uint64_t count = collection_image_count(ctx_.inputs);
    // The model must still be accepted for the collection's image count and have the identity
    // taken before the attempt. Failing either, the run stops instead of continuing with a model
    // that nobody planned from.
    TZ_TRY(model, bridge_candidate(folder, count));
    if (!model) return fail_message(std::string(kInitialModelChanged));
    TZ_TRY(now, video_road::model_identity(folder, ctx_.cancel));
    if (now != identity) return fail_message(std::string(kInitialModelChanged));
    TZ_CHECK(cancelled());

    ctx_.state.bridge_backfill.status = BridgeBackfillStatus::FailedRolledBack;
    // The final image and point figures are not touched, because planning already set them to the
    // initial model's.
    TZ_CHECK(update_bridge_metrics(ctx_.inputs, [](PlannerBridgeMetrics& m) {
      m.adopted = false;
      m.status = PlannerBridgeStatus::FailedRolledBack;
    }));
    // The count goes back to the images of the working checkpoint, without the rejected bridge
    // frames.
    if (ctx_.state.frames) ctx_.state.frames->extracted_frames = count;
    // The state is written before the warning is sent, so the user is told of a roll-back only
    // once it is saved.
    TZ_CHECK(save(true));
    ctx_.warn(kStage, std::string(kNotAdopted) + reason.display());
    return {};
  }

  Status adopt(InputCheckpoint candidate, const video_road::SparseModel& model,
               std::vector<std::string> additions) {
    // The duration and added frames were recorded in the working checkpoint after the candidate
    // was copied from it, so its telemetry has to be carried over before the final figures are
    // set.
    candidate.telemetry = ctx_.inputs.telemetry;
    TZ_CHECK(update_bridge_metrics(candidate, [&](PlannerBridgeMetrics& m) {
      m.finalInputImages = model.report.input_images;
      m.finalRegisteredImages = model.report.registered_images;
      m.finalPoints3d = model.report.points3d;
      m.adopted = true;
      m.status = PlannerBridgeStatus::Completed;
    }));
    // There is no save() on this path; the adoption is handed the state, the working checkpoint
    // and the candidate together.
    TZ_CHECK(adopt_bridge_candidate(ctx_.cancel, ctx_.manager, ctx_.paths, ctx_.state, ctx_.inputs,
                                    std::move(candidate), model.folder, std::move(additions),
                                    services_));
    return {};
  }

  // The planner metrics restored from the working checkpoint, then state.json written with it.
  // The stage's artifacts are captured first only where the working set may have changed (the
  // roll-back); the planning and a failed attempt leave it as it was.
  Status save(bool capture) {
    services_.restore_collection_metrics(ctx_.inputs, ctx_.state.preset,
                                         ctx_.state.generation_policy);
    set_input_checkpoint(ctx_.state, ctx_.inputs);
    // The recorder gets the mutable context, so it runs before write_state(), which copies the
    // checkpoint into the state again and so includes whatever the recorder changed.
    if (capture && record_artifacts_) TZ_CHECK(record_artifacts_(ctx_));
    return ctx_.write_state();
  }

  const engines::ColmapAccelerationStatus& acceleration() const {
    return ctx_.verification.acceleration;
  }

  // The runner's token is replaced by a child of the pass's token, so cancelling the pass also
  // stops work started through this run.
  RoadRun road_run() const {
    RoadRun run = road_run_of(ctx_.runner);
    run.cancel = ctx_.cancel.child();
    return run;
  }

  collection::StageServices services_for(const FeatureProgressScope& scope) const {
    PipelineRunner& runner = ctx_.runner;
    collection::StageServices services = collection::runner_stage_services(runner);
    // The callbacks hold the scope by value, so they do not depend on the lifetime of the caller's
    // scope object.
    services.feature_observer = [&runner, scope](const std::string& label) {
      return runner.feature_process_observer(PipelineStage::ExtractingFeatures, scope, label);
    };
    services.complete_feature_group = [&runner, scope](const std::string& label) {
      runner.complete_feature_group(PipelineStage::ExtractingFeatures, scope, label);
    };
    // This writes exactly the state it is given. Going through ctx_.write_state() would first copy
    // the working checkpoint over the one in that state.
    services.write_state = [this](const project::PipelineStateFile& state) {
      return ctx_.manager.write_state(ctx_.paths.state_json, state);
    };
    return services;
  }

  CollectionContext& ctx_;
  const collection::StageFn& record_artifacts_;
  CollectionBridgeServices services_;
  InitialModel initial_;
  std::vector<sfm::ModelImage> initial_images_;
};

}  // namespace

Status collection_bridge(CollectionContext& context, const collection::StageFn& record_artifacts) {
  // A new object for each call means that no model figures carry over from an earlier pass.
  return CollectionBridge(context, record_artifacts).run();
}

collection::StageFn collection_bridge_stage(collection::StageFn record_artifacts) {
  // The slot owns a copy of the recorder, because CollectionBridge keeps only a reference, which
  // has to stay valid during the call.
  return [record_artifacts](CollectionContext& context) {
    return collection_bridge(context, record_artifacts);
  };
}

}  // namespace tz::pipeline::joint_bridge
