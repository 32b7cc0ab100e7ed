/*
 * Carries selected metadata chunks from a source PNG into a PNG that is being encoded. A scan of
 * the source records chunk positions, not contents, and keeps the file open; the writer later
 * reads those ranges through the same descriptor while the encoder's output streams past. Both
 * steps rely on the size and modification time taken at open, which are compared again after the
 * scan and around the copy. The caller must call flush() after the last write, because destroying
 * the writer does not.
 */
#include "media/images/png_camera_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/codecs/png_chunks.h"

namespace tz::media {
namespace {

namespace png = image::png;

// Invalid data is marked by EBADMSG so that callers can tell it from other I/O failures.
Error invalid_metadata() {
  return Error::io(IoError::custom("Invalid PNG camera metadata", EBADMSG));
}
Error changed() {
  return Error::io(IoError::custom("PNG changed while preserving camera metadata", EBADMSG));
}
// An error that is not an I/O error, such as a cancellation, survives here as its display text
// alone, so callers that must tell cancellation apart have to ask the token.
image::ImageError adapter_error(const Error& e) {
  const IoError* io = e.io_error();
  return image::ImageError::from_io(io ? *io : IoError::custom(e.display()));
}

// Positioned reads leave the descriptor's file offset alone. Short reads are continued and EINTR
// is retried; end of file before n bytes is an error, so success means the buffer is full.
Status pread_exact(int fd, uint64_t off, char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (r == 0) return fail(Error::io(IoError::custom("failed to fill whole buffer")));
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Status verify_crc(int fd, uint64_t data_offset, uint32_t length, std::string_view type,
                  const CancellationToken& cancel) {
  // A PNG chunk's CRC covers the type and the data but not the length field, so the sum is seeded
  // with the type. An empty chunk skips the loop and compares that seed.
  uint32_t crc = png::crc32(0, type);
  std::string buf;
  uint64_t done = 0;
  while (done < length) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    size_t n = static_cast<size_t>(std::min<uint64_t>(65536, length - done));
    buf.resize(n);
    TZ_CHECK(pread_exact(fd, data_offset + done, buf.data(), n));
    crc = png::crc32(crc, buf);
    done += n;
  }
  char stored[4];
  TZ_CHECK(pread_exact(fd, data_offset + length, stored, 4));
  if (png::be32(std::string_view(stored, 4), 0) != crc) return fail(invalid_metadata());
  return {};
}

// Looks at the open file rather than the path, so another file renamed over the path does not
// count as a change.
Status PngCameraMetadata::verify_identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_errno(errno);
  if (static_cast<uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_sec_ ||
      st.st_mtim.tv_nsec != mtime_nsec_)
    return fail(changed());
  return {};
}

Result<std::optional<PngCameraMetadata>> read_png_camera_metadata(
    const std::filesystem::path& source, uint32_t width, uint32_t height,
    const CancellationToken& cancel) {
  using Out = std::optional<PngCameraMetadata>;
  if (cancel.cancelled()) return fail(Error::cancelled());
  PngCameraMetadata m;
  TZ_TRY(fd, fs::open(source, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  m.fd_ = std::move(fd);
  m.size_ = static_cast<uint64_t>(st.st_size);
  m.mtime_sec_ = st.st_mtim.tv_sec;
  m.mtime_nsec_ = st.st_mtim.tv_nsec;
  const uint64_t size = m.size_;
  const int f = m.fd_.get();
  if (size < 8) return Out{};
  char sig[8];
  TZ_CHECK(pread_exact(f, 0, sig, 8));
  if (std::string_view(sig, 8) != png::kSignature) return Out{};
  // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 length, 4 type, 13 data and 4 CRC.
  if (size < 33) return fail(invalid_metadata());
  char ihdr[25];
  TZ_CHECK(pread_exact(f, 8, ihdr, 25));
  std::string_view ih(ihdr, 25);
  if (png::be32(ih, 0) != 13 || ih.substr(4, 4) != "IHDR") return fail(invalid_metadata());
  TZ_CHECK(verify_crc(f, 16, 13, "IHDR", cancel));
  m.width_ = png::be32(ih, 8);
  m.height_ = png::be32(ih, 12);
  // A size mismatch is no error: the derivative is simply made without the metadata.
  if (m.width_ != width || m.height_ != height) return Out{};
  uint64_t p = 33;
  bool idat = false;
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // 12 bytes is the smallest possible chunk. The first test keeps p + 12 from wrapping; a file
    // that runs out before IEND fails here.
    if (p > UINT64_MAX - 12 || p + 12 > size) return fail(invalid_metadata());
    char head[8];
    TZ_CHECK(pread_exact(f, p, head, 8));
    std::string_view h(head, 8);
    uint32_t len = png::be32(h, 0);
    std::string_view type = h.substr(4, 4);
    // Start of the next chunk: a chunk at 33 with 100 data bytes ends at 33 + 100 + 12 = 145.
    uint64_t e = p + uint64_t{len} + 12;
    if (e > size) return fail(invalid_metadata());
    if (type == "eXIf") {
      TZ_CHECK(verify_crc(f, p + 8, len, type, cancel));
      m.chunks_.push_back({p, uint64_t{len} + 12});
    } else if (type == "iTXt") {
      if (len > 0) {
        // An iTXt keyword has at most 79 bytes before its zero byte, so 80 bytes are enough to
        // recognise it.
        size_t n = std::min<uint32_t>(len, 80);
        std::string data(n, '\0');
        TZ_CHECK(pread_exact(f, p + 8, data.data(), n));
        // Requiring the first zero byte at index 17 rejects longer keywords that merely begin with
        // the XMP one.
        if (data.find('\0') == 17 && std::string_view(data).substr(0, 17) == png::kXmpKeyword) {
          TZ_CHECK(verify_crc(f, p + 8, len, type, cancel));
          m.chunks_.push_back({p, uint64_t{len} + 12});
        }
      }
    } else if (type == "IDAT") {
      idat = true;
    } else if (type == "IEND") {
      // IEND must be empty, follow image data and end exactly at the end of the file, so trailing
      // bytes are refused.
      if (len != 0 || !idat || e != size) return fail(invalid_metadata());
      TZ_CHECK(verify_crc(f, p + 8, len, type, cancel));
      break;
    } else if (type == "IHDR") {
      return fail(invalid_metadata());
    }
    p = e;
  }
  TZ_CHECK(m.verify_identity());
  if (m.chunks_.empty()) return Out{};
  return Out(std::move(m));
}

// out_fd is borrowed: it must stay open until flush() and is not closed here.
MetadataWriter::MetadataWriter(PngCameraMetadata metadata, const CancellationToken& cancel,
                               int out_fd)
    : metadata_(std::move(metadata)), cancel_(cancel), out_fd_(out_fd) {
  header_.reserve(33);
  buffer_.reserve(8192);
}

image::ImageStatus MetadataWriter::out(std::string_view bytes) {
  // Flushing before a large write keeps the byte order. With 8000 bytes buffered, 300 more would
  // make 8300, so the 8000 go out first and the 300 are buffered.
  if (buffer_.size() + bytes.size() > 8192) {
    if (auto r = flush(); !r) return std::unexpected(adapter_error(r.error()));
  }
  if (bytes.size() >= 8192) {
    if (auto r = fs::write_all(out_fd_, bytes); !r)
      return std::unexpected(adapter_error(r.error()));
    return {};
  }
  buffer_.append(bytes);
  return {};
}

Status MetadataWriter::flush() {
  if (!buffer_.empty()) {
    TZ_CHECK(fs::write_all(out_fd_, buffer_));
    buffer_.clear();
  }
  return {};
}

// The encoder may cut its output anywhere. Pieces of 8 and 40 bytes give the header 8 and then 25;
// the remaining 15 go out after the copied chunks.
image::ImageStatus MetadataWriter::write_all(std::string_view bytes) {
  auto cancelled = [] {
    return std::unexpected(
        image::ImageError::from_io(IoError::custom("PNG metadata preservation cancelled")));
  };
  if (cancel_.cancelled()) return cancelled();
  if (pass_through_) return out(bytes);
  size_t take = std::min(bytes.size(), 33 - header_.size());
  header_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (header_.size() < 33) return {};
  std::string_view h = header_;
  if (h.substr(0, 8) != png::kSignature || h.substr(12, 4) != "IHDR" ||
      png::be32(h, 16) != metadata_.width() || png::be32(h, 20) != metadata_.height())
    return std::unexpected(adapter_error(invalid_metadata()));
  if (auto r = metadata_.verify_identity(); !r) return std::unexpected(adapter_error(r.error()));
  if (auto r = out(h); !r) return r;
  std::string buf;
  // The ranges include length, type and CRC, so nothing has to be recomputed.
  for (const auto& c : metadata_.chunks()) {
    uint64_t done = 0;
    while (done < c.length) {
      if (cancel_.cancelled()) return cancelled();
      size_t n = static_cast<size_t>(std::min<uint64_t>(65536, c.length - done));
      buf.resize(n);
      if (auto r = pread_exact(metadata_.fd(), c.offset + done, buf.data(), n); !r)
        return std::unexpected(adapter_error(r.error()));
      if (auto r = out(buf); !r) return r;
      done += n;
    }
  }
  if (auto r = metadata_.verify_identity(); !r) return std::unexpected(adapter_error(r.error()));
  // Set after the last chunk is out; a caller that still sees false knows the header was never
  // completed.
  pass_through_ = true;
  return out(bytes);
}

}  // namespace tz::media
