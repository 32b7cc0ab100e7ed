/*
 * Parses TIFF-structured EXIF blocks, with or without the leading header, in three independent
 * ways. The strict parser walks the directories into an ExifBlock that owns copies of the value
 * bytes, and the typed accessors decode those bytes later in the entry's recorded byte order. Two
 * small readers look at the first directory for the orientation alone and differ in how they treat
 * malformed input. LibexifTags hands the block to libexif and turns its entries into the same
 * ExifEntry type, so the typed accessors serve both sources.
 */
#include "image/metadata/exif.h"

#include <libexif/exif-data.h>

#include <fmt/format.h>
#include <cstring>
#include <set>

namespace tz::image {
namespace {

// The length is explicit because a view built from the literal alone would end at the first NUL.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};

std::string_view strip_header(std::string_view b) {
  if (b.starts_with(kExifHeader)) b.remove_prefix(kExifHeader.size());
  return b;
}

// Neither rd16 nor rd32 checks bounds: the caller makes sure that 2 or 4 bytes exist at `at`.
uint16_t rd16(std::string_view b, size_t at, ByteOrder o) {
  auto x = static_cast<uint8_t>(b[at]), y = static_cast<uint8_t>(b[at + 1]);
  return o == ByteOrder::Little ? static_cast<uint16_t>(x | (y << 8))
                                : static_cast<uint16_t>((x << 8) | y);
}
uint32_t rd32(std::string_view b, size_t at, ByteOrder o) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The most significant byte goes in first. Little-endian 2A 00 00 00 is therefore read from
    // index 3 down to 0 and gives 42.
    uint32_t byte = static_cast<uint8_t>(b[at + (o == ByteOrder::Little ? 3 - i : i)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::optional<ByteOrder> byte_order(std::string_view b) {
  if (b.size() < 2) return std::nullopt;
  if (b[0] == 'I' && b[1] == 'I') return ByteOrder::Little;
  if (b[0] == 'M' && b[1] == 'M') return ByteOrder::Big;
  return std::nullopt;
}

Error invalid(std::string_view why) {
  return Error::message(fmt::format("Invalid EXIF block: {}", why));
}

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;
constexpr uint16_t kInteropPointer = 0xA005;
constexpr size_t kMaxEntries = 4096;

}  // namespace

size_t exif_type_size(ExifType t) {
  switch (t) {
    case ExifType::Byte:
    case ExifType::Ascii:
    case ExifType::SByte:
    case ExifType::Undefined:
      return 1;
    case ExifType::Short:
    case ExifType::SShort:
      return 2;
    case ExifType::Long:
    case ExifType::SLong:
    case ExifType::Float:
      return 4;
    case ExifType::Rational:
    case ExifType::SRational:
    case ExifType::Double:
      return 8;
  }
  // Reached only by a value outside the enumeration; parse_exif refuses such types before asking
  // for a size.
  return 0;
}

std::optional<double> Rational::value() const {
  if (den == 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}
std::optional<double> SRational::value() const {
  if (den == 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

std::optional<std::vector<Rational>> ExifEntry::rationals() const {
  if (type != ExifType::Rational) return std::nullopt;
  std::vector<Rational> out;
  // A trailing piece shorter than 8 bytes is ignored, so the result may be empty though the type
  // matches.
  for (size_t i = 0; i + 8 <= data.size(); i += 8)
    out.push_back({rd32(data, i, order), rd32(data, i + 4, order)});
  return out;
}

std::optional<std::vector<SRational>> ExifEntry::srationals() const {
  if (type != ExifType::SRational) return std::nullopt;
  std::vector<SRational> out;
  for (size_t i = 0; i + 8 <= data.size(); i += 8)
    out.push_back({static_cast<int32_t>(rd32(data, i, order)),
                   static_cast<int32_t>(rd32(data, i + 4, order))});
  return out;
}

std::optional<std::vector<uint32_t>> ExifEntry::unsigned_values() const {
  std::vector<uint32_t> out;
  switch (type) {
    case ExifType::Byte:
      for (char c : data) out.push_back(static_cast<uint8_t>(c));
      return out;
    case ExifType::Short:
      for (size_t i = 0; i + 2 <= data.size(); i += 2) out.push_back(rd16(data, i, order));
      return out;
    case ExifType::Long:
      for (size_t i = 0; i + 4 <= data.size(); i += 4) out.push_back(rd32(data, i, order));
      return out;
    default:
      return std::nullopt;
  }
}

// "a\0b\0" gives "a" and "b", two NULs in a row give an empty string between them, and a last
// string without NUL is kept. Empty data gives an empty list, not nothing.
std::optional<std::vector<std::string>> ExifEntry::ascii_strings() const {
  if (type != ExifType::Ascii) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = data;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    if (nul == std::string_view::npos) {
      out.emplace_back(rest);
      break;
    }
    out.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return out;
}

const std::vector<ExifEntry>& ExifBlock::entries(ExifIfd ifd) const {
  // One shared empty list lets an absent IFD be returned by reference.
  static const std::vector<ExifEntry> kNone;
  auto it = ifds_.find(ifd);
  return it == ifds_.end() ? kNone : it->second;
}

// The pointer leads into the block's own list, so it must not outlive the block. The same holds
// for the pointers gps() collects.
const ExifEntry* ExifBlock::find(ExifIfd ifd, uint16_t tag) const {
  for (const auto& e : entries(ifd))
    if (e.tag == tag) return &e;
  return nullptr;
}

GpsTags ExifBlock::gps() const {
  GpsTags g;
  g.latitude_ref = find(ExifIfd::Gps, gps_tag::kLatitudeRef);
  g.latitude = find(ExifIfd::Gps, gps_tag::kLatitude);
  g.longitude_ref = find(ExifIfd::Gps, gps_tag::kLongitudeRef);
  g.longitude = find(ExifIfd::Gps, gps_tag::kLongitude);
  g.altitude_ref = find(ExifIfd::Gps, gps_tag::kAltitudeRef);
  g.altitude = find(ExifIfd::Gps, gps_tag::kAltitude);
  g.map_datum = find(ExifIfd::Gps, gps_tag::kMapDatum);
  g.h_positioning_error = find(ExifIfd::Gps, gps_tag::kHPositioningError);
  return g;
}

std::optional<uint8_t> ExifBlock::orientation() const {
  const ExifEntry* e = find(ExifIfd::Primary, kOrientationTag);
  if (!e || e->type != ExifType::Short || e->count != 1) return std::nullopt;
  auto v = e->unsigned_values();
  if (!v || v->empty() || (*v)[0] < 1 || (*v)[0] > 8) return std::nullopt;
  return static_cast<uint8_t>((*v)[0]);
}

// Directories are read from a work list that starts with the primary IFD and grows as pointers are
// met. Every offset is checked against the block before it is read, and the first violation
// discards the whole result.
Result<ExifBlock> parse_exif(std::string_view raw) {
  std::string_view b = strip_header(raw);
  auto order = byte_order(b);
  if (!order) return fail(invalid("byte order"));
  if (b.size() < 8) return fail(invalid("header"));
  if (rd16(b, 2, *order) != 42) return fail(invalid("magic"));
  ExifBlock block;
  block.order_ = *order;
  // Offsets already read. A directory that points back to itself or to an earlier one would
  // otherwise keep the loop going.
  std::set<uint32_t> visited;
  size_t total = 0;

  struct Pending {
    ExifIfd ifd;
    uint32_t offset;
  };
  // Taken from the back, so the directory added last is read first; the thumbnail IFD, if there is
  // one, comes before the EXIF and GPS ones.
  std::vector<Pending> queue{{ExifIfd::Primary, rd32(b, 4, *order)}};
  while (!queue.empty()) {
    Pending p = queue.back();
    queue.pop_back();
    if (!visited.insert(p.offset).second) return fail(invalid("IFD reached twice"));
    // Widened to 64 bits so that adding to an offset near 2^32 cannot wrap past the bounds checks.
    uint64_t off = p.offset;
    if (off + 2 > b.size()) return fail(invalid("IFD outside the block"));
    uint16_t count = rd16(b, off, *order);
    // Two count bytes, then 12 bytes an entry: 2 entries at offset 8 end at 8 + 2 + 24 = 34.
    uint64_t end = off + 2 + uint64_t{12} * count;
    if (end > b.size()) return fail(invalid("IFD entries outside the block"));
    total += count;
    if (total > kMaxEntries) return fail(invalid("too many entries"));
    // This reference stays valid while sub-IFDs are added to the map below, because std::map does
    // not move its elements.
    auto& list = block.ifds_[p.ifd];
    for (uint16_t i = 0; i < count; ++i) {
      uint64_t at = off + 2 + uint64_t{12} * i;
      ExifEntry e;
      e.order = *order;
      e.tag = rd16(b, at, *order);
      uint16_t type = rd16(b, at + 2, *order);
      if (type < 1 || type > 12) return fail(invalid("unknown field type"));
      e.type = static_cast<ExifType>(type);
      e.count = rd32(b, at + 4, *order);
      // The product needs 64 bits: 0x20000001 values of 8 bytes would wrap to 8 in 32 bits and
      // pass the check.
      uint64_t size = uint64_t{e.count} * exif_type_size(e.type);
      // Values of up to 4 bytes sit in the entry itself, at its start in either byte order; larger
      // ones are reached through an offset. One SHORT takes 2 bytes in place, while three
      // RATIONALs take 24 bytes elsewhere.
      if (size <= 4) {
        e.data.assign(b.substr(at + 8, size));
      } else {
        uint64_t value_off = rd32(b, at + 8, *order);
        if (value_off + size > b.size()) return fail(invalid("value outside the block"));
        e.data.assign(b.substr(value_off, size));
      }
      // A pointer tag counts only in its proper parent; in another directory it is kept as an
      // ordinary entry.
      bool pointer =
          (p.ifd == ExifIfd::Primary && (e.tag == kExifPointer || e.tag == kGpsPointer)) ||
          (p.ifd == ExifIfd::Exif && e.tag == kInteropPointer);
      if (pointer) {
        if ((e.type != ExifType::Long && e.type != ExifType::Undefined &&
             e.type != ExifType::Short) ||
            e.count != 1)
          return fail(invalid("IFD pointer"));
        // An UNDEFINED pointer of count 1 holds one byte and cannot carry an offset. It becomes
        // UINT32_MAX, which is refused when the work list reaches it.
        uint32_t target = e.type == ExifType::Short ? rd16(e.data, 0, *order)
                          : e.data.size() >= 4      ? rd32(e.data, 0, *order)
                                                    : UINT32_MAX;
        ExifIfd sub = e.tag == kExifPointer  ? ExifIfd::Exif
                      : e.tag == kGpsPointer ? ExifIfd::Gps
                                             : ExifIfd::Interop;
        if (block.ifds_.count(sub)) return fail(invalid("IFD pointer given twice"));
        // Creating the empty list now marks the directory as claimed, so a second pointer to the
        // same kind is caught even before the first is read.
        block.ifds_[sub];
        queue.push_back({sub, target});
      }
      list.push_back(std::move(e));
    }
    // Only the primary IFD's link is followed, to the thumbnail. Its 4 bytes must be present even
    // when they hold 0, which means no further directory.
    if (p.ifd == ExifIfd::Primary) {
      if (end + 4 > b.size()) return fail(invalid("next IFD pointer outside the block"));
      uint32_t next = rd32(b, end, *order);
      if (next != 0) queue.push_back({ExifIfd::Thumbnail, next});
    }
  }
  return block;
}

uint8_t exif_orientation_lenient(std::string_view raw) {
  std::string_view b = strip_header(raw);
  if (b.size() < 4) return 1;
  auto order = byte_order(b);
  if (!order) return 1;
  if (rd16(b, 2, *order) != 42) return 1;
  if (b.size() < 8) return 1;
  uint64_t off = rd32(b, 4, *order);
  if (off + 2 > b.size()) return 1;
  // At most 1024 entries are examined, whatever the count field claims.
  uint32_t count = std::min<uint32_t>(rd16(b, off, *order), 1024);
  if (count == 0) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = off + 2 + uint64_t{12} * i;
    // An entry cut off by the end of the block is passed over, where the strict reader refuses the
    // whole directory.
    if (at + 12 > b.size()) continue;
    if (rd16(b, at, *order) != kOrientationTag || rd16(b, at + 2, *order) != 3 ||
        rd32(b, at + 4, *order) != 1)
      continue;
    uint16_t v = rd16(b, at + 8, *order);
    // The first entry of the right type and count decides: a value of 9 gives 1 without looking
    // further. An entry of another type or count was skipped above, so a later one can still
    // supply the value.
    return v >= 1 && v <= 8 ? static_cast<uint8_t>(v) : 1;
  }
  return 1;
}

Result<uint8_t> exif_orientation_strict(std::string_view raw) {
  std::string_view b = strip_header(raw);
  auto bad = [] { return fail_message("Invalid EXIF orientation"); };
  if (b.size() < 8) return bad();
  auto order = byte_order(b);
  if (!order || rd16(b, 2, *order) != 42) return bad();
  uint64_t off = rd32(b, 4, *order);
  if (off + 2 > b.size()) return bad();
  uint64_t count = rd16(b, off, *order);
  // The whole entry table must fit, which covers every fixed-offset read in the loop.
  if (off + 12 * count + 2 > b.size()) return bad();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = off + 2 + 12 * i;
    // Unlike in the lenient reader, the first orientation tag settles the result even when its
    // type or count is wrong, since that is an error here.
    if (rd16(b, at, *order) != kOrientationTag) continue;
    uint16_t v = rd16(b, at + 8, *order);
    if (rd16(b, at + 2, *order) != 3 || rd32(b, at + 4, *order) != 1 || v < 1 || v > 8)
      return bad();
    return static_cast<uint8_t>(v);
  }
  return uint8_t{1};
}

// ---- libexif ------------------------------------------------------------------------------

namespace {
::ExifIfd to_libexif(ExifIfd ifd) {
  switch (ifd) {
    case ExifIfd::Primary:
      return EXIF_IFD_0;
    case ExifIfd::Exif:
      return EXIF_IFD_EXIF;
    case ExifIfd::Gps:
      return EXIF_IFD_GPS;
    case ExifIfd::Interop:
      return EXIF_IFD_INTEROPERABILITY;
    case ExifIfd::Thumbnail:
      return EXIF_IFD_1;
  }
  return EXIF_IFD_0;
}
::ExifEntry* lookup(void* data, ExifIfd ifd, uint16_t tag) {
  // The header keeps the pointer as void* so that it need not include libexif. A moved-from object
  // holds null and must not be queried.
  auto* d = static_cast<::ExifData*>(data);
  return exif_content_get_entry(d->ifd[to_libexif(ifd)], static_cast<ExifTag>(tag));
}
}  // namespace

std::optional<LibexifTags> LibexifTags::load(std::string_view block) {
  // libexif expects the header in front of the block; stripping first leaves exactly one,
  // whichever form the caller passed.
  std::string bytes(kExifHeader);
  bytes.append(strip_header(block));
  ::ExifData* d = exif_data_new();
  if (!d) return std::nullopt;
  // Read the block as it is: no repairs and no made-up mandatory tags.
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(d, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned int>(bytes.size()));
  size_t n = 0;
  // Loading returns no status, so a block that yields no entry in any IFD counts as unreadable.
  for (int i = 0; i < EXIF_IFD_COUNT; ++i) n += d->ifd[i] ? d->ifd[i]->count : 0;
  if (n == 0) {
    exif_data_unref(d);
    return std::nullopt;
  }
  LibexifTags t;
  // From here the destructor releases the data; the early return above has to do it by hand.
  t.data_ = d;
  return t;
}

LibexifTags::~LibexifTags() {
  if (data_) exif_data_unref(static_cast<::ExifData*>(data_));
}
LibexifTags::LibexifTags(LibexifTags&& o) noexcept : data_(o.data_) {
  o.data_ = nullptr;
}
LibexifTags& LibexifTags::operator=(LibexifTags&& o) noexcept {
  // The old data moves into the source object and is released when that one is destroyed.
  std::swap(data_, o.data_);
  return *this;
}

std::optional<std::string> LibexifTags::text(ExifIfd ifd, uint16_t tag) const {
  ::ExifEntry* e = lookup(data_, ifd, tag);
  if (!e) return std::nullopt;
  // Display text that does not fit in this buffer is cut short.
  char buf[1024];
  const char* v = exif_entry_get_value(e, buf, sizeof buf);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<ExifEntry> LibexifTags::entry(ExifIfd ifd, uint16_t tag) const {
  ::ExifEntry* e = lookup(data_, ifd, tag);
  // libexif numbers its formats 1 to 12 like ExifType, which is what makes the cast below valid.
  if (!e || e->format < 1 || e->format > 12) return std::nullopt;
  ExifEntry out;
  out.tag = tag;
  out.type = static_cast<ExifType>(e->format);
  out.count = static_cast<uint32_t>(e->components);
  if (e->data) out.data.assign(reinterpret_cast<const char*>(e->data), e->size);
  // The value bytes stay in the block's order, so the typed accessors need it recorded here.
  out.order = exif_data_get_byte_order(static_cast<::ExifData*>(data_)) == EXIF_BYTE_ORDER_INTEL
                  ? ByteOrder::Little
                  : ByteOrder::Big;
  return out;
}

}  // namespace tz::image
