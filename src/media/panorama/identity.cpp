/*
 * Computes SHA-256 digests that tell whether an input is still the one seen earlier. A content
 * fingerprint reads the whole file; a source identity hashes the canonical path and file metadata,
 * with directories sent on to the image_projection functions. Both identity_of functions take
 * facts already gathered, so callers holding an open file or folder get the same digest as the
 * path-based source_identity. The order and width of the hashed fields are part of the result:
 * changing either makes every previously computed identity mismatch.
 */
#include "media/panorama/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kChunk = 65536;
__extension__ typedef unsigned __int128 U128;

// Resolves links and needs the path to exist, so different spellings of one file's path hash
// alike.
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

// Writes the bytes out by shifting, independent of the machine's byte order: 258 becomes 02 01
// followed by fourteen zero bytes.
void update_u128_le(crypto::Sha256& h, U128 v) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}

}  // namespace

namespace panorama {

// The token is a fresh one that nobody else holds, so this form runs to the end or to a read
// error.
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
      // An interrupted read delivered nothing; the retry passes the cancellation check again.
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    // A read may return less than the buffer, so just the n bytes delivered are hashed.
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.finish_hex();
}

Result<std::string> source_identity(const std::filesystem::path& path) {
  std::error_code ec;
  // If the path cannot be examined, is_directory gives false and the error is reported by
  // canonical_path below.
  if (stdfs::is_directory(path, ec)) return image_projection::source_identity(path);
  TZ_TRY(canon, canonical_path(path));
  TZ_TRY(st, stat_follow(canon));
  return identity_of(canon, fs::FileIdentity::of(st));
}

ServiceResult<void> confirm_source_identity(const std::filesystem::path& path,
                                            std::string_view analysed) {
  auto now = source_identity(path);
  // A file that has vanished or become unreadable counts as changed, with the underlying error
  // kept as the message.
  if (!now) return std::unexpected(ServiceError("INPUT_CHANGED", now.error().display()));
  if (*now != analysed) return std::unexpected(fs::input_changed());
  return {};
}

Result<std::string> identity_of(const std::filesystem::path& canonical,
                                const fs::FileIdentity& file) {
  // A time before 1970 is refused, because the unsigned cast below would turn it into a huge
  // number: -1 would become 2^128 - 1.
  if (file.modified_ns < 0) return fail_message("second time provided was later than self");
  crypto::Sha256 h;
  h.update(utf8::lossy(canonical.native()));
  // The device and inode tell a file of the same size with a copied modification time from the
  // one analysed; the change time one rewritten in place with its time put back.
  h.update_u64_le(file.device);
  h.update_u64_le(file.inode);
  h.update_u64_le(file.size);
  update_u128_le(h, static_cast<U128>(file.modified_ns));
  h.update_u64_le(static_cast<uint64_t>(file.changed_ns));
  return h.finish_hex();
}

// The quality's text goes between the quotes without escaping, so it must contain no quote or
// backslash.
std::string training_cache_signature(uint32_t format, presets::Quality quality, uint64_t count) {
  return fmt::format("[{},\"{}\",{}]", format, presets::to_json_string(quality), count);
}

}  // namespace panorama

namespace image_projection {

// The path is resolved once; the canonical name and the listing both come from the same open
// folder.
Result<std::string> source_identity(const std::filesystem::path& folder) {
  auto opened = fs::open_input_folder(folder, std::nullopt);
  if (!opened)
    return fail_message(fmt::format("{}: {}", opened.error().code, opened.error().message));
  TZ_TRY(images, list_folder_images(*opened));
  return identity_of(opened->canonical(), images);
}

// The entries are hashed in the order given, so the same images in another order yield another
// identity. An empty list gives the digest of the path alone.
Result<std::string> identity_of(const std::filesystem::path& canonical_folder,
                                const std::vector<fs::FolderEntry>& images) {
  crypto::Sha256 h;
  h.update(canonical_folder.native());
  for (const auto& image : images) {
    if (image.name.empty() || image.identity.modified_ns < 0) return fail(image::invalid());
    // Hashed with its length, so that the end of a name cannot be confused with the numbers that
    // follow it.
    h.update_field(image.name);
    h.update_u64_le(image.identity.device);
    h.update_u64_le(image.identity.inode);
    h.update_u64_le(image.identity.size);
    update_u128_le(h, static_cast<U128>(image.identity.modified_ns));
    h.update_u64_le(static_cast<uint64_t>(image.identity.changed_ns));
  }
  return h.finish_hex();
}

}  // namespace image_projection

}  // namespace tz::media
