#pragma once
// The one reader of the `images` table of a COLMAP database: every row as (image_id, name,
// camera_id), or the names alone, in the order a caller asks for. The rows are handed to a
// visitor one at a time, so a caller that checks each row (or its cancellation) stops at the
// first refusal without holding the table, and a missing or mistyped column fails with the
// database layer's own error.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "sfm/database/sqlite.h"

namespace tz::sfm {

struct DatabaseImage {
  int64_t image_id = 0;
  std::string name;
  int64_t camera_id = 0;
};

enum class ImageOrder { Id, Name, Stored };

struct ImageRows {
  ImageOrder order = ImageOrder::Id;
  // Ids outside 0..2^32-1 fail as the database layer's out-of-range error (COLMAP's ids are
  // 32-bit); without it any 64-bit integer passes.
  bool ids_32_bit = false;
};

// Visits every row; the first error of the visitor ends the walk and is returned.
Status for_each_database_image(sqlite::Database& db, const ImageRows& rows,
                               const std::function<Status(DatabaseImage&&)>& visit);

Result<std::vector<DatabaseImage>> read_database_images(sqlite::Database& db,
                                                        const ImageRows& rows = {});

// The names alone (no other column is read).
Result<std::vector<std::string>> read_database_image_names(sqlite::Database& db,
                                                           ImageOrder order = ImageOrder::Id);

}  // namespace tz::sfm
