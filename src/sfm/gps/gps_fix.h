#pragma once
// GPS fixes from photo metadata: the GpsFix record, the strict reader of the EXIF GPS tags and
// XMP GPS properties of a JPEG or PNG file (malformed, ambiguous or contradictory metadata gives
// no fix for the whole image, never a partial one), a quick sampled test whether a set of images
// carries GPS at all, and the conversion of a fix into local east-north-up metres.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::sfm::gps {

struct GpsFix {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;
  double horizontal_std = 10;
  double vertical_std = 20;

  // East, north, up in metres of this fix relative to `reference` (WGS84; a missing altitude
  // counts as 0 m).
  std::array<double, 3> enu(const GpsFix& reference) const;

  json::Value to_json() const;
  static Result<GpsFix> from_json(const json::Value& v);
  bool operator==(const GpsFix&) const = default;
};

// The compact form of a (name, optional fix) pair: [name, fix or null].
std::string named_fix_json(std::string_view name, const std::optional<GpsFix>& fix);

// The fix of one JPEG or PNG file, or none. Never fails.
std::optional<GpsFix> read(const std::filesystem::path& path);
// True when one of up to 16 evenly sampled images has a fix (read by up to four threads).
bool detect(const std::vector<std::filesystem::path>& paths);
std::vector<size_t> sample_indices(size_t length, size_t count);

// Internal steps, exposed for tests.
std::optional<double> rational(std::string_view text);
std::optional<double> coordinate(std::string_view text, bool is_latitude);
std::optional<std::map<std::string, std::string>> xmp_values(std::string_view packet);

}  // namespace tz::sfm::gps
