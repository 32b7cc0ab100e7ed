/*
 * Reads exact byte ranges from memory or from an open descriptor. Reads carry their own offset, so
 * calls may come in any order.
 */
#include "image/codecs/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors/io_kinds.h"
#include "core/files/input_access.h"

namespace tz::image {

IoError unexpected_eof() {
  return unexpected_eof_error();
}

Result<std::string> ByteSource::read_string(uint64_t offset, size_t n) const {
  // The buffer is allocated before the read, so a caller taking n from file content has to bound
  // it first.
  std::string s(n, '\0');
  TZ_CHECK(read_exact(offset, s.data(), n));
  return s;
}

Status MemorySource::read_exact(uint64_t offset, char* out, size_t n) const {
  // Testing the offset first keeps the subtraction from wrapping. With 10 bytes, offset 8 and n =
  // 3 leave 2 and fail.
  if (offset > bytes_.size() || bytes_.size() - offset < n)
    return fail(Error::io(unexpected_eof()));
  std::memcpy(out, bytes_.data() + offset, n);
  return {};
}

Result<FileSource> FileSource::open(const std::filesystem::path& p) {
  // A file already opened ("/proc/self/fd/N") is read through its own descriptor; a link at any
  // other name is never followed: a header or an image is read from the file named.
  if (auto held = fs::descriptor_of(p)) {
    // The duplicate gives this object a descriptor of its own to close, leaving the caller's open.
    // Both share one file position, which pread neither uses nor moves.
    fs::Fd own(::fcntl(*held, F_DUPFD_CLOEXEC, 0));
    if (!own) return fail_errno(errno);
    struct stat st {};
    if (::fstat(own.get(), &st) != 0) return fail_errno(errno);
    return FileSource(std::move(own), static_cast<uint64_t>(st.st_size));
  }
  TZ_TRY(fd, fs::open(p, O_RDONLY | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  return FileSource(std::move(fd), static_cast<uint64_t>(st.st_size));
}

Status FileSource::read_exact(uint64_t offset, char* out, size_t n) const {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Zero bytes before n is reached means the file ends here, even if the size taken at opening
    // was larger.
    if (r == 0) return fail(Error::io(unexpected_eof()));
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace tz::image
