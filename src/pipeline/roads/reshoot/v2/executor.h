#pragma once
// The version-2 road of an incremental re-shoot. A new project made for a re-shoot of a finished
// source receives the source's prepared images, COLMAP database and sparse model from the
// source project's checked assets, prepares the new capture under batch names, extracts and matches
// its features, registers it into the source reconstruction with the source cameras held fixed,
// checks that the result kept the source's coordinate frame, records the connection proof and
// hands the model to training. Every step is checkpointed in the re-shoot state and its recipe
// (`save_recipe`), so a resumed run repeats only what is incomplete.
//
// The engine work (frame preparation, feature extraction, matching, the mapper, georeferencing,
// training and publication) belongs to other parts of the pipeline and is reached through
// `ExecutorSteps`. The source project itself is never opened for writing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/publication/result.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/reshoot/reshoot.h"
#include "project/store/manager.h"
#include "project/store/paths.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_runner {

// The first incomplete step of the re-shoot flags, as the project's stage.
project::PipelineStage reshoot_stage(const project::ReshootState& reshoot);

// Stores a copy of `reshoot` with `recipe` as the state's re-shoot section, sets the stage from
// its flags and writes state.json. On a failed write the in-memory state already holds the new
// section.
Status save_recipe(const project::ProjectManager& manager, const project::ProjectPaths& paths,
                   project::PipelineStateFile& state, const project::ReshootState& reshoot,
                   const project::ReshootRecipe& recipe);

// One new or source image as the camera decision sees it: displayed size and EXIF orientation.
struct ImageFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t orientation = 1;
};

// The source camera that the new images may share: only when the user said the camera is the
// same, the base model has exactly this one camera, it is no panorama camera, has a size and a
// positive finite focal length with finite parameters, and every image has its size and
// orientation 1.
std::optional<uint32_t> reusable_camera(std::optional<project::CameraRelation> relation,
                                        const sfm::ColmapCamera& first, size_t camera_count,
                                        const std::vector<ImageFacts>& images);

// Where the executor copies the source from: the source project's assets, checked as the run
// began. The copies are proven against the source's frozen snapshot when the registration is
// handed to training, where the snapshot is bound.
struct FrozenCopySource {
  std::vector<std::string> names;  // prepared image names, relative to the image folders
  std::vector<project::PanoramaFrameRecord> panorama_records;
  std::filesystem::path frames;
  std::filesystem::path colmap_frames;
  std::filesystem::path masks;
  std::filesystem::path database;
  std::filesystem::path model;
};

// What the preparation of the new capture left in the staging folders besides the images.
struct PreparedCapture {
  std::optional<project::FrameState> frames;  // the frame plan of a video
  // Panorama records under the staging names ("frame_" + index).
  std::vector<project::PanoramaFrameRecord> panorama_records;
};

// One open progress display of a long step: counts done of total, then finished.
struct StepActivity {
  std::function<void(uint64_t done, uint64_t total)> update;
  std::function<void()> finish;
};

struct ExecutorRun {
  const project::ProjectManager* manager = nullptr;
  project::ProjectPaths paths;
  CancellationToken cancel;
  bool input_is_folder = false;
  // From the run's hardware plan and settings, for the resolution plan of a planner run.
  std::optional<uint64_t> gpu_memory_mb;
  bool automatic_optimization = true;
  std::function<void(project::PipelineStage, std::string_view)> on_stage;
  std::function<void(project::PipelineStage, std::string_view)> on_log;
  // Told as the run begins whether it is a panorama run and whether its capture is a photo
  // folder, so that the events carry the substages of that kind of work.
  std::function<void(bool panorama, bool photo_folder)> on_input_kind;
  // Empty: the steps show no counts.
  std::function<StepActivity(project::PipelineStage, std::string_view label, uint64_t total)>
      open_activity;
};

