#pragma once
// The image folders of an incremental re-shoot hold the source project's images and the new
// ones side by side, told apart by the "reshoot_" name prefix: copying, counting, listing and
// removing by that prefix, and the check that the source's
// COLMAP database still describes the single camera of its final sparse model before new images
// are registered with it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_incremental {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kReshootPrefix = "reshoot_";

// Copies every listed image of `source` into `destination` (created with its parents) under its
// own name, overwriting a file of that name but never writing through a link planted there. The
// copies and the folder entries are on disk when it returns, so a step flag saved next names
// files a crash cannot take back.
Status copy_image_files(const stdfs::path& source, const stdfs::path& destination,
                        const CancellationToken& cancel);
// The number of listed images, counted on the blocking pool.
Result<uint64_t> count_image_files(const stdfs::path& folder);
// The file names of the listed images that are valid UTF-8 and begin with `prefix`, in listing
// order.
Result<std::vector<std::string>> image_names_with_prefix(const stdfs::path& folder,
                                                         std::string_view prefix);
// Removes the regular files (links followed) directly in `folder` whose names begin with
// "reshoot_"; a missing folder is no error.
Status remove_reshoot_images(const stdfs::path& folder);
// The database row of `camera` must hold its model, size and parameters exactly. Blocking.
Status validate_database_camera(const stdfs::path& database, const sfm::ColmapCamera& camera);
// The single camera of the sparse model in `model`, checked against `database` when given.
// Blocking.
Result<sfm::ColmapCamera> check_source_camera(const stdfs::path& model,
                                              const stdfs::path* database);

}  // namespace tz::pipeline::reshoot_incremental
