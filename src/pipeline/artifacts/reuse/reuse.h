#pragma once
// Whether results already on disk may be used again: the stage-cache rule (usable, not usable,
// or a real error), the trainer output waiting in the trainer folder, the best sparse model of a
// model pool, how a model folder is recorded in the project's checkpoints, the identity of a
// model folder, and whether the older re-shoot road may run for a run's image preparation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/artifacts/checks/validation.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"
#include "sfm/model/validator.h"

namespace tz::pipeline::video_road {

namespace stdfs = std::filesystem;

// The stage-cache rule over the outcome of one cache check: a value is usable, an error that only
// says the cached output is unusable gives none, any other error is returned.
template <class T>
Result<std::optional<T>> reusable_cache_validation(Result<T> checked) {
  return usable_validation(std::move(checked), CancellationToken());
}

// "final.ply.tmp" of the folder if it is a file (links followed), else "final.ply.tmp.ply", else
// none.
std::optional<stdfs::path> brush_candidate(const stdfs::path& folder);
// The same, and the file must pass the Gaussian PLY inspection.
std::optional<stdfs::path> reusable_brush_candidate(const stdfs::path& folder);

// Every file has a same-named regular file of the same size in the snapshot folder.
bool model_snapshot_matches(const std::vector<stdfs::path>& files, const stdfs::path& snapshot);

// The path with the project folder removed when it lies under it, "/"-joined: the form in which
// the bridge-backfill checkpoint (and the rollback on resume) names models. The checkpoint's own
// record names its models relative to the project folder, so this is the form used, not one
// relative to work/colmap; stored checkpoints and the rollback snapshot rely on it.
std::string relative_model_path(const project::ProjectPaths& paths, const stdfs::path& path);
// A recorded model folder back to its place: relative to the project folder, "/"-joined, normal
// components only; anything else is refused with the unsupported-path error.
Result<stdfs::path> recorded_model_folder(const project::ProjectPaths& paths,
                                          std::string_view recorded);

struct SparseModel {
  stdfs::path folder;
  sfm::ReconstructionReport report;
  bool operator==(const SparseModel&) const = default;
};

// The reconstruction inputs of an image folder: its entries named *.jpg, *.jpeg or *.png (any
// case) that are regular files themselves, links not followed.
Result<uint64_t> count_input_images(const stdfs::path& image_folder);

// The mapper output's model as the mapper chose it (its initialisation-selection record when
// there is one; else the folder itself, then its subfolders in path order, most registered
// images, a tie keeping the earlier) for the images of `image_folder`. None: "COLMAP
// 未生成完整的稀疏模型".
Result<SparseModel> best_sparse_model_blocking(const stdfs::path& sparse,
                                               const stdfs::path& image_folder);
// The same as one job on the pool; a job that does not finish: "稀疏模型校验任务失败：...".
Result<SparseModel> best_sparse_model(const stdfs::path& sparse, const stdfs::path& image_folder);
// With a known input count, one job on the pool; none: "COLMAP did not produce a usable sparse
// model"; a job that does not finish: "Sparse model validation task failed: ...".
Result<SparseModel> best_sparse_model_with_input_count(const stdfs::path& sparse,
                                                       uint64_t input_images);
inline constexpr std::string_view kBestSparseModelJob = "best sparse model";
inline constexpr std::string_view kBestSparseModelWithInputCountJob =
    "best sparse model with input count";

// One ordinary path component without "/", ":" or "\\", not "." or "..": a candidate id read
// from a project's records may name a folder.
bool safe_candidate_id(std::string_view id);

// The sparse model of a finished project that may seed a re-shoot: the valid models of
// work/colmap/sparse and of each safely named folder of work/colmap/candidates, narrowed to the
// candidate that state.json or logs/planner.json prefers ("bestReconstructionId") and to those
// with the recorded output's counts when any match; then most registered images, most 3-D
// points, smallest path. The image folder holds the models' inputs. Writes nothing. One job on
// the pool; a job that does not finish: "读取可复用重建模型失败：...".
Result<SparseModel> reusable_reconstruction(const stdfs::path& project,
                                            const stdfs::path& image_folder,
                                            const std::optional<project::ProjectOutput>& recorded);
Result<SparseModel> reusable_reconstruction_blocking(
    const stdfs::path& project, const stdfs::path& image_folder,
    const std::optional<project::ProjectOutput>& recorded);
inline constexpr std::string_view kReusableReconstructionJob = "reusable reconstruction";

// The older re-shoot road prepares its frames as earlier builds did: a run that carries an
// ordinary image preparation version (of any value) is refused with the unrestorable text.
Status validate_legacy_v1_preparation_policy(
    std::optional<uint32_t> ordinary_image_preparation_version);

// Lower-case hex SHA-256 over the content digests (hex) of the model files in their order: the
// three binary files when all are there, else the folder's reusable model file set.
Result<std::string> model_identity(const stdfs::path& folder, const CancellationToken& cancel);

}  // namespace tz::pipeline::video_road
