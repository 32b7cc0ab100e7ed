#pragma once
// EXIF blocks: a strict reader of the TIFF-structured EXIF block (the bytes after "Exif\0\0" in a
// JPEG APP1 segment, or the data of a PNG eXIf chunk) with typed access to the entries of the
// primary, EXIF, GPS, interoperability and thumbnail IFDs, the GPS tags that georeferencing
// reads, and the two orientation readers of image inspection (a lenient one that falls back to 1
// and a strict one that refuses malformed blocks). General tag reading with libexif's names and
// formatting is offered by LibexifTags.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::image {

enum class ByteOrder { Little, Big };

// TIFF field types 1 to 12.
enum class ExifType : uint16_t {
  Byte = 1,
  Ascii = 2,
  Short = 3,
  Long = 4,
  Rational = 5,
  SByte = 6,
  Undefined = 7,
  SShort = 8,
  SLong = 9,
  SRational = 10,
  Float = 11,
  Double = 12,
};
size_t exif_type_size(ExifType t);

enum class ExifIfd { Primary, Exif, Gps, Interop, Thumbnail };

struct Rational {
  uint32_t num = 0;
  uint32_t den = 0;
  bool operator==(const Rational&) const = default;
  // num / den, or nothing when the denominator is 0.
  std::optional<double> value() const;
};
struct SRational {
  int32_t num = 0;
  int32_t den = 0;
  bool operator==(const SRational&) const = default;
  std::optional<double> value() const;
};

struct ExifEntry {
  uint16_t tag = 0;
  ExifType type = ExifType::Undefined;
  uint32_t count = 0;
  std::string data;  // the count × size value bytes, in the block's byte order
  ByteOrder order = ByteOrder::Little;

  // Typed views; each returns nothing when the entry has another type.
  std::optional<std::vector<Rational>> rationals() const;
  std::optional<std::vector<SRational>> srationals() const;
  // BYTE, SHORT or LONG values widened to 32 bits.
  std::optional<std::vector<uint32_t>> unsigned_values() const;
  // ASCII: the strings separated by NUL, the final NUL removed from each (raw bytes).
  std::optional<std::vector<std::string>> ascii_strings() const;
};

// GPS tag numbers of the GPS IFD.
namespace gps_tag {
inline constexpr uint16_t kLatitudeRef = 1;
inline constexpr uint16_t kLatitude = 2;
inline constexpr uint16_t kLongitudeRef = 3;
inline constexpr uint16_t kLongitude = 4;
inline constexpr uint16_t kAltitudeRef = 5;
inline constexpr uint16_t kAltitude = 6;
inline constexpr uint16_t kMapDatum = 18;
inline constexpr uint16_t kHPositioningError = 31;
}  // namespace gps_tag

// The GPS entries of one block, each kept as stored (type and count are the caller's checks).
struct GpsTags {
  const ExifEntry* latitude_ref = nullptr;
  const ExifEntry* latitude = nullptr;
  const ExifEntry* longitude_ref = nullptr;
  const ExifEntry* longitude = nullptr;
  const ExifEntry* altitude_ref = nullptr;
  const ExifEntry* altitude = nullptr;
  const ExifEntry* map_datum = nullptr;
  const ExifEntry* h_positioning_error = nullptr;
};

class ExifBlock {
 public:
  ByteOrder order() const { return order_; }
  // The first entry with this tag in the IFD, or nullptr.
  const ExifEntry* find(ExifIfd ifd, uint16_t tag) const;
  const std::vector<ExifEntry>& entries(ExifIfd ifd) const;
  // Whether the block has a GPS IFD with at least one entry.
  bool has_gps() const { return !entries(ExifIfd::Gps).empty(); }
  GpsTags gps() const;
  // Orientation (tag 0x0112) of the primary image when it is SHORT × 1 with a value 1 to 8.
  std::optional<uint8_t> orientation() const;

 private:
  friend Result<class ExifBlock> parse_exif(std::string_view block);
  ByteOrder order_ = ByteOrder::Little;
  std::map<ExifIfd, std::vector<ExifEntry>> ifds_;
};

// Strict reader of a TIFF-structured block. A leading "Exif\0\0" is dropped. Refused (plain
// message "Invalid EXIF block: ..."): a bad byte order or magic, an IFD, entry, value or pointer
// outside the block, an unknown field type, an IFD reached twice, more than 4,096 entries in all.
Result<ExifBlock> parse_exif(std::string_view block);

// The lenient orientation of image inspection: 1 unless the first IFD holds a usable
// orientation entry (tag 0x0112, SHORT, count 1, value 1 to 8). Never fails.
uint8_t exif_orientation_lenient(std::string_view block);

// The strict orientation of image decoding: a malformed header or IFD, or an orientation entry
// that is not SHORT × 1 with a value 1 to 8, is refused; no entry gives 1.
Result<uint8_t> exif_orientation_strict(std::string_view block);

// General EXIF tag reading through libexif (lenient, as cameras write them).
class LibexifTags {
 public:
  static std::optional<LibexifTags> load(std::string_view block);
  ~LibexifTags();
  LibexifTags(LibexifTags&&) noexcept;
  LibexifTags& operator=(LibexifTags&&) noexcept;

  // libexif's display text of a tag in the IFD, or nothing when absent.
  std::optional<std::string> text(ExifIfd ifd, uint16_t tag) const;
  // The raw entry as libexif read it (format, component count, bytes).
  std::optional<ExifEntry> entry(ExifIfd ifd, uint16_t tag) const;

 private:
  LibexifTags() = default;
  void* data_ = nullptr;  // ExifData*
};

}  // namespace tz::image
