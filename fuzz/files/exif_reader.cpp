// Fuzzes the EXIF readers: the strict block reader with its typed views, both orientation
// readers and libexif's general tag reading.
#include <cstdint>
#include <string_view>

#include "image/metadata/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace tz::image;
  if (auto block = parse_exif(bytes)) {
    for (auto ifd :
         {ExifIfd::Primary, ExifIfd::Exif, ExifIfd::Gps, ExifIfd::Interop, ExifIfd::Thumbnail})
      for (const auto& e : block->entries(ifd)) {
        (void)e.rationals();
        (void)e.srationals();
        (void)e.unsigned_values();
        (void)e.ascii_strings();
      }
    (void)block->gps();
    (void)block->orientation();
  }
  (void)exif_orientation_lenient(bytes);
  (void)exif_orientation_strict(bytes);
  if (auto tags = LibexifTags::load(bytes)) (void)tags->text(ExifIfd::Primary, 0x010F);
  return 0;
}
