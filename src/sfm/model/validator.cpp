/*
 * Does two separate jobs: it fingerprints a COLMAP input and it judges a finished sparse
 * reconstruction. quick_stamp collects the model files, images and database, then hashes paths,
 * sizes and modification times without reading contents; the order of the hash updates is part of
 * the result. The validator counts the pictures in a folder, or takes that count from the caller,
 * and sets it against the record counts at the start of images.bin and points3D.bin. A low
 * registration ratio is only flagged in the report, while missing files or zero counts are errors.
 */
#include "sfm/model/validator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "presets/config_scope.h"
#include "sfm/model/colmap_model.h"
#include "sfm/inputs/file_stamp.h"

namespace tz::sfm {

namespace stdfs = std::filesystem;

namespace detail {

Status feed_file_stamp(crypto::Sha256& h, const stdfs::path& p, const struct stat& st) {
  h.update(p.native());
  h.update_u64_le(static_cast<uint64_t>(st.st_size));
  // A time before 1970 would turn into a huge number in the unsigned cast below, so it is refused.
  if (st.st_mtim.tv_sec < 0) return std::unexpected(invalid());
  __extension__ typedef unsigned __int128 u128;
  // 128 bits hold any such second count times 10^9, which can exceed 64 bits.
  u128 ns =
      static_cast<u128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<u128>(st.st_mtim.tv_nsec);
  uint8_t bytes[16];
  // Writes the lowest byte first by shifting, so the digest does not depend on the byte order of
  // the machine.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(ns >> (8 * i));
  h.update(bytes, 16);
  return {};
}

}  // namespace detail

Result<std::string> quick_stamp(const ColmapInput& input,
                                const std::vector<std::string>& image_names) {
  TZ_TRY(files, reusable_model_files(input.model));
  crypto::Sha256 h;
  static constexpr std::array<std::string_view, 6> kNames = {
      "cameras.bin", "images.bin", "points3D.bin", "cameras.txt", "images.txt", "points3D.txt"};
  for (std::string_view name : kNames) {
    // The name is hashed even for a missing file, so the stamp records which of the six are
    // absent.
    h.update(name);
    stdfs::path p = input.model / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      h.update("missing");
      continue;
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(invalid());
    // Adds files of the second set when both exist. The search works because both lists build
    // their paths as folder / name.
    if (std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
  }
  for (const auto& name : image_names) {
    TZ_TRY(resolved, image_path(input.images, name));
    files.push_back(std::move(resolved));
  }
  if (input.database) {
    h.update(input.database->native());
    struct stat st {};
    // A missing database is not an error; the stamp changes once it appears.
    if (::stat(input.database->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.push_back(*input.database);
    } else {
      h.update("missing");
    }
  }
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return fail_errno(errno);
    TZ_CHECK(detail::feed_file_stamp(h, f, st));
  }
  return h.finish_hex();
}

double good_registered_ratio() {
  return presets::pipeline_optimization_config()->shared.good_registration_ratio;
}

Result<ReconstructionReport> ReconstructionValidator::validate(const stdfs::path& image_folder,
                                                               const stdfs::path& sparse_folder) {
  std::error_code ec;
  uint64_t count = 0;
  stdfs::directory_iterator it(image_folder, ec);
  if (ec) return fail_errno(ec.value());
  // After a failed increment the iterator equals the end iterator and the loop stops, so the error
  // is caught by the check after the loop.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_errno(ec.value());
    std::string ext = it->path().extension().string();
    if (ext.size() > 1) {
      std::string e = utf8::ascii_lower(std::string_view(ext).substr(1));
      if (e == "jpg" || e == "jpeg" || e == "png") ++count;
    }
  }
  if (ec) return fail_errno(ec.value());
  return validate_with_input_images(count, sparse_folder);
}

namespace {
Result<uint64_t> header_count(const stdfs::path& p) {
  TZ_TRY(fd, fs::open(p, O_RDONLY));
  uint64_t v = 0;
  size_t got = 0;
  auto* b = reinterpret_cast<char*>(&v);
  // read() may deliver fewer than 8 bytes or be interrupted, so it is repeated until the count is
  // complete.
  while (got < 8) {
    ssize_t r = ::read(fd.get(), b + got, 8 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail_errno(errno);
    if (r == 0) return fail(Error::io(IoError::custom("failed to fill whole buffer")));
    got += static_cast<size_t>(r);
  }
  return v;
}
}  // namespace

Result<ReconstructionReport> ReconstructionValidator::validate_with_input_images(
    uint64_t input_images, const stdfs::path& sparse_folder) {
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"}) {
    stdfs::path p = sparse_folder / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return fail_errno(errno);
      return fail_message(fmt::format("稀疏重建输出不完整：{}", p.string()));
    }
    // A file of 8 bytes or less holds at most the record count and no record.
    if (!S_ISREG(st.st_mode) || st.st_size <= 8) {
      return fail_message(fmt::format("稀疏重建输出不完整：{}", p.string()));
    }
  }
  TZ_TRY(registered, header_count(sparse_folder / "images.bin"));
  TZ_TRY(points, header_count(sparse_folder / "points3D.bin"));
  // Also keeps the division below from having a zero divisor.
  if (registered == 0 || input_images == 0 || points == 0) {
    return fail_message("稀疏重建没有可用的注册图像或三维点");
  }
  ReconstructionReport r;
  r.input_images = input_images;
  r.registered_images = registered;
  r.points3d = points;
  r.registered_ratio = static_cast<double>(registered) / static_cast<double>(input_images);
  // A ratio equal to the threshold is not below it: 45 of 60 images give 0.75, which a threshold
  // of 0.75 would not flag.
  r.below_good_ratio = r.registered_ratio < good_registered_ratio();
  return r;
}

}  // namespace tz::sfm
