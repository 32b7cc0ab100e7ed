/*
 * Ties ColmapInput to its JSON record and turns a database path into the form the input is read
 * with.
 */
#include "sfm/inputs/colmap_input.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files/fs.h"

#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::sfm {

namespace {

// Absent or null means none, written as null, and the array form may end before it.
constexpr json::Rule<json::Presence::Optional, true, true> kTrailingNullable{};

using C = ColmapInput;
// The field order is also the order of the array form, so the two members that may be left out
// must stay last.
constexpr auto kColmapInput =
    json::record<C>("ColmapInput", json::refuse_unknown | json::array_form,
                    json::field("model", &C::model, json::required, json::path_codec),
                    json::field("images", &C::images, json::required, json::path_codec),
                    json::field("database", &C::database, kTrailingNullable, json::path_codec),
                    json::field("identity", &C::identity, kTrailingNullable));

}  // namespace

TZ_JSON_RECORD(ColmapInput, kColmapInput)

Result<std::filesystem::path> resolve_database(const std::filesystem::path& database) {
  if (database.empty()) return fail(Error::io(IoError::custom("empty database path", ENOENT)));
  std::error_code ec;
  struct stat st {};
  // Both calls report through the same ec, so one test below covers either branch. An existing
  // database reached through a link gives the path of its target.
  std::filesystem::path out = ::stat(database.c_str(), &st) == 0
                                  ? std::filesystem::canonical(database, ec)
                                  : std::filesystem::absolute(database, ec);
  if (ec) return fs::fail_at(database, ec.value());
  return out;
}

}  // namespace tz::sfm
