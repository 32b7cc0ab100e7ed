// GPS metadata of JPEG and PNG files. EXIF blocks are parsed by the image module's strict EXIF
// reader (which sits on the same TIFF rules as libexif), XMP packets by its namespace-aware XML
// reader; this file holds the container scan, the GPS rules and the merge of several blocks.
#include "sfm/gps/gps_fix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "image/codecs/png_chunks.h"
#include "image/metadata/exif.h"
#include "image/metadata/xmp.h"
#include "sfm/model/colmap_model.h"

namespace tz::sfm::gps {

namespace stdfs = std::filesystem;

// ---- GpsFix ---------------------------------------------------------------------------------

namespace {
// These constants describe the WGS84 ellipsoid in metres. kOneMinusE2 is 1 - kE2 written out, so
// the two have to change together.
constexpr double kA = 6378137.0;
constexpr double kE2 = 0.0066943799901413165;
constexpr double kOneMinusE2 = 0.9933056200098587;
constexpr double kDeg = 0.017453292519943295;

// Turns latitude, longitude and height into Earth-centred metres. n is the ellipsoid's radius of
// curvature at that latitude, and the z axis scales it by kOneMinusE2 because the Earth is
// flattened. Latitude 0, longitude 0 without altitude gives (6378137, 0, 0).
std::array<double, 3> ecef(const GpsFix& f) {
  double phi = f.latitude * kDeg, lam = f.longitude * kDeg, h = f.altitude.value_or(0.0);
  double s = std::sin(phi);
  double n = kA / std::sqrt(1.0 - kE2 * s * s);
  return {(n + h) * std::cos(phi) * std::cos(lam), (n + h) * std::cos(phi) * std::sin(lam),
          (n * kOneMinusE2 + h) * s};
}
}  // namespace

// Subtracts the two Earth-centred positions and rotates the difference into the axes at r, so the
// result belongs to the plane touching the ellipsoid there. With r at latitude 0, longitude 0 the
// rotation reduces to east = dy, north = dz, up = dx.
std::array<double, 3> GpsFix::enu(const GpsFix& r) const {
  auto a = ecef(*this), b = ecef(r);
  double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  double p0 = r.latitude * kDeg, l0 = r.longitude * kDeg;
  double sp = std::sin(p0), cp = std::cos(p0), sl = std::sin(l0), cl = std::cos(l0);
  return {-sl * dx + cl * dy, -sp * cl * dx - sp * sl * dy + cp * dz,
          cp * cl * dx + cp * sl * dy + sp * dz};
}

namespace {
// The JSON keys are spelled out here, so renaming a C++ member does not change the written form.
// Only the altitude may be null.
constexpr auto kGpsFix =
    json::record<GpsFix>("GpsFix", json::array_form, json::field("latitude", &GpsFix::latitude),
                         json::field("longitude", &GpsFix::longitude),
                         json::field("altitude", &GpsFix::altitude, json::nullable),
                         json::field("horizontalStd", &GpsFix::horizontal_std),
                         json::field("verticalStd", &GpsFix::vertical_std));
}  // namespace

TZ_JSON_RECORD(GpsFix, kGpsFix)

std::string named_fix_json(std::string_view name, const std::optional<GpsFix>& fix) {
  json::Value a = json::Value::array();
  a.push_back(json::Value(name));
  a.push_back(fix ? fix->to_json() : json::Value());
  return a.dump();
}

// ---- Number texts ---------------------------------------------------------------------------

namespace {
// Drops the reason of a failed parse. Finiteness is not tested here, so rational checks it on both
// of its paths.
std::optional<double> number(std::string_view s) {
  auto v = parse_f64(s);
  if (!v) return std::nullopt;
  return *v;
}
}  // namespace

// Reads "a/b" or a plain number: "51/2" gives 25.5, while "1/0" gives none. A negative result is
// allowed, so callers that need an unsigned value test the sign themselves.
std::optional<double> rational(std::string_view text) {
  std::string_view t = utf8::trim(text);
  size_t slash = t.find('/');
  if (slash != std::string_view::npos) {
    auto n = number(t.substr(0, slash));
    auto d = number(t.substr(slash + 1));
    if (!n || !d || !std::isfinite(*n) || !std::isfinite(*d) || *d == 0) return std::nullopt;
    double q = *n / *d;
    // Two finite numbers can still divide to infinity, as 1e300 by 1e-300 does.
    if (!std::isfinite(q)) return std::nullopt;
    return q;
  }
  auto v = number(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// Reads degrees, degrees and minutes, or degrees, minutes and seconds, with an optional hemisphere
// letter at the end. "51,30,0N" gives 51 + 30/60 = 51.5 and "0,7,30W" gives -(7/60 + 30/3600) =
// -0.125. A letter of the other axis is not removed and stays in the last part.
std::optional<double> coordinate(std::string_view text, bool is_latitude) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  double sign = 1;
  bool letter = false;
  char last = t.back();
  if (is_latitude && (last == 'N' || last == 'S')) {
    sign = last == 'S' ? -1 : 1;
    letter = true;
  } else if (!is_latitude && (last == 'E' || last == 'W')) {
    sign = last == 'W' ? -1 : 1;
    letter = true;
  }
  if (letter) t.remove_suffix(1);
  std::vector<double> parts;
  size_t start = 0;
  while (true) {
    size_t comma = t.find(',', start);
    // Each part may itself be a fraction, so "51/1,30/1,0/1" reads like "51,30,0". One unreadable
    // part rejects the whole text.
    auto v = rational(
        t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The hemisphere is given either by the letter or by a minus sign. "-51N" would state it twice,
  // so it is refused, while "-0.125" alone is a valid signed value.
  if (letter && parts[0] < 0) return std::nullopt;
  double value;
  if (parts.size() == 1) {
    value = parts[0];
  } else if (parts.size() == 2) {
    // Degrees must be unsigned once minutes follow, because the minutes are added: "-10,30" would
    // come out as -9.5 instead of -10.5.
    if (!(parts[0] >= 0 && parts[1] >= 0 && parts[1] < 60)) return std::nullopt;
    value = parts[0] + parts[1] / 60.0;
  } else if (parts.size() == 3) {
    if (!(parts[0] >= 0 && parts[1] >= 0 && parts[1] < 60 && parts[2] >= 0 && parts[2] < 60)) {
      return std::nullopt;
    }
    value = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  } else {
    return std::nullopt;
  }
  value *= sign;
  // The range is tested on the final sum, so "90,0,1N" is refused although its degrees alone would
  // pass. The negated comparison also refuses NaN.
  if (!(std::abs(value) <= (is_latitude ? 90.0 : 180.0))) return std::nullopt;
  return value;
}

// ---- XMP ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kExifNs = "http://ns.adobe.com/exif/1.0/";

// Collects the properties of the EXIF namespace by local name, whether they are written as
// attributes or as element text. current names the property whose text may follow. A callback that
// returns false has also set failed, which xmp_values checks after the walk.
struct XmpCollector : image::xml::Handler {
  std::optional<std::string> current;
  std::map<std::string, std::string> values;
  bool failed = false;

  // The same property may occur twice only with identical text. "10" followed by "10" is accepted,
  // "10" followed by "10.0" fails, since the values are compared as strings and not as numbers.
  bool store(const std::string& name, std::string value) {
    auto [it, inserted] = values.emplace(name, value);
    if (!inserted && it->second != value) {
      failed = true;
      return false;
    }
    return true;
  }
  bool start(const image::xml::Name& el, const std::vector<image::xml::Attribute>& attrs) override {
    if (el.ns == kExifNs) {
      current = utf8::lossy(el.local);
    } else {
      // An element of another namespace inside a property clears the name, so its text is not
      // taken for the property's value.
      current.reset();
    }
    for (const auto& a : attrs) {
      if (a.name.ns != kExifNs) continue;
      // An attribute is stored as its normalised value, its references expanded
      // ("A &amp; B" reads "A & B"); only a reference in an element's text ends the map.
      auto value =
          a.has_reference ? image::xml::resolve_references(a.value) : std::optional(a.value);
      if (!value || !utf8::valid(*value)) {
        failed = true;
        return false;
      }
      if (!store(utf8::lossy(a.name.local), std::move(*value))) return false;
    }
    return true;
  }
  bool end() override {
    // The name of the enclosing element is not restored, so text that follows a nested element is
    // not stored under any property.
    current.reset();
    return true;
  }
  bool text(std::string_view t, bool reference, bool cdata) override {
    if (cdata) return true;
    // This test comes before any look at current, so a reference ends the map in whichever element
    // it stands.
    if (reference) {
      failed = true;
      return false;
    }
    std::string_view trimmed = utf8::trim(t);
    if (trimmed.empty()) return true;
    if (!utf8::valid(trimmed)) {
      failed = true;
      return false;
    }
    // If one element delivers two different runs of text, the second clashes with the first in
    // store and the packet fails.
    if (current) return store(*current, std::string(trimmed));
    return true;
  }
};

}  // namespace

// None means the packet is unusable, while an empty map is a valid result: a well-formed packet
// with no EXIF property. evaluate relies on the difference, refusing the image for the first and
// skipping the block for the second.
std::optional<std::map<std::string, std::string>> xmp_values(std::string_view packet) {
  if (!utf8::valid(packet)) return std::nullopt;
  XmpCollector c;
  if (!image::xml::walk(packet, c) || c.failed) return std::nullopt;
  return std::move(c.values);
}

// ---- Candidates -----------------------------------------------------------------------------

namespace {

// Case and surrounding space do not matter: "wgs-84 " passes, "NAD27" does not.
bool accepted_datum(std::string_view text) {
  std::string d = utf8::ascii_upper(utf8::trim(text));
  return d == "WGS84" || d == "WGS-84" || d == "WGS 84";
}

// The default format writes the shortest text that reads back as the same double, so passing a
// value on as text loses no precision.
std::string plain(double v) {
  return fmt::format("{}", v);
}

// Accepts an entry holding exactly one string and removes one trailing NUL from it. A null entry,
// meaning an absent tag, gives none.
std::optional<std::string> single_ascii(const image::ExifEntry* e) {
  if (!e) return std::nullopt;
  auto strings = e->ascii_strings();
  if (!strings || strings->size() != 1) return std::nullopt;
  std::string s = (*strings)[0];
  if (!s.empty() && s.back() == '\0') s.pop_back();
  if (!utf8::valid(s)) return std::nullopt;
  return s;
}

// Builds a candidate from the GPS tags. None makes evaluate refuse the whole image, so altitude
// and coordinates are strict, while an unusable positioning error only falls back to the default.
std::optional<GpsFix> from_exif(const image::ExifBlock& block) {
  image::GpsTags g = block.gps();
  GpsFix f;
  // Only a readable text naming another datum refuses the block. A datum tag of another type, or
  // one that is not valid text, is passed over.
  if (g.map_datum && g.map_datum->type == image::ExifType::Ascii) {
    auto strings = g.map_datum->ascii_strings();
    if (strings && strings->size() == 1) {
      std::string s = (*strings)[0];
      if (!s.empty() && s.back() == '\0') s.pop_back();
      if (utf8::valid(s) && !accepted_datum(s)) return std::nullopt;
    }
  }
  if (g.altitude) {
    auto r = g.altitude->rationals();
    if (!r || r->size() != 1 || (*r)[0].den == 0) return std::nullopt;
    // The altitude tag holds a magnitude and the reference its sign, so an altitude without a
    // reference is refused. 250/10 with reference 1, below sea level, gives -25.
    if (!g.altitude_ref) return std::nullopt;
    auto ref = g.altitude_ref->unsigned_values();
    bool ok_type = g.altitude_ref->type == image::ExifType::Byte ||
                   g.altitude_ref->type == image::ExifType::Short ||
                   g.altitude_ref->type == image::ExifType::Long;
    if (!ok_type || !ref || ref->empty() || (*ref)[0] > 1) return std::nullopt;
    double alt = static_cast<double>((*r)[0].num) / static_cast<double>((*r)[0].den);
    f.altitude = (*ref)[0] == 1 ? -alt : alt;
  }
  f.horizontal_std = 10;
  if (g.h_positioning_error) {
    auto r = g.h_positioning_error->rationals();
    // A zero, malformed or non-finite error keeps the 10 m set above and does not cost the image
    // its fix.
    if (r && r->size() == 1 && (*r)[0].den != 0) {
      double q = static_cast<double>((*r)[0].num) / static_cast<double>((*r)[0].den);
      if (std::isfinite(q) && q > 0) f.horizontal_std = q;
    }
  }
  auto coord = [](const image::ExifEntry* value, const image::ExifEntry* ref,
                  bool lat) -> std::optional<double> {
    if (!value) return std::nullopt;
    auto r = value->rationals();
    if (!r || r->size() != 3) return std::nullopt;
    for (const auto& x : *r) {
      if (x.den == 0) return std::nullopt;
    }
    auto rs = single_ascii(ref);
    // single_ascii gives none for a null ref, so the test of rs has to come first: it keeps
    // ref->type from being read through a null pointer.
    if (!rs || ref->type != image::ExifType::Ascii) return std::nullopt;
    auto q = [](const image::Rational& x) {
      return static_cast<double>(x.num) / static_cast<double>(x.den);
    };
    // The three quotients and the letter are joined into text and sent through coordinate, so EXIF
    // and XMP obey the same rules on ranges and hemispheres. 51/1, 30/1, 0/1 with "N" comes out as
    // 51.5.
    return coordinate(
        fmt::format("{},{},{}{}", plain(q((*r)[0])), plain(q((*r)[1])), plain(q((*r)[2])), *rs),
        lat);
  };
  auto lat = coord(g.latitude, g.latitude_ref, true);
  auto lon = coord(g.longitude, g.longitude_ref, false);
  if (!lat || !lon) return std::nullopt;
  f.latitude = *lat;
  f.longitude = *lon;
  return f;
}

// The XMP counterpart of from_exif. Here any datum text that is not accepted refuses the block.
std::optional<GpsFix> from_xmp(const std::map<std::string, std::string>& m) {
  GpsFix f;
  if (auto it = m.find("GPSMapDatum"); it != m.end() && !accepted_datum(it->second)) {
    return std::nullopt;
  }
  if (auto it = m.find("GPSAltitude"); it != m.end()) {
    auto alt = rational(it->second);
    auto ref = m.find("GPSAltitudeRef");
    // The sign may come only from the reference, which must be exactly "0" or "1". A negative
    // altitude is refused, as reference 1 would turn it positive.
    if (!alt || *alt < 0 || ref == m.end() || (ref->second != "0" && ref->second != "1")) {
      return std::nullopt;
    }
    f.altitude = ref->second == "1" ? -*alt : *alt;
  }
  auto lat = m.find("GPSLatitude");
  auto lon = m.find("GPSLongitude");
  if (lat == m.end() || lon == m.end()) return std::nullopt;
  auto la = coordinate(lat->second, true);
  auto lo = coordinate(lon->second, false);
  if (!la || !lo) return std::nullopt;
  f.latitude = *la;
  f.longitude = *lo;
  f.horizontal_std = 10;
  if (auto it = m.find("GPSHPositioningError"); it != m.end()) {
    auto v = rational(it->second);
    if (v && *v > 0) f.horizontal_std = *v;
  }
  return f;
}

// ---- Container scan -------------------------------------------------------------------------

constexpr size_t kBudget = 65536;
// Caps the rounds of both scans, counting every marker or chunk whether it is used or not, so a
// file of endless tiny segments ends with no fix. kBudget above caps the metadata bytes taken from
// one file.
constexpr size_t kMaxSegments = 4096;

// A type of its own, although it holds just a string like XmpPacket, so that the variant tells
// evaluate which parser a block needs. The "Exif" prefix of a JPEG segment is already removed.
struct ExifBlockBytes {
  std::string bytes;
};
struct XmpPacket {
  std::string bytes;
};
using Block = std::variant<ExifBlockBytes, XmpPacket>;

// Borrows the descriptor and does not close it, so the handle in read must outlive this object.
// The size is the one seen at opening.
class File {
 public:
  explicit File(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }
  // Fills out with exactly n bytes, going on after short reads and interrupts. On false, which
  // includes the end of the file, out still has length n but may be only partly filled, so its
  // content must not be used.
  bool read_at(uint64_t off, size_t n, std::string& out) const {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// The length is passed explicitly because the identifier includes its closing NUL, at which a
// plain literal would be cut to 28 characters.
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kExtendedXmpId{"http://ns.adobe.com/xmp/extension/"};

// Walks the segments from just behind the two-byte start marker up to the image data or the end
// marker, and copies out the EXIF and XMP payloads. An empty list is a success without metadata;
// none means the structure was broken or a limit was hit.
std::optional<std::vector<Block>> scan_jpeg(const File& f) {
  std::vector<Block> blocks;
  size_t budget = kBudget;
  uint64_t pos = 2;
  std::string buf;
  for (size_t markers = 0; markers < kMaxSegments; ++markers) {
    if (!f.read_at(pos, 2, buf)) return std::nullopt;
    pos += 2;
    if (static_cast<uint8_t>(buf[0]) != 0xFF) return std::nullopt;
    uint8_t marker = static_cast<uint8_t>(buf[1]);
    // Any number of 0xFF fill bytes may stand before the marker code, so FF FF E1 reads as marker
    // E1.
    while (marker == 0xFF) {
      if (!f.read_at(pos, 1, buf)) return std::nullopt;
      pos += 1;
      marker = static_cast<uint8_t>(buf[0]);
    }
    if (marker == 0xD9 || marker == 0xDA) return blocks;
    // These markers stand alone and carry no length, so reading one would take the following bytes
    // for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (!f.read_at(pos, 2, buf)) return std::nullopt;
    pos += 2;
    uint16_t len = image::png::be16(buf, 0);
    if (len < 2) return std::nullopt;
    // The stored length counts its own two bytes: 00 10 means a payload of 14.
    uint64_t payload = len - 2u;
    if (pos + payload > f.size()) return std::nullopt;
    if (marker == 0xE1) {
      // Every segment with this marker is charged, also one that turns out to be neither EXIF nor
      // XMP.
      if (payload > budget) return std::nullopt;
      budget -= static_cast<size_t>(payload);
      if (!f.read_at(pos, static_cast<size_t>(payload), buf)) return std::nullopt;
      std::string_view p = buf;
      if (p.size() >= 6 && p.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
        blocks.push_back(ExifBlockBytes{std::string(p.substr(6))});
      } else if (p.size() >= 29 && p.substr(0, 29) == kXmpId) {
        blocks.push_back(XmpPacket{std::string(p.substr(29))});
      } else if (p.size() >= 34 && p.substr(0, 34) == kExtendedXmpId) {
        return std::nullopt;
      }
    }
    pos += payload;
  }
  return std::nullopt;
}

// Walks the chunks behind the 8-byte signature up to IEND. Each chunk has 12 bytes around its
// data, for length, type and checksum, so a chunk of length 100 moves pos by 112.
std::optional<std::vector<Block>> scan_png(const File& f) {
  std::vector<Block> blocks;
  size_t budget = kBudget;
  uint64_t pos = 8;
  std::string head, data;
  for (size_t chunks = 0; chunks < kMaxSegments; ++chunks) {
    if (!f.read_at(pos, 8, head)) return std::nullopt;
    uint32_t len = image::png::be32(head, 0);
    std::string_view type = std::string_view(head).substr(4, 4);
    if (pos + 12 + uint64_t{len} > f.size()) return std::nullopt;
    if (type == "IEND") return blocks;
    if (type == "eXIf" || type == "iTXt") {
      if (len > budget) return std::nullopt;
      budget -= len;
      // Reads the data and the 4-byte checksum behind it in one go, so the stored value sits at
      // offset len.
      if (!f.read_at(pos + 8, len + 4u, data)) return std::nullopt;
      std::string_view d = std::string_view(data).substr(0, len);
      uint32_t stored = image::png::be32(data, len);
      // A PNG checksum covers the type and then the data, hence the two chained calls. Chunks of
      // other types are skipped without this test.
      uint32_t crc = image::png::crc32(image::png::crc32(0, type), d);
      if (crc != stored) return std::nullopt;
      if (type == "eXIf") {
        blocks.push_back(ExifBlockBytes{std::string(d)});
      } else {
        size_t nul = d.find('\0');
        if (nul != std::string_view::npos && d.substr(0, nul) == image::png::kXmpKeyword) {
          // The fixed offsets 18 and 19 rest on a keyword of 17 characters with its NUL at 17. The
          // language tag starts at 20, so shorter data cannot be a complete chunk.
          if (d.size() <= 20) return std::nullopt;
          uint8_t flag = static_cast<uint8_t>(d[18]);
          uint8_t method = static_cast<uint8_t>(d[19]);
          if (flag > 1 || method != 0) return std::nullopt;
          size_t lang_end = d.find('\0', 20);
          if (lang_end == std::string_view::npos || lang_end + 1 >= d.size()) return std::nullopt;
          size_t tk_end = d.find('\0', lang_end + 1);
          if (tk_end == std::string_view::npos) return std::nullopt;
          // The text starts behind the language tag and the translated keyword, each closed by a
          // NUL.
          std::string_view text = d.substr(tk_end + 1);
          if (flag == 1) {
            // Compressed text is charged twice, first as stored and then as inflated. A first
            // chunk of 1000 bytes leaves 64536 for its inflated text.
            auto inflated = image::png::inflate_capped(text, budget);
            if (!inflated || inflated->size() > budget) return std::nullopt;
            budget -= inflated->size();
            blocks.push_back(XmpPacket{std::move(*inflated)});
          } else {
            blocks.push_back(XmpPacket{std::string(text)});
          }
        }
      }
    }
    pos += 12 + uint64_t{len};
  }
  return std::nullopt;
}

// Merges all blocks into one fix. A block without GPS data is skipped, but one that is malformed,
// out of range or at odds with the others voids the result, even if a good block came before.
std::optional<GpsFix> evaluate(const std::vector<Block>& blocks) {
  std::optional<GpsFix> fix;
  for (const auto& b : blocks) {
    std::optional<GpsFix> cand;
    if (const auto* e = std::get_if<ExifBlockBytes>(&b)) {
      auto parsed = image::parse_exif(e->bytes);
      if (!parsed) return std::nullopt;
      if (!parsed->has_gps()) continue;
      cand = from_exif(*parsed);
      if (!cand) return std::nullopt;
    } else {
      auto map = xmp_values(std::get<XmpPacket>(b).bytes);
      if (!map) return std::nullopt;
      // One property whose name starts with "GPS" is enough. A packet with a GPS version but no
      // coordinates therefore goes to from_xmp and refuses the image.
      bool any = std::any_of(map->begin(), map->end(),
                             [](const auto& kv) { return kv.first.starts_with("GPS"); });
      if (!any) continue;
      cand = from_xmp(*map);
      if (!cand) return std::nullopt;
    }
    if (!std::isfinite(cand->latitude) || std::abs(cand->latitude) > 90 ||
        !std::isfinite(cand->longitude) || std::abs(cand->longitude) > 180) {
      return std::nullopt;
    }
    if (cand->altitude &&
        (!std::isfinite(*cand->altitude) || *cand->altitude < -12000 || *cand->altitude > 100000)) {
      return std::nullopt;
    }
    // Keeps the error usable as a weight: 0.02 m becomes 0.1 and 5000 m becomes 1000.
    cand->horizontal_std = std::clamp(cand->horizontal_std, 0.1, 1000.0);
    cand->vertical_std = 20;
    if (!fix) {
      fix = cand;
      continue;
    }
    // 1e-7 degrees is about a centimetre of latitude, which leaves room for rounding between the
    // EXIF and XMP notations but not for two different positions.
    if (!(std::abs(fix->latitude - cand->latitude) <= 1e-7) ||
        !(std::abs(fix->longitude - cand->longitude) <= 1e-7)) {
      return std::nullopt;
    }
    if (fix->altitude && cand->altitude && !(std::abs(*fix->altitude - *cand->altitude) <= 0.1)) {
      return std::nullopt;
    }
    // The later position replaces the earlier one, so a third block is compared with the second.
    // The altitude stays with the first block that has one, and the larger error wins: 10 and 4
    // give 10.
    fix->latitude = cand->latitude;
    fix->longitude = cand->longitude;
    if (!fix->altitude) fix->altitude = cand->altitude;
    fix->horizontal_std = std::max(fix->horizontal_std, cand->horizontal_std);
  }
  return fix;
}

}  // namespace

// The type is decided by the leading bytes, not by the file name. A file of fewer than 8 bytes, or
// with neither signature, has no fix.
std::optional<GpsFix> read(const stdfs::path& path) {
  auto fd = fs::open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  File f(fd->get(), static_cast<uint64_t>(st.st_size));
  std::string head;
  if (!f.read_at(0, 8, head)) return std::nullopt;
  std::optional<std::vector<Block>> blocks;
  if (static_cast<uint8_t>(head[0]) == 0xFF && static_cast<uint8_t>(head[1]) == 0xD8) {
    blocks = scan_jpeg(f);
  } else if (head == image::png::kSignature) {
    blocks = scan_png(f);
  }
  if (!blocks) return std::nullopt;
  return evaluate(*blocks);
}

// Spreads count indices from the first to the last element: length 10 and count 4 give 0, 3, 6, 9.
// A count above the length repeats indices, and count 1 is handled apart because the formula would
// divide by zero.
std::vector<size_t> sample_indices(size_t length, size_t count) {
  std::vector<size_t> out;
  if (count == 0 || length == 0) return out;
  if (count == 1) return {0};
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(i * (length - 1) / (count - 1));
  return out;
}

bool detect(const std::vector<stdfs::path>& paths) {
  const size_t n = std::min<size_t>(paths.size(), 16);
  if (n == 0) return false;
  std::vector<size_t> idx = n == 1 ? std::vector<size_t>{0} : sample_indices(paths.size(), n);
  // Rounds up so that at most four workers are needed: 16 images make four chunks of 4, and 5
  // images make chunks of 2, 2 and 1.
  const size_t chunk = std::max<size_t>(1, (n + 3) / 4);
  // Each worker writes only its own element. vector<bool> would pack the flags into shared bytes
  // and make those writes race.
  std::vector<char> found((n + chunk - 1) / chunk, 0);
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w * chunk < n; ++w) {
      workers.emplace_back([&, w] {
        for (size_t k = w * chunk; k < std::min(n, (w + 1) * chunk); ++k) {
          if (read(paths[idx[k]])) {
            found[w] = 1;
            // A hit ends only this worker; the others go on until they find a fix or finish their
            // chunk.
            return;
          }
        }
      });
    }
  }  // all workers joined here
  return std::any_of(found.begin(), found.end(), [](char c) { return c != 0; });
}

}  // namespace tz::sfm::gps
