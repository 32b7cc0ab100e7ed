// Fuzzes the PNG chunk walkers: the header-only reader, the focal candidate reader and the
// camera-metadata scan (through a memory file, memfd_create), and the full decoder under a small
// limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engines/colmap/temporary_png_focal_workaround.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"
#include "media/images/png_camera_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tz::image::read_header(tz::image::MemorySource(bytes), [](std::string_view) {});
  (void)tz::image::decode_memory(bytes, 1 << 22);
  // The readers that take a path get a memory file: nothing is left in the temporary folder.
  static const int fd = ::memfd_create("tz-fuzz-png", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  for (size_t off = 0; off < size;) {
    const ssize_t n = ::pwrite(fd, data + off, size - off, static_cast<off_t>(off));
    if (n <= 0) return 0;
    off += static_cast<size_t>(n);
  }
  (void)tz::engines::temporary_png_focal_workaround::read_candidate("x.png", path);
  tz::CancellationToken token;
  auto header = tz::image::read_header(tz::image::MemorySource(bytes));
  if (header) (void)tz::media::read_png_camera_metadata(path, header->width, header->height, token);
  return 0;
}
