/*
 * Turns stage functions that work on a StageRun into entries of the collection's stage table,
 * which are handed only a CollectionContext. For the SfM, training and publication entries a
 * SlotRun lives for one call: its constructor puts the context's input checkpoint into the state,
 * stage_run() builds the run with its services, and take_checkpoint() copies what the stage stored
 * back into the context. The state and the context thus hold two copies of one checkpoint, and the
 * order put, run, take keeps the later one. The GPS entry leaves its folder in the context, where
 * the training entry finds it when no validated reconstruction is at hand.
 */
#include "pipeline/roads/collection/stages/collection_stages.h"

#include <memory>

#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/collection/stages/sfm/features.h"
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "pipeline/roads/collection/stages/sfm/matching.h"
#include "pipeline/roads/collection/stages/trainer.h"
#include "pipeline/roads/collection/stages/training.h"
#include "pipeline/run/recoveries/continuation.h"
#include "pipeline/run/road_run.h"

namespace tz::pipeline::collection {

using project::PipelineStage;

namespace {

// The run of one stage slot, alive for that slot's call.
class SlotRun {
 public:
  // The callbacks hold references to the context and its runner, so both must outlive this object
  // and the runs built from it.
  SlotRun(CollectionContext& context, StageFn record_artifacts)
      : context_(context), record_artifacts_(std::move(record_artifacts)) {
    const PipelineRunner& runner = context.runner;
    // The runner's view (engines, process observers) under this pass's token, its events and
    // path checks those of the collection.
    road_ = road_run_of(context.runner);
    road_.cancel = context.cancel;
    road_.on_warning = [&context](PipelineStage stage, std::string_view line) {
      context.warn(stage, std::string(line));
    };
    road_.on_stage = [&context](PipelineStage stage, std::string_view message, double fraction) {
      context.stage(stage, std::string(message), static_cast<float>(fraction));
    };
    road_.on_log = [&context](PipelineStage stage, std::string_view line) {
      context.log(stage, std::string(line));
    };
    // The runner's check yields only a status, so an accepted path is handed back unchanged and a
    // refusal reaches the stage as the error.
    road_.authorize = [&runner](const stdfs::path& path) -> Result<stdfs::path> {
      TZ_CHECK(runner.authorize_external_path(path));
      return path;
    };
    // Overwrites what the state held, so a change made to context.inputs between two stages
    // reaches the next stage through the state.
    set_input_checkpoint(context.state, context.inputs);
  }

  // The artifact hook of the returned run points at this SlotRun, and other hooks at the context
  // and the runner, so the run must not be kept beyond the slot's call.
  StageRun stage_run() {
    CollectionContext& context = context_;
    const PipelineRunner& runner = context.runner;
    StageServices services = runner_stage_services(runner);
    // Shared by the four feature callbacks below. It is empty until begin_feature_progress fills
    // it and the other three dereference it directly, so the begin call has to come first; a
    // second begin replaces the scope.
    auto scope = std::make_shared<std::optional<FeatureProgressScope>>();
    services.begin_feature_progress = [scope](const FeatureScope& groups) {
      scope->emplace(groups);
    };
    services.feature_observer = [scope, &runner](const std::string& label) {
      return runner.feature_process_observer(PipelineStage::ExtractingFeatures, **scope, label);
    };
    services.complete_feature_group = [scope, &runner](const std::string& label) {
      runner.complete_feature_group(PipelineStage::ExtractingFeatures, **scope, label);
    };
    services.complete_feature_progress = [scope, &runner] {
      runner.complete_feature_progress(PipelineStage::ExtractingFeatures, **scope);
    };
    // A partial working database of a stopped run goes through the run's rebuild: invalidation,
    // pending caches, the cache archive and the private base checked again.
    services.begin_database_rebuild = [&context](project::PipelineStateFile& state,
                                                 const std::string& reason) {
      return begin_database_rebuild(context.runner, context.manager, context.paths, state, reason);
    };
    // The checkpoint is taken first because the recorder gets the context, whose copy would
    // otherwise lack the stage's latest change. The hook ignores its state argument and reads
    // context_.state, the state the stages here are given. Without a recorder the hook stays
    // unset.
    if (record_artifacts_)
      services.record_collection_artifacts = [this](project::PipelineStateFile&) {
        take_checkpoint();
        return record_artifacts_(context_);
      };
    return StageRun{road_, context.manager, context.paths, context.verification.acceleration,
                    std::move(services)};
  }

  // The checkpoint the stage left in the state becomes the context's working copy.
  void take_checkpoint() {
    // A checkpoint that is absent or cannot be read leaves the working copy as it was.
    if (auto stored = input_checkpoint_of(context_.state); stored && *stored)
      context_.inputs = std::move(**stored);
  }

