#pragma once
// Inspection of an existing COLMAP reconstruction given as input (model folder, image folder and
// optional database): proves that the model is complete, that its cameras can be trained directly
// and that every registered image on disk matches its camera, and gives a content identity of the
// whole input with its counts. Also the read-only opening of a COLMAP database that must not
// change, the one mapping of SQLite failures of such reads, and the test whether a database still
// matches a model closely enough for later re-shoots into it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "sfm/database/sqlite.h"
#include "sfm/inputs/colmap_input.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/validator.h"

namespace tz::sfm {

// The facts of one image file that the inspections check.
struct InspectedImage {
  uint32_t width = 0;  // displayed size (exchanged for EXIF orientations 5 to 8)
  uint32_t height = 0;
  bool has_alpha = false;
  bool full_equirectangular = false;  // metadata marks a full 2:1 panorama
  bool unsupported_panorama = false;  // panorama metadata that is not supported
  uint8_t orientation = 1;
};
using ImageInspector = std::function<Result<InspectedImage>(const std::filesystem::path&)>;
// The image inspection of the panorama module for an ordinary input: size, alpha, EXIF
// orientation and the panorama metadata flags; a damaged file is an image fault.
Result<InspectedImage> inspect_image_header(const std::filesystem::path& path);

struct Inspection {
  std::string identity;
  std::vector<std::string> image_names;  // not written
  std::string model_digest;              // the identity's model part (model_digest); not written
  uint64_t image_count = 0;
  uint64_t points = 0;
  uint64_t camera_count = 0;
  bool has_erp = false;
  bool reshoot_eligible = false;

  json::Value to_json()
      const;  // identity, imageCount, points, cameraCount, hasErp, reshootEligible
  bool operator==(const Inspection&) const = default;
};

// Inspects the input (cached per process, at most 8 inputs, first in first out). A saved identity
// in the input that no longer holds, or files that change during the inspection, fail with the
// plain message "INPUT_CHANGED".
Result<Inspection> inspect(const ColmapInput& input,
                           const ImageInspector& inspector = inspect_image_header);

// The model part of an input's identity: a digest of the bytes of the folder's model files
// (cameras, images, points3D, and rigs and frames when present), each opened without following a
// link. A copy of the folder gives the digest of the files it was copied from.
Result<std::string> model_digest(const std::filesystem::path& folder);

// Opens the database read-only and immutable through a percent-encoded URI; the connection is
// verified to be read-only.
Result<sqlite::Database> open_immutable_database(const std::filesystem::path& path);
// busy/locked, permission, interrupt, full and I/O-level codes become the I/O case; everything
// else (a corrupt or foreign file, a missing row, a wrong column type) the incomplete-model failure
// with the reason "COLMAP database validation failed: {}".
Error database_read_error(const sqlite::Failure& failure);
// True when every camera, image, frame, keypoint and descriptor row of the database agrees with
// the model (COLMAP 4.x schema with rigs and frames).
Result<bool> database_matches(const Model& model, sqlite::Database& db);

// Camera rules of direct training: size limits, supported models, positive focal lengths and the
// 2:1 layout of equirectangular cameras.
bool camera_trainable(const ColmapCamera& camera);

}  // namespace tz::sfm
