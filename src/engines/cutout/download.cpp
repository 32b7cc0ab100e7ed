/*
 * Obtains a verified model file on disk, preferring the copy already installed. ensure_model
 * hashes that copy first and, if it does not match the lock, runs attempt on the addresses in
 * order, each streaming through fetch into one shared part file. The part file takes the model's
 * name only after its digest matches, so an interrupted download never appears under the final
 * name. Cancellation ends the loop at once, while other download failures are collected and the
 * next address is tried.
 */
#include "engines/cutout/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/net/https_client.h"

namespace tz::engines::cutout {

namespace stdfs = std::filesystem;

namespace {

void remove_quietly(const stdfs::path& p) {
  ::unlink(p.c_str());
}

// Runs one GET of the locked file into `fd`: https only (redirects too, at most five), capped at
// the locked size, with the options' time-outs and the token's cancellation.
Status fetch(const std::string& url, int fd, const ModelLock& lock, const CancellationToken& token,
             const DownloadProgress& progress, const DownloadOptions& o) {
  https::Request request;
  request.url = url;
  request.connect_timeout = o.connect_timeout;
  request.total_timeout = o.total_timeout;
  request.stall_timeout = o.stall_timeout;
  request.body_limit = lock.size;
  request.max_redirects = 5;
  request.cancel = &token;
  uint64_t written = 0;
  // Keeps the errno of a failed write, because the transfer itself only reports that the sink
  // stopped it.
  std::optional<Error> write_error;
  request.body_sink = [&](std::string_view piece) {
    // A write may accept only part of the piece, so the loop advances by what was taken, and an
    // interrupted call is repeated.
    for (size_t off = 0; off < piece.size();) {
      ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = Error::io_errno(errno);
        return false;
      }
      off += static_cast<size_t>(w);
    }
    written += piece.size();
    if (progress) progress(written, lock.size);
    return true;
  };
  https::Transport transport{o.ca_file, o.connect_to};
  auto got = https::perform(request, transport);
  if (!got) {
    switch (got.error().kind) {
      case https::Failure::Cancelled:
        return fail(Error::cancelled());
      case https::Failure::Stopped:
        return fail(write_error.value_or(Error::message("download stopped")));
      case https::Failure::TooLarge:
        return fail_message("download is larger than expected");
      default:
        return fail_message(got.error().text);
    }
  }
  // A finished transfer can still be an HTTP error such as 404; it fails this address like a
  // network error does.
  if (got->status < 200 || got->status > 299)
    return fail_message("The requested URL returned error: " + std::to_string(got->status));
  return {};
}

// One address: download to `part`, prove the digest. The part file is left for the caller.
Status attempt(const std::string& url, const stdfs::path& part, const ModelLock& lock,
               const CancellationToken& token, const DownloadProgress& progress,
               const DownloadOptions& o) {
  // O_EXCL refuses an existing file, so a part file left by an earlier address or run has to go
  // first.
  remove_quietly(part);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  Status got = fetch(url, fd, lock, token, progress, o);
  // Flushes the data to disk before the caller can rename it. Sync and close errors count only if
  // nothing failed earlier, so the first cause is the one reported.
  if (got && ::fsync(fd) != 0) got = fail_errno(errno);
  if (::close(fd) != 0 && got) got = fail_errno(errno);
  if (!got) return got;
  TZ_TRY(digest, file_sha256(part));
  if (digest != lock.sha256) return fail_message("SHA-256 does not match the locked model");
  return {};
}

bool is_installed(const stdfs::path& model, const ModelLock& lock) {
  struct stat st;
  if (::stat(model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The cheap size comparison spares hashing a file that cannot match.
  if (static_cast<uint64_t>(st.st_size) != lock.size) return false;
  // A file of the right size is still proved by its digest: a damaged one is fetched again.
  auto digest = file_sha256(model);
  return digest && *digest == lock.sha256;
}

}  // namespace

Result<stdfs::path> ensure_model(const stdfs::path& models_folder, const ModelLock& lock,
                                 const CancellationToken& token, const DownloadProgress& progress,
                                 const DownloadOptions& options) {
  const stdfs::path model = models_folder / lock.file_name;
  if (is_installed(model, lock)) return model;
  std::error_code ec;
  stdfs::create_directories(models_folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  // The part file sits in the same folder as the model, so the rename stays within one directory
  // and replaces an old model in one step.
  const stdfs::path part = models_folder / (lock.file_name + ".part");
  std::string errors;
  for (const auto& url : lock.urls) {
    Status got = attempt(url, part, lock, token, progress, options);
    if (got) {
      if (::rename(part.c_str(), model.c_str()) != 0) return fail_errno(errno);
      return model;
    }
    // Cancelling applies to the whole request, so the remaining addresses are not tried.
    if (got.error().is_cancelled()) {
      remove_quietly(part);
      return fail(Error::cancelled());
    }
    if (!errors.empty()) errors += "; ";
    errors += url + ": " + failure_text(got.error());
  }
  remove_quietly(part);
  return fail_message("Could not download the background model. " + errors);
}

}  // namespace tz::engines::cutout
