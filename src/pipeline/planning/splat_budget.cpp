#include "pipeline/planning/splat_budget.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "core/numbers.h"
#include "core/utf8.h"

namespace tz::pipeline {

namespace {

constexpr double kAreaConstant = 156027.665334456;
constexpr uint64_t kMaxImages = 1'000'000;
constexpr size_t kMaxNameBytes = 32768;
constexpr uint64_t kMaxTrack = 1'000'000;
constexpr uint64_t kImageRecordMin = 73;  // 64 fixed bytes, an empty name's NUL, a u64 count
constexpr uint64_t kPointRecord = 51;

Status io_failure(std::istream& in) {
  if (in.eof()) return std::unexpected(Error::io(IoError::custom("failed to fill whole buffer")));
  return std::unexpected(Error::io(IoError::custom("read failed")));
}

template <class T>
Result<T> read_le(std::istream& in) {
  unsigned char b[sizeof(T)];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) {
    auto s = io_failure(in);
    return std::unexpected(s.error());
  }
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

Status check_token(const CancellationToken& token) {
  if (token.cancelled()) return std::unexpected(Error::cancelled());
  return {};
}

Status check_table(const std::vector<BudgetImage>& images) {
  if (images.empty()) return std::unexpected(invalid_budget());
  std::unordered_set<uint32_t> ids;
  std::unordered_set<std::string_view> names;
  for (const auto& img : images) {
    if (img.image_id == 0 || !ids.insert(img.image_id).second)
      return std::unexpected(invalid_budget());
    if (img.name.empty() || !names.insert(img.name).second)
      return std::unexpected(invalid_budget());
  }
  return {};
}

// White-space separated fields of one text line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t start = pos;
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

bool skipped_line(std::string_view line) {
  std::string_view t = utf8::valid(line) ? utf8::trim(line) : line;
  return t.empty() || t.front() == '#';
}

class TrackCounter {
 public:
  explicit TrackCounter(const std::vector<BudgetImage>& images) {
    counts_.reserve(images.size());
    for (const auto& img : images) counts_[img.image_id] = img.points2d;
  }
  void begin() { seen_.clear(); }
  void add(uint32_t image_id, uint32_t index) {
    auto it = counts_.find(image_id);
    if (it != counts_.end() && index < it->second) seen_.insert(image_id);
  }
  Status end() {
    ++c_.points;
    if (seen_.empty()) return {};
    ++c_.tracked_points;
    if (c_.observations > std::numeric_limits<uint64_t>::max() - seen_.size())
      return std::unexpected(invalid_budget());
    c_.observations += seen_.size();
    return {};
  }
  Result<TrackCounts> finish() const {
    if (c_.points == 0 || c_.tracked_points == 0 || c_.observations == 0)
      return std::unexpected(invalid_budget());
    return c_;
  }

 private:
  std::unordered_map<uint32_t, uint64_t> counts_;
  std::unordered_set<uint32_t> seen_;
  TrackCounts c_;
};

}  // namespace

Error invalid_budget() {
  return Error::message("Cannot calculate Splat budget from invalid training data");
}

Result<std::vector<BudgetImage>> read_budget_images_binary(std::istream& in, uint64_t size,
                                                           const CancellationToken& token) {
  TZ_TRY(count, read_le<uint64_t>(in));
  if (count == 0 || count > kMaxImages || count > size / kImageRecordMin)
    return std::unexpected(invalid_budget());
  std::vector<BudgetImage> images;
  images.reserve(static_cast<size_t>(count));
  uint64_t pos = 8;
  for (uint64_t i = 0; i < count; ++i) {
    TZ_CHECK(check_token(token));
    char fixed[64];
    if (!in.read(fixed, sizeof fixed)) return std::unexpected(io_failure(in).error());
    BudgetImage img;
    auto u32_at = [&](size_t at) {
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(fixed[at + k])) << (8 * k);
      return v;
    };
    img.image_id = u32_at(0);
    img.camera_id = u32_at(60);
    pos += 64;
    for (;;) {
      char c;
      if (!in.get(c)) return std::unexpected(io_failure(in).error());
      ++pos;
      if (c == '\0') break;
      if (img.name.size() == kMaxNameBytes) return std::unexpected(invalid_budget());
      img.name.push_back(c);
    }
    if (!utf8::valid(img.name)) return std::unexpected(invalid_budget());
    TZ_TRY(points, read_le<uint64_t>(in));
    pos += 8;
    if (points > (std::numeric_limits<uint64_t>::max() - pos) / 24)
      return std::unexpected(invalid_budget());
    const uint64_t end = pos + 24 * points;
    if (end > size) return std::unexpected(invalid_budget());
    if (!in.seekg(static_cast<std::streamoff>(end)))
      return std::unexpected(Error::io(IoError::custom("seek failed")));
    pos = end;
    img.points2d = points;
    images.push_back(std::move(img));
  }
  if (pos != size) return std::unexpected(invalid_budget());
  TZ_CHECK(check_table(images));
  return images;
}

