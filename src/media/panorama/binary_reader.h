#pragma once
// A buffered little-endian reader of COLMAP binary files that knows its position, so that a
// count read from the file can be checked against the bytes that remain before it is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.h"
#include "core/fs.h"

namespace tz::media::detail {

// Reads exactly through an 8 KiB buffer; tracks the position for the skip checks.
class BinaryReader final {
 public:
  static Result<BinaryReader> open(const std::filesystem::path& p) {
    BinaryReader r;
    TZ_TRY(fd, fs::open(p, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    r.fd_ = std::move(fd);
    r.size_ = static_cast<uint64_t>(st.st_size);
    return r;
  }
  Status read(void* out, size_t n) {
    auto* o = static_cast<char*>(out);
    while (n > 0) {
      if (at_ == len_) TZ_CHECK(fill());
      size_t take = std::min(n, len_ - at_);
      std::memcpy(o, buf_.data() + at_, take);
      at_ += take;
      o += take;
      n -= take;
      pos_ += take;
    }
    return {};
  }
  template <class T>
  Result<T> get() {
    T v{};
    TZ_CHECK(read(&v, sizeof v));
    return v;  // the files are little-endian, as is every supported host
  }
  uint64_t remaining() const { return size_ - pos_; }
  Status skip(uint64_t n) {
    uint64_t buffered = len_ - at_;
    if (n <= buffered) {
      at_ += static_cast<size_t>(n);
      pos_ += n;
      return {};
    }
    pos_ += n;
    at_ = len_ = 0;
    if (::lseek(fd_.get(), static_cast<off_t>(pos_), SEEK_SET) < 0) return fail_errno(errno);
    return {};
  }

 private:
  Status fill() {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      if (n == 0) return fail(Error::io(IoError::custom("failed to fill whole buffer", 0)));
      at_ = 0;
      len_ = static_cast<size_t>(n);
      return {};
    }
  }
  fs::Fd fd_;
  std::array<char, 8192> buf_{};
  size_t at_ = 0, len_ = 0;
  uint64_t pos_ = 0, size_ = 0;
};

}  // namespace tz::media::detail
