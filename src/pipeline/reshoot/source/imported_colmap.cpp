/*
 * Rechecks an externally stored COLMAP reconstruction by comparing its sparse model with the
 * database and with the image files. The main check confirms that the paths exist, reads the
 * single camera and the registered images from the model, and then passes them to the two
 * validators. The model is the reference throughout: database rows and image headers must agree
 * with it. Each failure carries its own user-facing message, and the parsed camera and images are
 * returned for the caller to use.
 */
#include "pipeline/reshoot/source/imported_colmap.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>
#include <system_error>

#include "image/codecs/header.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::reshoot_source {

namespace stdfs = std::filesystem;

namespace {

constexpr int kEquirectangular = 17;

bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// The tolerance is relative for large values and absolute for small ones. A model value of 2000
// allows a difference of 2e-6, while 0 allows 1e-9. NaN on either side counts as a disagreement.
bool agrees(double db, double model) {
  if (std::isnan(db) || std::isnan(model)) return false;
  return std::fabs(db - model) <= std::max(std::fabs(model) * 1e-9, 1e-9);
}

struct CameraRow {
  uint32_t id = 0;
  int32_t model = 0;
  uint64_t width = 0, height = 0;
  // Holds the raw blob bytes; they are decoded as doubles during the comparison, after their
  // length has been checked.
  std::vector<uint8_t> params;
};

// Loads the camera rows and a map from image name to camera id through a read-only connection. All
// rows are copied out, so the result does not depend on the connection staying open.
Result<std::pair<std::vector<CameraRow>, std::map<std::string, uint32_t>>> read_database(
    const stdfs::path& path) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::ReadOnly;
  TZ_TRY(db, sqlite::Database::open(path, options));
  TZ_TRY(cameras, db.prepare("SELECT camera_id, model, width, height, params FROM cameras"));
  std::vector<CameraRow> rows;
  for (;;) {
    TZ_TRY(more, cameras.step());
    if (!more) break;
    CameraRow row;
    TZ_TRY(id, cameras.get_u32(0));
    TZ_TRY(model, cameras.get_i64(1));
    TZ_TRY(width, cameras.get_i64(2));
    TZ_TRY(height, cameras.get_i64(3));
    TZ_TRY(blob, cameras.get_opt_blob(4));
    // The range check guards the casts below: a negative width would become a huge unsigned
    // number, and a large model number would not fit in 32 bits.
    if (model < INT32_MIN || model > INT32_MAX || width < 0 || height < 0)
      return fail(cameras.failure(sqlite::Failure::kOutOfRange, "integer out of range"));
    row.id = id;
    row.model = static_cast<int32_t>(model);
    row.width = static_cast<uint64_t>(width);
    row.height = static_cast<uint64_t>(height);
    // A NULL blob leaves the parameters empty, which later fails the count comparison unless the
    // model's camera has no parameters either.
    if (blob) row.params.assign(blob->begin(), blob->end());
    rows.push_back(std::move(row));
  }
  TZ_TRY(images, db.prepare("SELECT name, camera_id FROM images"));
  std::map<std::string, uint32_t> names;
  for (;;) {
    TZ_TRY(more, images.step());
    if (!more) break;
    TZ_TRY(name, images.get_text(0));
    TZ_TRY(camera, images.get_u32(1));
    // If a name occurs twice, the row read last decides its camera.
    names[name] = camera;
  }
  return std::pair{std::move(rows), std::move(names)};
}

// The SQLite text of a failure (the layer writes "SQLite: {message}" for its I/O form).
std::string sqlite_text(const Error& e) {
  std::string text;
  if (const IoError* io = e.io_error())
    text = io->message;
  else
    text = e.display();
  // Removes the eight-character prefix, since the caller places the text inside a message that
  // already names the database.
  if (text.starts_with("SQLite: ")) text = text.substr(8);
  return text;
}

}  // namespace

