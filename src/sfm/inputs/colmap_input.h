#pragma once
// An existing COLMAP reconstruction given as input, and its JSON forms. The input checks over it
// (the inspection of direct_input.h, the quick stamp of validator.h) read COLMAP model files, so
// the record sits on the model readers' floor; the generation request of the pipeline carries it
// as its colmap form.
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::sfm {

// The sparse model folder, the image folder it was made from and, optionally, its database (a
// file that may not exist yet) and the identity of an earlier inspection.
struct ColmapInput {
  std::filesystem::path model;
  std::filesystem::path images;
  std::optional<std::filesystem::path> database;
  std::optional<std::string> identity;

  bool operator==(const ColmapInput&) const = default;
  // {"model","images","database","identity"}; absent values as null.
  json::Value to_json() const;
  // The object form (database and identity may be missing or null, unknown keys refused) or the
  // array form of two to four values in key order.
  static Result<ColmapInput> from_json(const json::Value& v);
};

// The database path an input is read with: canonical when its metadata can be read, otherwise
// made absolute without resolving links (a database that does not exist yet); an empty path is
// the I/O case.
Result<std::filesystem::path> resolve_database(const std::filesystem::path& database);

}  // namespace tz::sfm
