#pragma once
// Bounded reading of COLMAP model files: a buffered little-endian reader of binary files that
// knows its position, so that a count read from the file is checked against the bytes that remain
// before anything is reserved or skipped, and a line reader of text files. Both hold one 8 KiB
// buffer (and the current line), whatever the size of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/files/fs.h"

namespace tz::sfm {
Error invalid();  // the incomplete-model failure (colmap_model.h)
}  // namespace tz::sfm

namespace tz::sfm::detail {

Error unexpected_eof();     // the I/O case for a file that ends inside a fixed field
Error invalid_utf8_text();  // the I/O case for a text file that is not UTF-8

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
  // Exactly n bytes; an early end of the file is the I/O case.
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
  Result<uint64_t> u64() { return get<uint64_t>(); }
  // Bytes of the file after the position (0 when the file shrank under the reader).
  uint64_t remaining() const { return size_ > pos_ ? size_ - pos_ : 0; }
  uint64_t position() const { return pos_; }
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
  // A record count, accepted only when the rest of the file can hold that many records of
  // `min_size` bytes; otherwise the incomplete-model failure.
  Result<uint64_t> count(uint64_t min_size) {
    TZ_TRY(n, u64());
    if (n > remaining() / min_size) return std::unexpected(invalid());
    return n;
  }
  // Bytes up to the next 0x00 (consumed); nullopt when more than `max` bytes come before it.
  Result<std::optional<std::string>> name(size_t max) {
    std::string out;
    for (;;) {
      if (at_ == len_) TZ_CHECK(fill());
      const char* start = buf_.data() + at_;
      const size_t avail = len_ - at_;
      const void* nul = std::memchr(start, 0, avail);
      const size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : avail;
      if (out.size() + take > max) return std::optional<std::string>{};
      out.append(start, take);
      at_ += take;
      pos_ += take;
      if (nul) {
        ++at_;
        ++pos_;
        return std::optional<std::string>(std::move(out));
      }
    }
  }
  // True at the end of the file; an I/O failure is reported.
  Result<bool> at_end() {
    if (at_ < len_) return false;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      at_ = 0;
      len_ = static_cast<size_t>(n);
      return n == 0;
    }
  }

 private:
  Status fill() {
    TZ_TRY(end, at_end());
    if (end) return fail(unexpected_eof());
    return {};
  }
  fs::Fd fd_;
  std::array<char, 8192> buf_{};
  size_t at_ = 0, len_ = 0;
  uint64_t pos_ = 0, size_ = 0;
};

// Lines of a text file read through an 8 KiB buffer: separated by LF, a CR before the LF removed,
// a final line without LF counted. A line that is not UTF-8 is the I/O case.
class TextLines final {
 public:
  static Result<TextLines> open(const std::filesystem::path& p) {
    TextLines t;
    TZ_TRY(fd, fs::open(p, O_RDONLY));
    t.fd_ = std::move(fd);
    return t;
  }
  // False at the end of the file. The line stays valid until the next call.
  Result<bool> next_line(std::string_view& line);

 private:
  fs::Fd fd_;
  std::array<char, 8192> buf_{};
  size_t at_ = 0, len_ = 0;
  bool eof_ = false;
  std::string line_;
};

}  // namespace tz::sfm::detail
