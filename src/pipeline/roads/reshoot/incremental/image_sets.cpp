/*
 * Works on the image folders and the COLMAP database that a re-shoot takes over from its source
 * project. The folder helpers share one listing, media::list_images, so copying, counting and
 * naming agree on what an image is, while removal walks the folder itself and goes by name prefix
 * alone. The camera check first reads the single camera of the sparse model and then, when a
 * database is given, compares that camera's row with it field by field. Failures come back as
 * values through the TZ_ macros.
 */
#include "pipeline/roads/reshoot/incremental/image_sets.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "pipeline/reshoot/connection/runner_connection.h"
#include "pipeline/road_run/context.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline::reshoot_incremental {

namespace {

// A zero code still has to give a failure, so it is reported as EIO.
std::unexpected<Error> fail_ec(const std::error_code& ec) {
  return fail_errno(ec.value() ? ec.value() : EIO);
}

// The file name of a listed path when it is valid UTF-8 and begins with the prefix.
std::optional<std::string> prefixed_name(const stdfs::path& path, std::string_view prefix) {
  std::string name = path.filename().string();
  if (!utf8::valid(name) || !name.starts_with(prefix)) return std::nullopt;
  return name;
}

constexpr std::string_view kCameraMismatch = "原项目 COLMAP 数据库与最终稀疏模型的相机信息不一致";

}  // namespace

Status copy_image_files(const stdfs::path& source, const stdfs::path& destination,
                        const CancellationToken& cancel) {
  std::error_code ec;
  stdfs::create_directories(destination, ec);
  if (ec) return fail_ec(ec);
  TZ_TRY(images, media::list_images(source));
  for (const auto& image : images) {
    // A path without a file name would make the target the destination folder itself.
    if (!image.has_filename()) return fail(Error::unsupported_path(image));
    TZ_CHECK(reshoot_runner::copy_reshoot_file(image, destination / image.filename(), cancel));
  }
  return fs::fsync_dir(destination);
}

Result<uint64_t> count_image_files(const stdfs::path& folder) {
  return run_blocking("无法统计输入画面：{}", [folder]() -> Result<uint64_t> {
    TZ_TRY(images, media::list_images(folder));
    return static_cast<uint64_t>(images.size());
  });
}

Result<std::vector<std::string>> image_names_with_prefix(const stdfs::path& folder,
                                                         std::string_view prefix) {
  TZ_TRY(images, media::list_images(folder));
  std::vector<std::string> names;
  for (const auto& image : images)
    if (auto name = prefixed_name(image, prefix)) names.push_back(std::move(*name));
  return names;
}

Status remove_reshoot_images(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return {};
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return fail_ec(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return fail_ec(ec);
    // The lossy name lets a file with the prefix and invalid UTF-8 after it be removed too,
    // although image_names_with_prefix leaves such a name out.
    if (!utf8::lossy(it->path().filename().string()).starts_with(kReshootPrefix)) continue;
    if (!stdfs::is_regular_file(it->path(), ec)) continue;
    stdfs::remove(it->path(), ec);
    if (ec) return fail_ec(ec);
  }
  // An increment that fails turns the iterator into the end iterator, so the loop ends with `ec`
  // still set. Without this test a half-emptied folder would count as success.
  if (ec) return fail_ec(ec);
  return {};
}

Status validate_database_camera(const stdfs::path& database, const sfm::ColmapCamera& camera) {
  auto db = sfm::open_immutable_database(database);
  if (!db)
    return fail_message(
        fmt::format("无法读取原项目 COLMAP 数据库：{}", db.error().innermost().display()));
  auto query_failed = [](const Error& e) {
    return fail_message(fmt::format("校验原项目相机数据库失败：{}", e.innermost().display()));
  };
  auto stmt = db->prepare("SELECT model, width, height, params FROM cameras WHERE camera_id = ?1");
  if (!stmt) return query_failed(stmt.error());
  if (auto bound = stmt->bind(1, static_cast<int64_t>(camera.id)); !bound)
    return query_failed(bound.error());
  auto row = stmt->step();
  if (!row) return query_failed(row.error());
  if (!*row) return fail_message(fmt::format("原项目 COLMAP 数据库缺少相机 ID {}", camera.id));
  auto model = stmt->get_i64(0);
  auto w = stmt->get_i64(1);
  auto h = stmt->get_i64(2);
  auto params = stmt->get_opt_blob(3);
  if (!model) return query_failed(model.error());
  if (!w) return query_failed(w.error());
  if (!h) return query_failed(h.error());
  if (!params) return query_failed(params.error());
  const auto blob = params->value_or(std::span<const uint8_t>{});
  // The ranges are tested before the casts: a model of 4294967297 would otherwise narrow to 1, and
  // a width of -1 would turn into a huge unsigned number. Each parameter takes 8 bytes, so a
  // camera with 4 parameters needs a blob of exactly 32. A NULL blob counts as empty and fits only
  // a camera without parameters.
  bool same = blob.size() % 8 == 0 && *model >= INT32_MIN && *model <= INT32_MAX &&
              static_cast<int32_t>(*model) == camera.model_id && *w >= 0 && *h >= 0 &&
              static_cast<uint64_t>(*w) == camera.width &&
              static_cast<uint64_t>(*h) == camera.height && blob.size() / 8 == camera.params.size();
  for (size_t i = 0; same && i < camera.params.size(); ++i) {
    uint64_t bits = 0;
    // Bytes are taken from the last to the first, which reads a little-endian double whatever the
    // host's byte order: 00 00 00 00 00 00 F0 3F becomes 0x3FF0000000000000, that is 1.0. The
    // comparison below has no tolerance.
    for (int b = 7; b >= 0; --b) bits = (bits << 8) | blob[i * 8 + static_cast<size_t>(b)];
    same = std::bit_cast<double>(bits) == camera.params[i];
  }
  if (!same) return fail_message(std::string(kCameraMismatch));
  return {};
}

Result<sfm::ColmapCamera> check_source_camera(const stdfs::path& model,
                                              const stdfs::path* database) {
  TZ_TRY(camera, sfm::read_single_camera(model));
  // A null `database` leaves only the model's own camera to be read.
  if (database) TZ_CHECK(validate_database_camera(*database, camera));
  return camera;
}

}  // namespace tz::pipeline::reshoot_incremental
