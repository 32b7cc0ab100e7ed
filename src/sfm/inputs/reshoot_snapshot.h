#pragma once
// The re-shoot snapshot: a private, read-only copy of everything of a finished source project
// that a re-shoot must not change (prepared images and masks, the COLMAP database, the sparse
// model, the trained Gaussian model, the GPS manifest and the frozen source context), described
// by the manifest "snapshot.json". Later stages read the frozen copies only through the
// manifest, so a change on disk is found instead of used.
//
// Three levels of checking: `load_snapshot` reads the manifest alone and checks its shape;
// `load_bound_snapshot_metadata` also recomputes its content identity against an expected one;
// `verify_snapshot_observed` hashes every listed file and compares the model and the source PLY
// with the manifest. `build_observed` writes a snapshot into a staging folder beside the target
// and renames it into place, or accepts an identical snapshot that is already there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "core/threads/cancel.h"

namespace tz::sfm {

// In enum order, which is also the writer's primary sort order of the asset list.
enum class SnapshotAssetRole : uint8_t {
  Image,
  Mask,
  ColmapDatabase,
  SparseModel,
  SourcePly,
  Gps,
  Transform,  // read, never written by this system
  Other,
};
std::string_view to_json_string(SnapshotAssetRole r);
Result<SnapshotAssetRole> snapshot_asset_role_from_json(const json::Value& v);

struct SnapshotAsset {
  SnapshotAssetRole role = SnapshotAssetRole::Other;
  std::string relative_path;  // portable form, inside the snapshot folder
  std::string sha256;         // 64 hex digits
  uint64_t file_size = 0;

  json::Value to_json() const;
  static Result<SnapshotAsset> from_json(const json::Value& v);
  bool operator==(const SnapshotAsset&) const = default;
};

struct SnapshotCamera {
  uint32_t id = 0;
  int32_t model_id = 0;  // 17 = EQUIRECTANGULAR
  std::string model;
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<double> params;

  json::Value to_json() const;
  static Result<SnapshotCamera> from_json(const json::Value& v);
  bool operator==(const SnapshotCamera&) const = default;
};

struct SnapshotRegisteredImage {
  uint32_t id = 0;
  uint32_t camera_id = 0;
  std::string name;

  json::Value to_json() const;
  static Result<SnapshotRegisteredImage> from_json(const json::Value& v);
  bool operator==(const SnapshotRegisteredImage&) const = default;
};

struct SnapshotPly {
  std::string relative_path;
  std::string sha256;
  uint64_t file_size = 0;
  uint64_t splat_count = 0;
  std::optional<uint8_t> sh_degree;  // written as null when it cannot be derived

  json::Value to_json() const;
  static Result<SnapshotPly> from_json(const json::Value& v);
  bool operator==(const SnapshotPly&) const = default;
};

inline constexpr uint32_t kSnapshotVersion = 3;
inline constexpr std::string_view kSnapshotFolderName = "reshoot-snapshot-v3";
inline constexpr std::string_view kSnapshotManifestName = "snapshot.json";

struct ReshootSnapshotV3 {
  uint32_t version = kSnapshotVersion;
  std::string snapshot_id;                       // random UUID, hyphenated lower case
  std::optional<std::string> source_project_id;  // UUID
  timefmt::SystemTime created_at{};
  std::string content_identity;     // 64 lower-case hex digits
  std::string coordinate_frame_id;  // given by the creator, or "colmap-sha256:" + 64 digits
  bool has_erp = false;
  std::vector<SnapshotCamera> cameras;
  std::vector<SnapshotRegisteredImage> registered_images;
  std::vector<SnapshotAsset> assets;
  std::optional<SnapshotPly> source_ply;

