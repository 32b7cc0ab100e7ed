/*
 * Steps one SELECT over the images table and hands each row to a visitor, or collects the names
 * alone. The vector reader is the same walk with a visitor that appends.
 */
#include "sfm/database/database_images.h"

#include <string_view>

namespace tz::sfm {

namespace {

// Stored adds no ORDER BY, so rows come in whatever order SQLite's plan yields.
std::string_view order_clause(ImageOrder order) {
  switch (order) {
    case ImageOrder::Id:
      return " ORDER BY image_id";
    case ImageOrder::Name:
      return " ORDER BY name";
    case ImageOrder::Stored:
      break;
  }
  return "";
}

}  // namespace

Status for_each_database_image(sqlite::Database& db, const ImageRows& rows,
                               const std::function<Status(DatabaseImage&&)>& visit) {
  TZ_TRY(q, db.prepare(std::string("SELECT image_id,name,camera_id FROM images") +
                       std::string(order_clause(rows.order))));
  for (;;) {
    TZ_TRY(more, q.step());
    // The end of the rows is the only successful exit; an empty table succeeds without a visit.
    if (!more) return {};
    DatabaseImage image;
    // With the flag set, an id of 4294967296 ends the walk with an error; without it the id
    // passes.
    if (rows.ids_32_bit) {
      TZ_TRY(id, q.get_u32(0));
      image.image_id = id;
    } else {
      TZ_TRY(id, q.get_i64(0));
      image.image_id = id;
    }
    TZ_TRY(name, q.get_text(1));
    image.name = std::move(name);
    if (rows.ids_32_bit) {
      TZ_TRY(camera, q.get_u32(2));
      image.camera_id = camera;
    } else {
      TZ_TRY(camera, q.get_i64(2));
      image.camera_id = camera;
    }
    // The visitor owns the row from here, and its error returns before the next step.
    TZ_CHECK(visit(std::move(image)));
  }
}

Result<std::vector<DatabaseImage>> read_database_images(sqlite::Database& db,
                                                        const ImageRows& rows) {
  std::vector<DatabaseImage> out;
  TZ_CHECK(for_each_database_image(db, rows, [&](DatabaseImage&& image) -> Status {
    out.push_back(std::move(image));
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> read_database_image_names(sqlite::Database& db, ImageOrder order) {
  TZ_TRY(q, db.prepare(std::string("SELECT name FROM images") + std::string(order_clause(order))));
  std::vector<std::string> names;
  for (;;) {
    TZ_TRY(more, q.step());
    if (!more) return names;
    TZ_TRY(name, q.get_text(0));
    names.push_back(std::move(name));
  }
}

}  // namespace tz::sfm
