#pragma once
// The check of an outside COLMAP reconstruction that an imported project keeps where it is,
// before a re-shoot builds on it: the database, the source images and the sparse model are
// there, the model has one camera (not a panorama) and registered images all of that camera,
// the database agrees with the model, and every registered image is inside the images folder
// with the camera's size. Nothing is written.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "project/records/provenance.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_source {

struct ImportedColmap {
  sfm::ColmapCamera camera;
  std::vector<sfm::RegisteredImage> images;
};

Result<ImportedColmap> revalidate_imported_colmap(const project::ImportedColmapProvenance& colmap);

// The database's one camera row equals the model's camera and every registered image is listed
// under its name with the same camera.
Status validate_colmap_database(const std::filesystem::path& database,
                                const sfm::ColmapCamera& camera,
                                const std::vector<sfm::RegisteredImage>& images);

// Every registered image is a regular file inside `images_folder` of `width` x `height`, read
// from its header alone.
Status validate_registered_image_files(const std::filesystem::path& images_folder, uint64_t width,
                                       uint64_t height,
                                       const std::vector<sfm::RegisteredImage>& images);

}  // namespace tz::pipeline::reshoot_source
