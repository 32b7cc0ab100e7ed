#pragma once
// The hand-off of a road's working set to the shared inputs executor. A road that built its
// sparse reconstruction in the project's own working folders (the video and image-sequence road,
// the re-shoot roads) does not train by itself: once the working set on disk is proven
// consistent, the project's state is rewritten as a "materials" input checkpoint with the one
// material "legacy-input" (and, for a re-shoot, the frozen source "__source"), a verified copy
// of the sparse model is installed as work/colmap/authoritative, the training dataset is built
// and the trainer preset resolved, project.json and state.json are written, and the executor
// runs from its post-reconstruction phase (training and publication).
//
// An interrupted earlier training of such a working set is continued by the saved training tail
// instead. A state that is not a road's working set is "not applicable" (none): nothing is
// changed, and every caller refuses with the text of `unrestorable`. Every failed proof ends with
// "Saved legacy reconstruction cannot be safely adopted by the shared executor" before any
// record is written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/publication/result.h"
#include "pipeline/roads/collection/stages_table.h"
#include "pipeline/roads/video/training.h"
#include "pipeline/run/runner.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline {

inline constexpr std::string_view kLegacyInputId = "legacy-input";
inline constexpr std::string_view kAuthoritativeModel = "authoritative";
inline constexpr std::string_view kBaseDatabase = "base-database.db";
inline constexpr std::string_view kSnapshotFolder = "reshoot-snapshot-v3";
inline constexpr std::string_view kSnapshotModelPath = "reshoot-snapshot-v3/colmap/sparse";

struct HandoffServices {
  // The executor's stage table (the dispatcher's default when left empty).
  std::optional<collection::CollectionStages> stages;
  // Re-shoot only: makes sure the frozen source snapshot in work/reshoot-snapshot-v3 exists and
  // is current, on the working copies of the records. Empty: a re-shoot is refused.
  std::function<Status(project::ProjectMetadata&, project::PipelineStateFile&)> ensure_snapshot;
  // Records the collection's artifact manifests into the state before it is written; empty:
  // the run's own recorder (`record_collection_artifacts`), so that a resumed run can prove the
  // prepared frames, the database and the reconstruction unchanged and reuse them.
  std::function<Status(project::PipelineStateFile&)> record_collection_artifacts;
};

// None: not applicable (nothing was changed).
Result<std::optional<PipelineResult>> hand_off_working_set(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
    const std::filesystem::path& model, const engines::ColmapAccelerationStatus& acceleration,
    project::PipelineStateFile state, const HandoffServices& services = {});

// The hand-off bound to `runner`, in the form the video road and the re-shoot roads call it.
video_road::TrainingHandoff training_handoff(PipelineRunner& runner, HandoffServices services = {});

}  // namespace tz::pipeline