 private:
  CollectionContext& context_;
  StageFn record_artifacts_;
  RoadRun road_;
};

template <class Body>
StageFn slot(const CollectionStages& stages, Body body) {
  return [record = stages.record_artifacts, body](CollectionContext& context) -> Status {
    SlotRun slot_run(context, record);
    Status done = body(slot_run.stage_run(), context);
    // Runs after a failed body too, before its status is returned, so what the stage stored before
    // the failure is not lost to the context.
    slot_run.take_checkpoint();
    return done;
  };
}

}  // namespace

// The services hold the runner by reference, so it must outlive them. stage_run() adds the hooks
// that also need a feature scope or the context.
StageServices runner_stage_services(const PipelineRunner& runner) {
  StageServices services;
  services.set_event_source = [&runner](const std::optional<std::string>& id) {
    runner.events().source(id);
  };
  services.process_observer = [&runner](PipelineStage stage, std::optional<uint64_t> total) {
    // Only Reconstructing is parsed as mapper output; every other stage gets the matching parser.
    return runner.process_observer(stage, PipelineEngine::Colmap, total,
                                   stage == PipelineStage::Reconstructing
                                       ? ObserverParser::MapperCount
                                       : ObserverParser::Matching);
  };
  return services;
}

stdfs::path model_after_gps(const CollectionContext& context) {
  return context.gps_model ? *context.gps_model
                           : collection_final_model(context.paths, context.state);
}

// The entries run after this call has returned, so they capture a copy of the recorder and not the
// table that holds them.
void install_training_stages(CollectionStages& stages) {
  const StageFn record = stages.record_artifacts;
  stages.train_and_publish = [record](CollectionContext& context) -> Result<PipelineResult> {
    SlotRun slot_run(context, record);
    StageRun run = slot_run.stage_run();
    // A training fallback makes this run an automatic retry of the trainer.
    run.services.on_algorithm_fallback = [&context] {
      context.runner.notify(RunnerUpdate{RunnerUpdate::AutomaticRetry{}});
    };
    ValidatedReconstruction reconstruction;
    // A reconstruction validated earlier is copied and not checked again; otherwise the model
    // chosen by model_after_gps() is validated now. Either way it must be set before the dataset
    // is prepared from it.
    if (context.validated) {
      reconstruction = *context.validated;
    } else {
      TZ_TRY(validated,
             validate_collection_reconstruction(run, context.metadata, context.state,
                                                context.inputs, model_after_gps(context)));
      reconstruction = std::move(validated);
    }
    // Prepared once, outside the train callback, so that each attempt trains on the same dataset.
    TZ_TRY(dataset,
           prepare_collection_dataset(context, run, reconstruction, context.rebuilt_inputs));
    // Refers to locals of this entry, so it is valid only during the call below. That call
    // supplies the folder and the state of an attempt, while dataset and reconstruction stay the
    // same.
    const TrainCollection train = [&](const stdfs::path& folder,
                                      project::PipelineStateFile& state) {
      return train_collection_attempt(context, dataset, reconstruction, folder, state);
    };
    auto done = run_collection_training_and_publication(run, context.metadata, context.state,
                                                        reconstruction, train);
    // `done` is opened only after this: TZ_TRY returns at once on an error, and the checkpoint
    // changes of a failed training would then not reach the context.
    slot_run.take_checkpoint();
    TZ_TRY(result, std::move(done));
    return result;
  };
  // Needs no SlotRun, since it only looks into the training folder and neither runs a stage nor
  // exchanges the checkpoint.
  stages.completed_candidate =
      [](CollectionContext& context) -> Result<std::optional<stdfs::path>> {
    return video_road::reusable_brush_candidate(
        collection_training_folder(context.paths, context.state));
  };
  // Starts from a candidate that already exists, so no dataset is prepared and no trainer run is
  // set up here.
  stages.publish_candidate = [record](CollectionContext& context,
                                      const stdfs::path& candidate) -> Result<PipelineResult> {
    SlotRun slot_run(context, record);
    const StageRun run = slot_run.stage_run();
    TZ_TRY(result, publish_collection_candidate(run, context.metadata, context.state,
                                                context.inputs, candidate));
    return result;
  };
}

void install_sfm_stages(CollectionStages& stages, ApplyGps apply_gps) {
  // Missing focal records are passed on as an empty list, so the stage need not tell the two cases
  // apart.
  stages.features = slot(stages, [](const StageRun& run, CollectionContext& context) {
    return run_collection_features(
        run, context.state,
        context.inputs.appliedFocalRecords.value_or(std::vector<json::Value>{}));
  });
  stages.matching = slot(stages, [](const StageRun& run, CollectionContext& context) {
    return run_collection_matching_stage(run, context.state, context.inputs, context.quality());
  });
  stages.mapping = slot(stages, [](const StageRun& run, CollectionContext& context) {
    return run_collection_mapping_stage(run, context.state, context.inputs);
  });
  stages.reconcile_after_bridge = slot(stages, [](const StageRun& run, CollectionContext& context) {
    return reconcile_collection_reconstruction(run, context.state, context.inputs,
                                               context.quality());
  });
  // A slot can return only a Status, so the folder travels through the context. On an error TZ_TRY
  // leaves before the assignment, and gps_model keeps its earlier value.
  stages.gps = slot(stages, [apply_gps](const StageRun& run, CollectionContext& context) -> Status {
    TZ_TRY(folder, run_collection_gps(run, context.metadata, context.state, context.inputs,
                                      context.authoritative_model(), apply_gps));
    context.gps_model = std::move(folder);
    return {};
  });
}

}  // namespace tz::pipeline::collection
