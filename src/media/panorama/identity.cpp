#include "media/panorama/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kChunk = 65536;
__extension__ typedef unsigned __int128 U128;

Result<stdfs::path> canonical_path(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  return c;
}

Result<struct stat> stat_follow(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

// Whole nanoseconds since the epoch, or nothing for a time before it.
std::optional<U128> epoch_nanos(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<U128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<U128>(st.st_mtim.tv_nsec);
}

void update_u128_le(crypto::Sha256& h, U128 v) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}

}  // namespace

namespace panorama {

Result<std::string> fingerprint(const std::filesystem::path& path) {
  return fingerprint_cancellable(path, CancellationToken());
}

Result<std::string> fingerprint_cancellable(const std::filesystem::path& path,
                                            const CancellationToken& cancel) {
  TZ_TRY(fd, fs::open(path, O_RDONLY));
  crypto::Sha256 h;
  std::vector<char> buf(kChunk);
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.finish_hex();
}

Result<std::string> source_identity(const std::filesystem::path& path) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return image_projection::source_identity(path);
  TZ_TRY(canon, canonical_path(path));
  TZ_TRY(st, stat_follow(canon));
  auto nanos = epoch_nanos(st);
  if (!nanos) return fail_message("second time provided was later than self");
  crypto::Sha256 h;
  h.update(utf8::lossy(canon.native()));
  // The device and inode tell a file of the same size with a copied modification time from the
  // one analysed.
  h.update_u64_le(static_cast<uint64_t>(st.st_dev));
  h.update_u64_le(static_cast<uint64_t>(st.st_ino));
  h.update_u64_le(static_cast<uint64_t>(st.st_size));
  update_u128_le(h, *nanos);
  return h.finish_hex();
}

std::string training_cache_signature(uint32_t format, presets::Quality quality, uint64_t count) {
  return fmt::format("[{},\"{}\",{}]", format, presets::to_json_string(quality), count);
}

}  // namespace panorama

namespace image_projection {

Result<std::string> source_identity(const std::filesystem::path& folder) {
  TZ_TRY(canon, canonical_path(folder));
  crypto::Sha256 h;
  h.update(canon.native());
  TZ_TRY(images, list_images(folder));
  for (const auto& image : images) {
    TZ_TRY(st, stat_follow(image));
    if (!image.has_filename()) return fail(image::invalid());
    h.update_field(image.filename().native());
    h.update_u64_le(static_cast<uint64_t>(st.st_dev));
    h.update_u64_le(static_cast<uint64_t>(st.st_ino));
    h.update_u64_le(static_cast<uint64_t>(st.st_size));
    auto nanos = epoch_nanos(st);
    if (!nanos) return fail(image::invalid());
    update_u128_le(h, *nanos);
  }
  return h.finish_hex();
}

}  // namespace image_projection

}  // namespace tz::media