  json::Value to_json() const;
  static Result<ReshootSnapshotV3> from_json(const json::Value& v);
  bool operator==(const ReshootSnapshotV3&) const = default;
};

// The frozen source image names: the assets under "frames/", prefix removed, in byte order.
std::vector<std::string> snapshot_image_names(const ReshootSnapshotV3& s);

// A relative path in portable text form: its components joined with "/". Repeated separators, a
// trailing separator and an interior "." component disappear; an empty path, a root, a first
// component ".", a ".." anywhere, and NUL, line feed, carriage return, ":" or "\" are refused
// with the unsupported-path error. Invalid UTF-8 in a component becomes U+FFFD.
Result<std::string> portable_relative_path(const std::filesystem::path& p);

struct SnapshotAssetInput {
  std::filesystem::path source;         // the file to copy
  std::filesystem::path relative_path;  // its place inside the snapshot
  SnapshotAssetRole role = SnapshotAssetRole::Other;
};

// What a snapshot still to be written holds; each setter returns the builder for chaining.
struct ReshootSnapshotBuilder {
  std::filesystem::path root;
  std::vector<SnapshotAssetInput> inputs;
  std::optional<std::string> frame_id;
  std::optional<std::filesystem::path> model_folder;
  std::optional<std::filesystem::path> database_file;
  std::optional<std::filesystem::path> source_ply_file;
  std::optional<std::string> source_project;

  ReshootSnapshotBuilder& asset(SnapshotAssetInput input);
  // {source, "masks"/name, mask}; the creator passes the image name with ".png" appended.
  ReshootSnapshotBuilder& mask(std::filesystem::path source, std::string_view name);
  ReshootSnapshotBuilder& model(std::filesystem::path folder);
  ReshootSnapshotBuilder& database(std::filesystem::path file);
  ReshootSnapshotBuilder& source_ply(std::filesystem::path file);
  ReshootSnapshotBuilder& coordinate_frame_id(std::string id);
  ReshootSnapshotBuilder& source_project_id(std::string id);
};

// Files done and files total, after each copied or verified file.
using SnapshotProgress = std::function<void(uint64_t done, uint64_t total)>;

// Copies and hashes every input into a fresh staging folder beside `target`, writes the
// manifest, renames the folder into place (never over an existing one) and makes its files
// read-only. When `target` already holds a snapshot with the same content identity, coordinate
// frame and source project, that snapshot is kept and returned; a different one is refused.
Result<ReshootSnapshotV3> build_observed(ReshootSnapshotBuilder builder,
                                         const std::filesystem::path& target,
                                         const SnapshotProgress& progress,
                                         const CancellationToken& cancel);
// Clears the write bits of every regular file below `folder`; folders keep their mode; any other
// entry (a link, a device, a pipe, a socket) is refused. The walk runs as one blocking job
// (kSnapshotReadOnlyJob); a job that ends without an answer is the I/O error
// "background task failed".
inline constexpr std::string_view kSnapshotReadOnlyJob = "snapshot-read-only";
Status make_snapshot_read_only(const std::filesystem::path& folder);

Result<ReshootSnapshotV3> load_snapshot(const std::filesystem::path& folder);
Result<ReshootSnapshotV3> load_bound_snapshot_metadata(const std::filesystem::path& folder,
                                                       std::string_view expected_identity);
Result<ReshootSnapshotV3> verify_snapshot(const std::filesystem::path& folder);
Result<ReshootSnapshotV3> verify_snapshot_observed(const std::filesystem::path& folder,
                                                   const CancellationToken& cancel,
                                                   const SnapshotProgress& observer = {});

// Portable, case-insensitively unique destinations and regular (not linked) source files.
Status validate_inputs(const std::vector<SnapshotAssetInput>& inputs);

struct SnapshotModelDetails {
  std::vector<SnapshotCamera> cameras;
  std::vector<SnapshotRegisteredImage> registered_images;
  bool has_erp = false;
};
Result<SnapshotModelDetails> snapshot_model_details(const std::filesystem::path& model_folder);

// The spherical-harmonics degree from the f_rest_ properties of a Gaussian PLY header: 0 without
// any, 1, 2 or 3 for exactly 9, 24 or 45 consecutive indices from 0, none otherwise.
Result<std::optional<uint8_t>> gaussian_sh_degree(const std::filesystem::path& ply);

// "colmap-sha256:" + SHA-256 of a fixed tag followed by the path and digest of every sparse
// model asset, in list order.
std::string coordinate_frame_identity(const std::vector<SnapshotAsset>& assets);
// SHA-256 of the compact JSON array [assets, cameras, registered images, source PLY or null].
std::string snapshot_content_identity(const std::vector<SnapshotAsset>& assets,
                                      const std::vector<SnapshotCamera>& cameras,
                                      const std::vector<SnapshotRegisteredImage>& images,
                                      const std::optional<SnapshotPly>& source_ply);

}  // namespace tz::sfm
