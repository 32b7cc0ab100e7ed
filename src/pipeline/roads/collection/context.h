#pragma once
// What every stage of a multi-source run (a collection) is given: the run's facilities (runner,
// manager, engine verification), the project (paths, metadata, state), the run's working copy of
// the input checkpoint, the values the driver derived for this run, and the cancellation token
// of the current dispatcher pass.
//
// The working copy of the input checkpoint is the truth while the run goes on; write_state()
// copies it into the state before every write of state.json, so a stage changes `inputs` and
// `state` and then calls write_state() once it has finished. A stage never keeps a reference to
// the context beyond its own call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/reshoot/snapshot/frozen_source.h"
#include "pipeline/run/runner.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::collection {

namespace stdfs = std::filesystem;

// The fixed id of the frozen source project inside a re-shoot collection.
inline constexpr std::string_view kFrozenSourceId = kReshootSourceId;
// The id of the one source of an imported COLMAP model.
inline constexpr std::string_view kImportedSourceId = "imported";

// "正在准备训练图片": the stage message of source preparation and its image activity.
inline constexpr std::string_view kPreparingImages = "正在准备训练图片";

// An already validated sparse model that the video road hands over: the run goes straight from
// the finished reconstruction to the dataset stage.
struct ValidatedReconstruction {
  stdfs::path model;
  sfm::ReconstructionReport report;
  std::optional<std::string> adoption_warning;
};

struct CollectionContext {
  PipelineRunner& runner;
  const project::ProjectManager& manager;
  const project::ProjectPaths& paths;
  project::ProjectMetadata& metadata;
  project::PipelineStateFile& state;
  // The working copy of state.json's "inputs".
  InputCheckpoint& inputs;
  const EngineVerification& verification;
  // Given by the video road's hand-off, absent otherwise.
  const std::optional<ValidatedReconstruction>& validated;
  // The frozen source of a re-shoot project, once the snapshot has been ensured.
  std::optional<FrozenReshootSourceContext> frozen_source;
  // Every prepared image name of every source, in source order (gathered by each pass).
  std::vector<std::string> image_names;
  // A child of the run's token, taken at the start of the current dispatcher pass.
  CancellationToken cancel;
  // This run prepared the sources or ran the mapping: a new training dataset replaces the
  // identity the saved trainer recipe was bound to.
  bool rebuilt_inputs = false;
  // The model folder this run's GPS stage returned (the aligned model or the authoritative one);
  // absent until that stage has run in this run.
  std::optional<stdfs::path> gps_model;

  // A pass's context over the records it works on: nothing gathered yet, and a child of the
  // run's token.
  static CollectionContext begin(PipelineRunner& runner, const project::ProjectManager& manager,
                                 const project::ProjectPaths& paths,
                                 project::ProjectMetadata& metadata,
                                 project::PipelineStateFile& state, InputCheckpoint& inputs,
                                 const EngineVerification& verification,
                                 const std::optional<ValidatedReconstruction>& validated) {
    return CollectionContext{runner,
                             manager,
                             paths,
                             metadata,
                             state,
                             inputs,
                             verification,
                             validated,
                             std::nullopt,
                             {},
                             runner.child_token(),
                             false,
                             std::nullopt};
  }

  presets::Quality quality() const { return metadata.quality; }
  // work/colmap/authoritative: the one sparse model the later stages read.
  stdfs::path authoritative_model() const { return paths.colmap / "authoritative"; }
  // work/colmap/base-model: the model that mapping writes (and the frozen source seeds).
  stdfs::path base_model() const { return paths.colmap / "base-model"; }
  bool reshoot_project() const { return metadata.reshoot.has_value(); }
  // The trainer memory of the run's hardware plan, when the plan names one.
  std::optional<uint64_t> trainer_memory_mb() const;
  // The memory a resolution plan of this run is resolved with: the trainer memory, except that
  // quality high plans as if the memory were unlimited, so the frames a source is extracted at
  // and the size the trainer is given come from the same tier.
  std::optional<uint64_t> planning_memory_mb() const;

  Status check_cancelled() const {
    if (cancel.cancelled() || runner.cancelled()) return fail(Error::cancelled());
    return {};
  }
  // Copies the working checkpoint into the state and writes state.json.
  Status write_state();
  // The same through the manager's training write (dataset, initialisation and training).
  Status write_state_for_training();
  Status write_metadata() const;

  void stage(project::PipelineStage stage, std::string message,
             std::optional<float> fraction = std::nullopt) const;
  void log(project::PipelineStage stage, std::string line) const;
  void warn(project::PipelineStage stage, std::string line) const;
};

}  // namespace tz::pipeline::collection
