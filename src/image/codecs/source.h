#pragma once
// Random-access byte sources for the metadata walkers: an open file read with pread (never
// whole) or a block of memory, so that the same walker serves files and fuzzers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/files/fs.h"

namespace tz::image {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly n bytes at `offset`; a short read is an I/O error of unexpected end of file.
  virtual Status read_exact(uint64_t offset, char* out, size_t n) const = 0;
  Result<std::string> read_string(uint64_t offset, size_t n) const;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Status read_exact(uint64_t offset, char* out, size_t n) const override;

 private:
  std::string_view bytes_;
};

// An open regular file, opened without following a link at its name; its size is taken once
// when it is opened.
class FileSource final : public ByteSource {
 public:
  static Result<FileSource> open(const std::filesystem::path& p);
  uint64_t size() const override { return size_; }
  Status read_exact(uint64_t offset, char* out, size_t n) const override;
  int fd() const { return fd_.get(); }

 private:
  FileSource(fs::Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  fs::Fd fd_;
  uint64_t size_ = 0;
};

// The I/O error of an unexpected end of file.
IoError unexpected_eof();

}  // namespace tz::image
