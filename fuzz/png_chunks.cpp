// Fuzzes the PNG chunk walkers: the header-only reader, the focal candidate reader and the
// camera-metadata scan (through a memory file), and the full decoder under a small limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engines/colmap/temporary_png_focal_workaround.h"
#include "image/header.h"
#include "image/image.h"
#include "media/png_camera_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tz::image::read_header(tz::image::MemorySource(bytes), [](std::string_view) {});
  (void)tz::image::decode_memory(bytes, 1 << 22);
  static const std::string path = "/tmp/tz-fuzz-png-" + std::to_string(::getpid()) + ".png";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)tz::engines::temporary_png_focal_workaround::read_candidate("x.png", path);
  tz::CancellationToken token;
  auto header = tz::image::read_header(tz::image::MemorySource(bytes));
  if (header) (void)tz::media::read_png_camera_metadata(path, header->width, header->height, token);
  return 0;
}
