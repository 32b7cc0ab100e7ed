// Fuzzes the binary COLMAP model reader: the input is split into cameras.bin, images.bin and
// points3D.bin by two little-endian 16-bit lengths at its start; a model that parses is validated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sfm/model/colmap_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t a = data[0] | (data[1] << 8);
  const size_t b = data[2] | (data[3] << 8);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t ca = a < rest.size() ? a : rest.size();
  std::string_view cameras = rest.substr(0, ca);
  rest.remove_prefix(ca);
  const size_t cb = b < rest.size() ? b : rest.size();
  std::string_view images = rest.substr(0, cb);
  rest.remove_prefix(cb);
  auto model = tz::sfm::parse_model_binary(cameras, images, rest);
  if (model) (void)model->validate();
  (void)tz::sfm::parse_cameras_binary(cameras);
  return 0;
}
