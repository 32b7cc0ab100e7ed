// Fuzzes the strict XML reader through the XMP focal-field walk and the positive-number rule.
#include <cstdint>
#include <string_view>

#include "engines/colmap/temporary_png_focal_workaround.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace w = tz::engines::temporary_png_focal_workaround;
  if (auto fields = w::xmp_fields(text)) (void)w::focal_pixels(*fields, 40, 30);
  (void)w::positive_number(text.substr(0, 64));
  return 0;
}
