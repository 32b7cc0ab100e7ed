// Fuzzes the text COLMAP model reader: the input is split into cameras.txt, images.txt and
// points3D.txt at its first two NUL bytes; a model that parses is validated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sfm/model/colmap_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t first = in.find('\0');
  if (first == std::string_view::npos) return 0;
  size_t second = in.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  auto model = tz::sfm::parse_model_text(
      in.substr(0, first), in.substr(first + 1, second - first - 1), in.substr(second + 1));
  if (model) (void)model->validate();
  return 0;
}
