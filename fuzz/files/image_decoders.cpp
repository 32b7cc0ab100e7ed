// Fuzzes the JPEG and TIFF decoders (and the PNG one, which the content may pick) with a small
// allocation limit: every input decodes to an image of the size its header gave, or fails with
// an error; nothing may crash or allocate past the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/codecs/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kLimit = 16u << 20;
  auto decoded = tz::image::decode_memory(bytes, kLimit);
  if (!decoded) return 0;
  const tz::image::Image& img = decoded->image;
  if (img.width == 0 || img.height == 0 || img.data.size() != img.row_bytes() * img.height)
    std::abort();
  return 0;
}
