#pragma once
// ProjectManager: the handle through which runs read and rewrite one project's project.json and
// state.json, check a projects root and create projects (bound to a reserved creation intent,
// or unbound). Every write goes through the atomic JSON write; the checkpoint observer is told
// of every successful state write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/records/creation_intent.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"

namespace tz::project {

// The blocking job of an image project's creation: the take of the folder's images and their scan.
inline constexpr std::string_view kCreationScanJob = "project-creation-scan";
// The blocking job of a bound creation that moves its staged state into the project folder.
inline constexpr std::string_view kCreationMoveJob = "project-creation-move";

struct ProjectImportProgress {
  uint64_t done = 0;
  uint64_t total = 0;
};

using CheckpointObserver = std::shared_ptr<std::function<void(const PipelineStateFile&)>>;
using ProgressCallback = std::function<void(const ProjectImportProgress&)>;

class ProjectManager {
 public:
  explicit ProjectManager(std::filesystem::path root, bool register_new_projects = false)
      : root_(std::move(root)), register_(register_new_projects) {}

  ProjectManager with_creation_intent(ProjectCreationIntent intent) &&;
  ProjectManager with_input_boundary(std::filesystem::path boundary) &&;
  // The source identity the input had when it was inspected: a creation whose opened input is
  // another is refused as changed before anything of it is taken.
  ProjectManager with_expected_identity(std::string identity) &&;
  ProjectManager with_checkpoint_observer(CheckpointObserver observer) &&;

  const std::filesystem::path& root() const { return root_; }
  const std::optional<ProjectCreationIntent>& creation_intent() const { return intent_; }
  // Whether projects this manager creates are entered in the catalogue.
  bool registers_new_projects() const { return register_; }

  // Resolves the root once (project/settings/projects_root.h), creates it if needed (0700, as
  // every folder of a project) and proves it is a writable folder of this user's with a probe
  // file. Returns the resolved root, below which every write of a run goes.
  static Result<std::filesystem::path> prepare_root(const std::filesystem::path& root);
  static Status validate_root(const std::filesystem::path& root);

  static Result<PipelineStateFile> read_state(const std::filesystem::path& state_json);
  static Result<ProjectMetadata> read_metadata(const std::filesystem::path& project_json);
  Status write_state(const std::filesystem::path& state_json, const PipelineStateFile& state) const;
  // The same write, with the failing stage named in I/O errors.
  Status write_state_for_preparation(const std::filesystem::path& state_json,
                                     const PipelineStateFile& state) const;
  Status write_state_for_training(const std::filesystem::path& state_json,
                                  const PipelineStateFile& state) const;
  static Status write_metadata(const std::filesystem::path& project_json, const ProjectMetadata& m);

  // Binds the chosen folder to the manager's creation intent: none for an unbound creation,
  // else the fresh state or the state of the folder being adopted.
  Result<std::optional<PipelineStateFile>> begin_creation(const ProjectPaths& paths,
                                                          Quality quality,
                                                          ProjectInputType input_type) const;

  // Creates a project from a video file or an image folder. The input is opened once without
  // following a link (a folder's photos through the open folder), checked against the expected
  // identity when there is one, and taken into the project's "source"; the headers are read
  // from those copies, and the user's files are never read again.
  Result<std::pair<ProjectPaths, ProjectMetadata>> create_with_progress(
      const std::filesystem::path& input, Quality quality, const CancellationToken* cancel,
      const ProgressCallback& progress) const;

 private:
  Status write_state_with(const std::filesystem::path& state_json, const PipelineStateFile& state,
                          bool diagnostics) const;

  std::filesystem::path root_;
  bool register_ = false;
  std::optional<ProjectCreationIntent> intent_;
  std::optional<std::filesystem::path> boundary_;
  std::optional<std::string> expected_;
  CheckpointObserver observer_;
};

}  // namespace tz::project