struct ExecutorSteps {
  // The current identity of the source (its assets) and of the new capture at `input`.
  std::function<Result<std::string>()> source_identity;
  std::function<Result<std::string>(const std::filesystem::path& input)> input_identity;
  // Prepares the capture into `staging`/frames, /colmap and /masks under staging names ("frame_"
  // + index); a panorama video also leaves its frame-time index in `staging`.
  std::function<Result<PreparedCapture>(const std::filesystem::path& staging, bool panorama,
                                        project::PipelineStateFile& state)>
      prepare_capture;
  // An ordinary (not panorama) photo folder: `take_photos` takes the capture's photos into the
  // run and gives their count, then `prepare_photos` prepares them all in one blocking job into
  // `staging`/frames, /colmap and /masks under their staging names, telling `progress` the
  // photos done so far. Empty: such a folder goes through `prepare_capture` too.
  std::function<Result<uint64_t>()> take_photos;
  std::function<Status(const std::filesystem::path& staging,
                       const project::PipelineStateFile& state,
                       const std::function<void(uint64_t done)>& progress)>
      prepare_photos;
  // The panorama frame records of the source, kept as the recipe's "panoramaFrames" of a
  // panorama run. Empty: the snapshot's stored list.
  std::function<Result<std::vector<project::PanoramaFrameRecord>>()> source_panorama_records;
  // Makes sure every named image of colmap_frames has its mask where one is needed, telling
  // `progress` the images checked so far.
  std::function<Status(const std::vector<std::string>& names,
                       const std::function<void(uint64_t done)>& progress)>
      ensure_masks;
  // Whether the prepared frames really carry transparency (`masks_written` the hint that any
  // may), kept in the state. Asked only for a run with a generation policy; empty: masks are
  // used whenever the project has any.
  std::function<Result<bool>(project::PipelineStateFile& state, bool masks_written)>
      actual_transparency;
  // Extracts one group (its image list file) into the working database, with the reused
  // camera when there is one and with the project's masks when `masks`.
  std::function<Status(const std::filesystem::path& image_list, std::optional<uint32_t> camera,
                       size_t group, bool masks)>
      extract_group;
  // The extraction's progress: told every group's size before the first, and when the last
  // is done. Empty: no group progress.
  std::function<void(const std::vector<std::vector<std::string>>& groups)> begin_feature_groups;
  std::function<void()> complete_feature_groups;
  // Matches the new images against the source images; `full` adds the exhaustive pairs.
  std::function<Status(bool full)> match;
  // Registers the new images into colmap/base-model with the listed cameras fixed, writing
  // numbered models below `output`.
  std::function<Status(const std::filesystem::path& output)> map;
  // The georeferenced model of the accepted one (or the same folder); the GPS decision is
  // recorded in the run's state.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& model,
                                              project::PipelineStateFile& state)>
      georeference;
  // A trained candidate of an earlier attempt, published without training when valid.
  std::function<Result<std::optional<PipelineResult>>(project::PipelineStateFile& state,
                                                      const std::filesystem::path& model)>
      publish_trained;
  std::function<Result<PipelineResult>(project::PipelineStateFile state,
                                       const std::filesystem::path& model)>
      train_and_publish;
  // The run's planner telemetry of the frame record once the new capture is prepared (with the
  // number of new frames). Empty: nothing is recorded.
  std::function<void(const project::PipelineStateFile& state, uint64_t new_frames)> record_frames;
  // Validates the accepted (georeferenced) model against the prepared images, failing the run
  // when it does not pass, and records it as the run's first reconstruction in the planner
  // telemetry. Empty: neither.
  std::function<Status(const std::filesystem::path& model)> validate_reconstruction;
};

Result<PipelineResult> execute_reshoot_v2(const ExecutorRun& run, project::PipelineStateFile state,
                                          const project::ProjectMetadata& metadata,
                                          const FrozenCopySource& source,
                                          const ExecutorSteps& steps);

}  // namespace tz::pipeline::reshoot_runner
