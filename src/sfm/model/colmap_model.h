#pragma once
// COLMAP sparse models: the in-memory Model (cameras, registered images with their 2-D
// observations, 3-D points with tracks), the readers of COLMAP's binary and text file sets, the
// binary writer, the structural check, and the pipeline entry points that pick the file set of a
// folder, normalise non-finite observations and compare two sets. Also the light readers (cameras
// only, registered image names), the list of files that make up a reusable model, and the one safe
// way an image name of a model becomes a file inside an image folder.
//
// All of it is blocking file work; callers run it on the blocking pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace tz::sfm {

namespace stdfs = std::filesystem;

// The one user-facing text of every structural refusal of a COLMAP model or database.
inline constexpr std::string_view kIncompleteModelMessage =
    "COLMAP 数据不完整或与图片不匹配，无法直接训练。";

// The incomplete-model failure, with a debug diagnostic naming `reason`.
Error invalid_model(std::string_view reason);
// The incomplete-model failure without a diagnostic.
Error invalid();
// True when `e` is the incomplete-model failure (at any context depth).
bool is_incomplete_model(const Error& e);

// ---- Camera models --------------------------------------------------------------------------

struct CameraModelInfo {
  int32_t id;
  std::string_view name;
  size_t params;
};
// The 13 accepted camera models, ids 0..11 and 17.
const std::vector<CameraModelInfo>& camera_models();
const CameraModelInfo* camera_model_by_id(int32_t id);
const CameraModelInfo* camera_model_by_name(std::string_view name);
inline constexpr int32_t kEquirectangularModelId = 17;

// ---- Records --------------------------------------------------------------------------------

struct ColmapCamera {
  uint32_t id = 0;
  int32_t model_id = 0;
  std::string model;
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<double> params;
  bool operator==(const ColmapCamera&) const = default;
};

struct Observation {
  double x = 0;
  double y = 0;
  std::optional<uint64_t> point3d_id;
  bool operator==(const Observation&) const = default;
};

struct ModelImage {
  uint32_t id = 0;
  std::array<double, 4> qvec{1, 0, 0, 0};  // qw, qx, qy, qz (world to camera)
  std::array<double, 3> tvec{0, 0, 0};
  uint32_t camera_id = 0;
  std::string name;
  std::vector<Observation> observations;
  bool operator==(const ModelImage&) const = default;
};

struct TrackElement {
  uint32_t image_id = 0;
  uint32_t point2d_idx = 0;
  bool operator==(const TrackElement&) const = default;
  auto operator<=>(const TrackElement&) const = default;
};

struct Point {
  uint64_t id = 0;
  std::array<double, 3> xyz{0, 0, 0};
  std::array<uint8_t, 3> rgb{0, 0, 0};
  double error = 0;
  std::vector<TrackElement> track;
  bool operator==(const Point&) const = default;
};

inline constexpr uint64_t kInvalidPoint3dId = UINT64_MAX;

struct Model {
  std::vector<ColmapCamera> cameras;
  std::vector<ModelImage> images;
  std::vector<Point> points;

  // Writes the binary set into `folder` (created with its parents). The three files are written
  // into a temporary sibling folder, synced, and switched into place in one rename, so a failure
  // never leaves a mix of old and new files. Other entries of an existing folder are kept.
  Status write(const stdfs::path& folder) const;
  // The structural check: ids unique, names unique and safe, cameras exist, poses finite with a
  // unit quaternion, observations finite, links reciprocal both ways, points finite.
  Status validate() const;

  bool operator==(const Model&) const = default;
};

// ---- File sets ------------------------------------------------------------------------------

// Reads the binary set (`binary`) or the text set of `folder`: layouts, counts and token syntax
// only.
Result<Model> read_model_format(const stdfs::path& folder, bool binary);
// Parses the three files of one set held in memory (used by the file reader and the fuzzers).
Result<Model> parse_model_binary(std::string_view cameras, std::string_view images,
                                 std::string_view points);
Result<Model> parse_model_text(std::string_view cameras, std::string_view images,
                               std::string_view points);

// Cameras from cameras.bin when it is a regular file (links followed), else cameras.txt.
Result<std::vector<ColmapCamera>> read_cameras(const stdfs::path& folder);
Result<std::vector<ColmapCamera>> read_cameras_text(const stdfs::path& path);
Result<std::vector<ColmapCamera>> parse_cameras_binary(std::string_view bytes);
Result<std::vector<ColmapCamera>> parse_cameras_text(std::string_view text);
Status validate_cameras(const std::vector<ColmapCamera>& cameras);

// Token parsers of the text files: the incomplete-model failure on bad syntax.
Result<double> parse_f64(std::string_view token);
Result<uint8_t> parse_u8(std::string_view token);
Result<uint32_t> parse_u32(std::string_view token);
Result<uint64_t> parse_u64(std::string_view token);

// The safe-name rule for image names used as paths: not empty, no NUL, LF, CR, ":" or "\", and
// every component a plain name ("a/./b" and "a//b" pass; "/a", "./a", "../a", "a/../b" fail).
bool is_safe_image_name(std::string_view name);

// ---- Pipeline entry points ------------------------------------------------------------------

enum class ObservationPolicy { Strict, NormalizeUnlinked };

struct RegisteredImage {
  uint32_t id = 0;
  uint32_t camera_id = 0;
  std::string name;
  bool operator==(const RegisteredImage&) const = default;
};

// Picks the file set (refusing mixed, partial or redirected sets), reads it, normalises
// observations, compares the two sets when both are present, and validates the model. Gives the
// model and the number of normalised observations.
Result<std::pair<Model, uint64_t>> read_model_with_observation_policy(const stdfs::path& folder,
                                                                      ObservationPolicy policy);
Result<Model> read_model(const stdfs::path& folder);
Result<std::pair<Model, uint64_t>> read_undistorted_training_model(const stdfs::path& folder);
Result<uint64_t> normalize_observations(std::vector<ModelImage>& images, ObservationPolicy policy);
// Same cameras, images and points within a relative tolerance of 1e-9, in any record order.
bool same_model(const Model& a, const Model& b);
Result<ColmapCamera> read_single_camera(const stdfs::path& folder);
Result<std::vector<RegisteredImage>> read_registered_images(const stdfs::path& folder);
// The full image records (poses and observations) from images.bin when it is a regular file
// (links followed), else images.txt; layout and syntax checks only.
Result<std::vector<ModelImage>> read_images(const stdfs::path& folder);
std::vector<stdfs::path> required_model_files(const stdfs::path& folder);
// The three files of the folder's set, plus rigs and frames of COLMAP 4.x when both exist.
Result<std::vector<stdfs::path>> reusable_model_files(const stdfs::path& folder);
// The canonical path of `name` inside `image_folder`: safe name, inside the folder, regular file.
Result<stdfs::path> image_path(const stdfs::path& image_folder, std::string_view name);

}  // namespace tz::sfm