Status validate_colmap_database(const stdfs::path& database, const sfm::ColmapCamera& camera,
                                const std::vector<sfm::RegisteredImage>& images) {
  auto read = read_database(database);
  if (!read)
    return fail_message(
        fmt::format("无法校验导入项目的 COLMAP 数据库：{}", sqlite_text(read.error())));
  const auto& [cameras, names] = *read;
  // Collects the camera tests in one place so that they share a single message. The row count
  // comes first, because taking the front of an empty list would be undefined.
  const auto camera_differs = [&] {
    if (cameras.size() != 1) return true;
    const CameraRow& row = cameras.front();
    if (row.id != camera.id || row.model != camera.model_id || row.width != camera.width ||
        row.height != camera.height || row.params.size() % 8 != 0 ||
        row.params.size() / 8 != camera.params.size())
      return true;
    for (size_t i = 0; i < camera.params.size(); ++i) {
      double v = 0;
      // Copying the bytes avoids reading a double through a pointer that may not be aligned for
      // it.
      std::memcpy(&v, row.params.data() + i * 8, 8);  // little-endian hosts only
      if (!agrees(v, camera.params[i])) return true;
    }
    return false;
  };
  if (camera_differs()) return fail_message("database.db 的相机记录与稀疏模型不一致");
  // Runs from the model to the database, so images that the database lists but the model did not
  // register are accepted.
  for (const auto& image : images) {
    auto it = names.find(image.name);
    if (it == names.end() || it->second != image.camera_id)
      return fail_message("database.db 的图像名称或相机记录与稀疏模型不一致");
  }
  return {};
}

Status validate_registered_image_files(const stdfs::path& images_folder, uint64_t width,
                                       uint64_t height,
                                       const std::vector<sfm::RegisteredImage>& images) {
  std::error_code ec;
  // The folder is resolved once, so that the containment test below compares two fully resolved
  // paths.
  const stdfs::path folder = stdfs::canonical(images_folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  // The limit is 2^32, so 4294967295 passes and 4294967296 is refused with a message about the
  // camera rather than about some image.
  if (width >= (uint64_t{1} << 32)) return fail_message("COLMAP 相机宽度超出图片格式范围");
  if (height >= (uint64_t{1} << 32)) return fail_message("COLMAP 相机高度超出图片格式范围");
  for (const auto& image : images) {
    // Resolving the path requires the file to exist and follows links, so a link inside the folder
    // that points elsewhere is judged by its target.
    const stdfs::path path = stdfs::canonical(folder / image.name, ec);
    if (ec) return fail_message(fmt::format("原始图片目录缺少已注册图像：{}", image.name));
    const auto rel = path.lexically_relative(folder);
    // With the folder "/p/images", the name "../x.jpg" resolves to "/p/x.jpg", whose relative form
    // starts with ".." and is refused.
    const bool inside = !rel.empty() && *rel.begin() != ".." && rel != ".";
    if (!inside || !is_regular(path))
      return fail_message(fmt::format("已注册图像路径无效：{}", image.name));
    auto header = image::read_header_file(path);
    if (!header)
      return fail_message(
          fmt::format("无法读取已注册图像 {}：{}", image.name, header.error().display()));
    if (header->width != width || header->height != height)
      return fail_message(fmt::format("已注册图像 {} 的尺寸与相机记录不一致", image.name));
  }
  return {};
}

Result<ImportedColmap> revalidate_imported_colmap(const project::ImportedColmapProvenance& colmap) {
  // The optional path is tested before it is dereferenced; the images path below follows the same
  // pattern.
  if (!colmap.database_path || !is_regular(*colmap.database_path))
    return fail_message("外部 COLMAP 项目缺少 database.db");
  if (!colmap.images_path || !is_folder(*colmap.images_path))
    return fail_message("外部 COLMAP 项目缺少原始图片");
  if (!is_folder(colmap.sparse_model_path)) return fail_message("外部 COLMAP 项目缺少稀疏模型");
  TZ_TRY(camera, sfm::read_single_camera(colmap.sparse_model_path));
  // Panoramas are turned away before the registered images and the database are read.
  if (camera.model_id == kEquirectangular) return fail_message("全景项目暂不支持高清补拍。");
  TZ_TRY(images, sfm::read_registered_images(colmap.sparse_model_path));
  if (images.empty()) return fail_message("稀疏模型没有已注册图像");
  // Needed besides the single-camera read, because an image entry could still refer to a camera id
  // other than that of the camera returned.
  for (const auto& image : images)
    if (image.camera_id != camera.id)
      return fail_message("外部项目包含多个相机，不能进行同相机增量补拍");
  // The database is compared before the image files, so a mismatched camera record is reported
  // without opening any image.
  TZ_CHECK(validate_colmap_database(*colmap.database_path, camera, images));
  TZ_CHECK(
      validate_registered_image_files(*colmap.images_path, camera.width, camera.height, images));
  return ImportedColmap{std::move(camera), std::move(images)};
}

}  // namespace tz::pipeline::reshoot_source
