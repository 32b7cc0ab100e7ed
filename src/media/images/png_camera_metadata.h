#pragma once
// PNG camera metadata: the EXIF ("eXIf") chunks and the XMP ("iTXt" keyed XML:com.adobe.xmp)
// chunk of a source PNG, copied byte for byte into a newly encoded derivative right after its
// IHDR chunk. The source is held open and must not change (size and modification time) while
// its chunks are copied; every copied chunk's CRC is verified.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/files/fs.h"
#include "core/threads/cancel.h"
#include "image/codecs/image.h"

namespace tz::media {

struct PngChunkRef {
  uint64_t offset = 0;  // of the chunk's length field
  uint64_t length = 0;  // data length + 12
};

class PngCameraMetadata {
 public:
  PngCameraMetadata(PngCameraMetadata&&) noexcept = default;
  PngCameraMetadata& operator=(PngCameraMetadata&&) noexcept = default;

  const std::vector<PngChunkRef>& chunks() const { return chunks_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  int fd() const { return fd_.get(); }
  // "PNG changed while preserving camera metadata" when the source's size or modification time
  // moved since it was opened.
  Status verify_identity() const;

 private:
  friend Result<std::optional<PngCameraMetadata>> read_png_camera_metadata(
      const std::filesystem::path&, uint32_t, uint32_t, const CancellationToken&);
  PngCameraMetadata() = default;
  fs::Fd fd_;
  uint64_t size_ = 0;
  int64_t mtime_sec_ = 0;
  int64_t mtime_nsec_ = 0;
  std::vector<PngChunkRef> chunks_;
  uint32_t width_ = 0, height_ = 0;
};

// Scans a source PNG for the chunks to copy; nothing when the file is no PNG, when its IHDR
// size differs from the image to be encoded, or when it has no such chunk.
Result<std::optional<PngCameraMetadata>> read_png_camera_metadata(
    const std::filesystem::path& source, uint32_t width, uint32_t height,
    const CancellationToken& cancel);

// Verifies the stored CRC of the chunk whose data starts at `data_offset`.
Status verify_crc(int fd, uint64_t data_offset, uint32_t length, std::string_view type,
                  const CancellationToken& cancel);

// The write adapter between the PNG encoder and the output: buffers the 33 header bytes,
// checks them, writes them, copies the source's chunks, then passes everything through.
class MetadataWriter {
 public:
  MetadataWriter(PngCameraMetadata metadata, const CancellationToken& cancel, int out_fd);
  image::ImageStatus write_all(std::string_view bytes);
  Status flush();
  bool pass_through() const { return pass_through_; }
  const PngCameraMetadata& metadata() const { return metadata_; }

 private:
  image::ImageStatus out(std::string_view bytes);
  PngCameraMetadata metadata_;
  CancellationToken cancel_;
  int out_fd_;
  std::string header_;
  bool pass_through_ = false;
  std::string buffer_;  // 8192-byte output buffer
};

}  // namespace tz::media