Result<std::vector<BudgetImage>> read_budget_images_text(std::istream& in,
                                                         const CancellationToken& token) {
  std::vector<BudgetImage> images;
  std::string line;
  while (std::getline(in, line)) {
    TZ_CHECK(check_token(token));
    if (skipped_line(line)) continue;
    auto f = fields_of(line);
    if (f.size() < 10) return std::unexpected(invalid_budget());
    auto id = parse_plain_unsigned<uint32_t>(f[0]);
    auto camera = parse_plain_unsigned<uint32_t>(f[8]);
    if (!id || !camera) return std::unexpected(invalid_budget());
    BudgetImage img{std::string(f[9]), 0, *id, *camera};
    for (size_t k = 10; k < f.size(); ++k) (img.name += ' ') += f[k];
    if (!std::getline(in, line)) return std::unexpected(invalid_budget());
    TZ_CHECK(check_token(token));
    const size_t n = fields_of(line).size();
    if (n % 3 != 0) return std::unexpected(invalid_budget());
    img.points2d = n / 3;
    images.push_back(std::move(img));
  }
  if (in.bad()) return std::unexpected(Error::io(IoError::custom("read failed")));
  TZ_CHECK(check_table(images));
  return images;
}

Result<TrackCounts> read_budget_tracks_binary(std::istream& in, uint64_t size,
                                              const std::vector<BudgetImage>& images,
                                              const CancellationToken& token) {
  TZ_TRY(count, read_le<uint64_t>(in));
  if (count == 0 || count > (size < 8 ? 0 : size - 8) / kPointRecord)
    return std::unexpected(invalid_budget());
  const uint64_t longest = std::min<uint64_t>(size / 8, kMaxTrack);
  TrackCounter counter(images);
  uint64_t pos = 8;
  for (uint64_t i = 0; i < count; ++i) {
    TZ_CHECK(check_token(token));
    char fixed[43];
    if (!in.read(fixed, sizeof fixed)) return std::unexpected(io_failure(in).error());
    TZ_TRY(track, read_le<uint64_t>(in));
    pos += kPointRecord;
    if (track > longest) return std::unexpected(invalid_budget());
    counter.begin();
    for (uint64_t k = 0; k < track; ++k) {
      TZ_TRY(image_id, read_le<uint32_t>(in));
      TZ_TRY(index, read_le<uint32_t>(in));
      counter.add(image_id, index);
    }
    pos += 8 * track;
    TZ_CHECK(counter.end());
  }
  if (pos != size) return std::unexpected(invalid_budget());
  return counter.finish();
}

Result<TrackCounts> read_budget_tracks_text(std::istream& in,
                                            const std::vector<BudgetImage>& images,
                                            const CancellationToken& token) {
  TrackCounter counter(images);
  std::string line;
  while (std::getline(in, line)) {
    TZ_CHECK(check_token(token));
    if (skipped_line(line)) continue;
    auto f = fields_of(line);
    if (f.size() < 8 || f.size() % 2 != 0) return std::unexpected(invalid_budget());
    counter.begin();
    for (size_t k = 8; k < f.size(); k += 2) {
      auto image_id = parse_plain_unsigned<uint32_t>(f[k]);
      auto index = parse_plain_unsigned<uint32_t>(f[k + 1]);
      if (!image_id || !index) return std::unexpected(invalid_budget());
      counter.add(*image_id, *index);
    }
    TZ_CHECK(counter.end());
  }
  if (in.bad()) return std::unexpected(Error::io(IoError::custom("read failed")));
  return counter.finish();
}

Result<uint32_t> ceiling_with_coefficient(uint64_t effective_pixels, uint64_t tracked_points,
                                          uint64_t observations, double coefficient) {
  if (effective_pixels == 0 || tracked_points == 0 || tracked_points > observations ||
      !std::isfinite(coefficient) || coefficient <= 0)
    return std::unexpected(invalid_budget());
  const double value =
      coefficient * std::sqrt(static_cast<double>(tracked_points) *
                              (static_cast<double>(effective_pixels) * kAreaConstant) /
                              static_cast<double>(observations));
  const double rounded = std::round(value);
  if (!std::isfinite(rounded) || rounded < 1 || rounded > 4294967295.0)
    return std::unexpected(invalid_budget());
  return static_cast<uint32_t>(rounded);
}

Result<uint32_t> validate_values(const FineSplatBudget& b, uint64_t sparse_points) {
  if (b.sparsePoints != sparse_points || b.trackedPoints > sparse_points ||
      b.registeredImages == 0 || !std::isfinite(b.meanTrackLength) || b.trackedPoints == 0)
    return std::unexpected(invalid_budget());
  const double mean = static_cast<double>(b.observations) / static_cast<double>(b.trackedPoints);
  if (std::fabs(b.meanTrackLength - mean) > std::max(std::fabs(b.meanTrackLength), 1.0) * 1e-12)
    return std::unexpected(invalid_budget());
  TZ_TRY(ceiling, ceiling_with_coefficient(b.effectivePixels, b.trackedPoints, b.observations,
                                           b.coefficient));
  if (ceiling != b.requestedMaxSplats) return std::unexpected(invalid_budget());
  return ceiling;
}

Result<uint32_t> validated_ceiling(const FineSplatBudget& b, uint64_t sparse_points) {
  if (b.version != 1 || b.coefficient != 0.5 || b.quality || b.trainingMaxResolution)
    return std::unexpected(invalid_budget());
  return validate_values(b, sparse_points);
}

Result<uint32_t> validated_ceiling_for_quality(const FineSplatBudget& b, uint64_t sparse_points,
                                               presets::Quality quality, uint32_t max_resolution) {
  using presets::Quality;
  if (quality == Quality::High) return validated_ceiling(b, sparse_points);
  const double coefficient = quality == Quality::Fast ? 0.2 : 0.4;
  if (b.version != 2 || b.coefficient != coefficient || b.quality != quality ||
      !b.trainingMaxResolution || max_resolution == 0 || *b.trainingMaxResolution != max_resolution)
    return std::unexpected(invalid_budget());
  return validate_values(b, sparse_points);
}

}  // namespace tz::pipeline
