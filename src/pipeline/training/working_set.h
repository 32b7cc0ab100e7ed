#pragma once
// Whether what a finished video-road run left on disk can be handed on unchanged: the working
// COLMAP database, the prepared frames, their reconstruction copies, their masks and the sparse
// model describe one set of images, sizes and 2-D observations; and whether a saved training
// dataset still derives from the current sparse model (same images, poses and points), with a
// content identity of it. Blocking; nothing here writes a file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "media/panorama/cache.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/store/paths.h"
#include "sfm/inputs/reshoot_snapshot.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

// "Saved legacy reconstruction cannot be safely adopted by the shared executor".
Error invalid_working_set();
// The refusal of a saved training that cannot be continued safely (zh-CN, shown to the user).
Error unrestorable();

struct WorkingSetFrame {
  uint32_t camera_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WorkingSetFrame&) const = default;
};
using WorkingSetTable = std::map<std::string, WorkingSetFrame>;

Result<WorkingSetTable> validate_working_set(const project::ProjectPaths& paths,
                                             const sfm::Model& model,
                                             const std::vector<std::string>& names,
                                             const CancellationToken& token);

// The frozen frames of a re-shoot source (their COLMAP copies and masks where the snapshot holds
// one) still hold exactly the bytes the snapshot recorded; `names` must be the snapshot's frames.
Status verify_frozen_source_pixels(const project::ProjectPaths& paths,
                                   const std::vector<std::string>& names,
                                   const sfm::ReshootSnapshotV3& snapshot,
                                   const CancellationToken& token);

// The checkpoint of one source of a handed-off working set: its names with the cameras and sizes
// the frame table gives them, the projection those cameras make, and of the panorama records
// those of its names (in their order, each copied whole).
SourceCheckpoint source_checkpoint(std::string id, std::string identity,
                                   const std::vector<std::string>& names,
                                   const WorkingSetTable& frames,
                                   const std::vector<sfm::ColmapCamera>& cameras,
                                   const std::vector<media::PanoramaFrameRecord>& panorama_records);

// The same rotation (a quaternion and its negation alike) and translation within 1e-7 relative.
bool same_pose(const sfm::ModelImage& a, const sfm::ModelImage& b);

// SHA-256 of a file (lower-case hex), the token checked between reads.
Result<std::string> hash_file(const std::filesystem::path& path, const CancellationToken& token);

// The identity of a saved training dataset ("sparse/0" and "images") derived from the model in
// `source_model`; unrestorable when any image, pose, face or point no longer matches.
Result<std::string> saved_dataset_identity(const std::filesystem::path& dataset,
                                           const std::filesystem::path& source_model,
                                           const CancellationToken& token);

// Removes its file when it goes out of scope, ignoring failures.
class InitializationCheck {
 public:
  explicit InitializationCheck(std::filesystem::path path) : path_(std::move(path)) {}
  InitializationCheck(const InitializationCheck&) = delete;
  InitializationCheck& operator=(const InitializationCheck&) = delete;
  ~InitializationCheck();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tz::pipeline
