/*
 * Computes how many splats a training run may use from a COLMAP sparse model and its training
 * images, then writes that ceiling into trainer presets. The calculation reads the image table
 * first, because the track readers count observations against its ids and 2-D point counts; it
 * then measures the images and feeds pixel total, tracked points and observations into one
 * square-root formula. The result is stored as a versioned budget, which the preset functions
 * accept only after its fields agree with each other and the formula gives the same ceiling again.
 * Inconsistent model data ends in the single invalid-budget error, while file errors and
 * cancellation keep their own. The token is polled between records, images and pixel blocks, so
 * long runs can be stopped.
 */
#include "pipeline/planning/splat_budget.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "core/errors/io_kinds.h"
#include "core/text/numbers.h"
#include "core/text/utf8.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline {

namespace {

constexpr double kAreaConstant = 156027.665334456;
constexpr uint64_t kMaxImages = 1'000'000;
constexpr size_t kMaxNameBytes = 32768;
// Upper bound on the entries of one track, applied together with the bound that follows from the
// file length.
constexpr uint64_t kMaxTrack = 1'000'000;
constexpr uint64_t kImageRecordMin = 73;  // 64 fixed bytes, an empty name's NUL, a u64 count
// 43 fixed bytes and the u64 track length; the track's entries, 8 bytes each, come on top.
constexpr uint64_t kPointRecord = 51;

// Meant to be called right after a failed read, while the stream still holds its flags: a short
// read sets eof and becomes the unexpected-end error, other failures become a general read error.
Status io_failure(std::istream& in) {
  if (in.eof()) return std::unexpected(Error::io(unexpected_eof_error()));
  return std::unexpected(Error::io(IoError::custom("read failed")));
}

// Builds the value byte by byte, lowest byte first, so the result does not depend on the host's
// byte order: the bytes 01 02 00 00 read as uint32_t give 1 + 2 * 256 = 513.
template <class T>
Result<T> read_le(std::istream& in) {
  unsigned char b[sizeof(T)];
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) {
    auto s = io_failure(in);
    return std::unexpected(s.error());
  }
  T v = 0;
  // The byte is widened to T before the shift; as a plain int, it could not be shifted by the 32
  // to 56 bits that a uint64_t needs.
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
  // These views point into the names held by images, which stays unchanged while the set lives.
  std::unordered_set<std::string_view> names;
  for (const auto& img : images) {
    // insert reports false in second when the value was already there, so one lookup both records
    // the id and finds a duplicate.
    if (img.image_id == 0 || !ids.insert(img.image_id).second)
      return std::unexpected(invalid_budget());
    if (img.name.empty() || !names.insert(img.name).second)
      return std::unexpected(invalid_budget());
  }
  return {};
}

// White-space separated fields of one text line.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The returned views share the caller's buffer, so they are valid only until that line is
  // changed or read over.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    size_t start = pos;
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    // Trailing white space leaves start at the end of the line with nothing after it; the test
    // keeps an empty field out.
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

bool skipped_line(std::string_view line) {
  // Trimming is applied only to valid UTF-8. Other lines are judged by their raw first byte, so an
  // invalid line with a space before its '#' is not skipped.
  std::string_view t = utf8::valid(line) ? utf8::trim(line) : line;
  return t.empty() || t.front() == '#';
}

// Tallies one point at a time: begin, then add for the track's entries, then end, and finish once
// after the last point. Leaving out begin would carry the previous point's images into the next
// tally.
class TrackCounter {
 public:
  explicit TrackCounter(const std::vector<BudgetImage>& images) {
    counts_.reserve(images.size());
    for (const auto& img : images) counts_[img.image_id] = img.points2d;
  }
  void begin() { seen_.clear(); }
  void add(uint32_t image_id, uint32_t index) {
    // Entries with an unknown image or an index past its points are ignored, not refused. With 100
    // points in image 7, index 99 counts and index 100 does not; the entries (7, 3) and (7, 9) add
    // one observation together, since the set holds image ids.
    auto it = counts_.find(image_id);
    if (it != counts_.end() && index < it->second) seen_.insert(image_id);
  }
  Status end() {
    // A point without a usable entry still counts as a sparse point, but not as a tracked one, so
    // tracked_points stays at or below points.
    ++c_.points;
    if (seen_.empty()) return {};
    ++c_.tracked_points;
    // Tested by subtraction before the sum is made, because an unsigned sum would wrap silently.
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
  // Distinct images of the current point only.
  std::unordered_set<uint32_t> seen_;
  TrackCounts c_;
};

}  // namespace

Error invalid_budget() {
  return Error::message("Cannot calculate Splat budget from invalid training data");
}

// Walks the records while keeping its own byte position, so the record lengths can be checked
// against size without asking the stream.
Result<std::vector<BudgetImage>> read_budget_images_binary(std::istream& in, uint64_t size,
                                                           const CancellationToken& token) {
  TZ_TRY(count, read_le<uint64_t>(in));
  // The smallest record is 73 bytes, so a 1000-byte file can claim at most 13 images. This has to
  // come before the reserve below, which would otherwise allocate whatever the file's count says.
  if (count == 0 || count > kMaxImages || count > size / kImageRecordMin)
    return std::unexpected(invalid_budget());
  std::vector<BudgetImage> images;
  images.reserve(static_cast<size_t>(count));
  uint64_t pos = 8;
  for (uint64_t i = 0; i < count; ++i) {
    TZ_CHECK(check_token(token));
    // The image id is at offset 0 and the camera id at offset 60; the 56 bytes between them are
    // COLMAP's rotation and translation, which the budget does not use.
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
      // Tested after the terminator, so a name of exactly 32768 bytes passes and one more byte is
      // refused.
      if (img.name.size() == kMaxNameBytes) return std::unexpected(invalid_budget());
      img.name.push_back(c);
    }
    if (!utf8::valid(img.name)) return std::unexpected(invalid_budget());
    TZ_TRY(points, read_le<uint64_t>(in));
    pos += 8;
    // 24 bytes per 2-D point: two doubles and a u64 id. Without this test the multiplication could
    // wrap to a small end that passes the comparison with size.
    if (points > (std::numeric_limits<uint64_t>::max() - pos) / 24)
      return std::unexpected(invalid_budget());
    const uint64_t end = pos + 24 * points;
    // Compared before seeking, because a file stream can be positioned past its end without an
    // error.
    if (end > size) return std::unexpected(invalid_budget());
    if (!in.seekg(static_cast<std::streamoff>(end)))
      return std::unexpected(Error::io(IoError::custom("seek failed")));
    pos = end;
    img.points2d = points;
    images.push_back(std::move(img));
  }
  // The records must fill the file exactly; leftover bytes mean that the count or a length does
  // not fit the data.
  if (pos != size) return std::unexpected(invalid_budget());
  TZ_CHECK(check_table(images));
  return images;
}

// An image takes two lines: its header and its 2-D points. Comments and blank lines are skipped
// only where a header is expected.
Result<std::vector<BudgetImage>> read_budget_images_text(std::istream& in,
                                                         const CancellationToken& token) {
  std::vector<BudgetImage> images;
  std::string line;
  while (std::getline(in, line)) {
    TZ_CHECK(check_token(token));
    if (skipped_line(line)) continue;
    auto f = fields_of(line);
    // Id, four rotation and three translation values, camera id and at least one word of the name
    // make ten fields.
    if (f.size() < 10) return std::unexpected(invalid_budget());
    auto id = parse_plain_unsigned<uint32_t>(f[0]);
    auto camera = parse_plain_unsigned<uint32_t>(f[8]);
    if (!id || !camera) return std::unexpected(invalid_budget());
    // The name is copied out here, since the fields are views into line and the getline below
    // overwrites it.
    BudgetImage img{std::string(f[9]), 0, *id, *camera};
    // A name with spaces was split into several fields; they are joined again with single spaces,
    // so "my" and "photo.jpg" give "my photo.jpg".
    for (size_t k = 10; k < f.size(); ++k) (img.name += ' ') += f[k];
    // The points line is taken whatever it holds: an empty one is an image with 0 points, not a
    // line to skip. A file that ends after a header is refused.
    if (!std::getline(in, line)) return std::unexpected(invalid_budget());
    TZ_CHECK(check_token(token));
    const size_t n = fields_of(line).size();
    // A 2-D point is written as x, y and a 3-D point id, so 6 fields are 2 points and 7 fields are
    // an error.
    if (n % 3 != 0) return std::unexpected(invalid_budget());
    img.points2d = n / 3;
    images.push_back(std::move(img));
  }
  // The loop ends both at the normal end of file and on a device error; only the latter sets bad.
  if (in.bad()) return std::unexpected(Error::io(IoError::custom("read failed")));
  TZ_CHECK(check_table(images));
  return images;
}

Result<TrackCounts> read_budget_tracks_binary(std::istream& in, uint64_t size,
                                              const std::vector<BudgetImage>& images,
                                              const CancellationToken& token) {
  TZ_TRY(count, read_le<uint64_t>(in));
  // The conditional keeps size - 8 from wrapping for a file shorter than its own count field. A
  // 110-byte file leaves 102 bytes, room for at most 2 points.
  if (count == 0 || count > (size < 8 ? 0 : size - 8) / kPointRecord)
    return std::unexpected(invalid_budget());
  // An entry takes 8 bytes, so no track can have more than size / 8 of them.
  const uint64_t longest = std::min<uint64_t>(size / 8, kMaxTrack);
  TrackCounter counter(images);
  uint64_t pos = 8;
  for (uint64_t i = 0; i < count; ++i) {
    TZ_CHECK(check_token(token));
    // Id, position, colour and error of the point, read only to move past them.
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
    // Cannot overflow, as track was held to at most 1,000,000 above.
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
    // Eight fixed fields come before the pairs of image id and point index, so a complete line has
    // an even number of fields; 12 fields are a point with 2 entries.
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

// Dividing by observations over tracked points means that longer tracks lower the ceiling. For
// 1,000,000 pixels, 1000 tracked points, 4000 observations and coefficient 0.5, the root is about
// 197501.7, half of it about 98750.8, and the result 98751.
Result<uint32_t> ceiling_with_coefficient(uint64_t effective_pixels, uint64_t tracked_points,
                                          uint64_t observations, double coefficient) {
  // A tracked point has at least one observation, so more points than observations is a
  // contradiction. With tracked_points above 0, the same test also rules out a division by zero.
  if (effective_pixels == 0 || tracked_points == 0 || tracked_points > observations ||
      !std::isfinite(coefficient) || coefficient <= 0)
    return std::unexpected(invalid_budget());
  const double value =
      coefficient * std::sqrt(static_cast<double>(tracked_points) *
                              (static_cast<double>(effective_pixels) * kAreaConstant) /
                              static_cast<double>(observations));
  const double rounded = std::round(value);
  // The range is settled before the cast, because converting a double outside uint32_t's range is
  // undefined.
  if (!std::isfinite(rounded) || rounded < 1 || rounded > 4294967295.0)
    return std::unexpected(invalid_budget());
  return static_cast<uint32_t>(rounded);
}

// Checks the saved fields against the current sparse point count and against each other, then
// recomputes the ceiling. The test for zero tracked points has to precede the division for the
// mean.
Result<uint32_t> validate_values(const FineSplatBudget& b, uint64_t sparse_points) {
  if (b.sparsePoints != sparse_points || b.trackedPoints > sparse_points ||
      b.registeredImages == 0 || !std::isfinite(b.meanTrackLength) || b.trackedPoints == 0)
    return std::unexpected(invalid_budget());
  const double mean = static_cast<double>(b.observations) / static_cast<double>(b.trackedPoints);
  // The tolerance is relative, with a floor of 1e-12, so a mean that picked up a rounding error in
  // storage still matches: for a mean of 4 the allowed difference is 4e-12.
  if (std::fabs(b.meanTrackLength - mean) > std::max(std::fabs(b.meanTrackLength), 1.0) * 1e-12)
    return std::unexpected(invalid_budget());
  TZ_TRY(ceiling, ceiling_with_coefficient(b.effectivePixels, b.trackedPoints, b.observations,
                                           b.coefficient));
  // The ceiling is an integer, so it must match exactly; a change to the formula or its constant
  // makes saved budgets fail here.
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
  // Compared for equality below, so these literals must stay the same as those in
  // calculate_internal.
  const double coefficient = quality == Quality::Fast ? 0.2 : 0.4;
  if (b.version != 2 || b.coefficient != coefficient || b.quality != quality ||
      !b.trainingMaxResolution || max_resolution == 0 || *b.trainingMaxResolution != max_resolution)
    return std::unexpected(invalid_budget());
  return validate_values(b, sparse_points);
}

namespace {

// Pixels counted between two looks at the cancellation token.
constexpr uint64_t kPixelBlock = 8192;
constexpr uint64_t kJpegScanLimit = 65535;

bool is_jpeg_extension(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".jpg" || ext == ".jpeg";
}

// Rounds up without forming v + d - 1, which could overflow: 1001 / 8 is 125 with a remainder,
// giving 126.
uint32_t ceil_div(uint32_t v, uint32_t d) {
  return v / d + (v % d != 0);
}

Result<std::ifstream> open_stream(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The stream carries no error code of its own, so errno is used, with EIO standing in when it is
  // 0.
  if (!in) return fail_errno(errno ? errno : EIO);
  return in;
}

// The float32 scale of the trainer's resize, applied to one side.
uint32_t scaled_side(uint32_t side, float scale) {
  // The fraction is cut off, not rounded, and a side does not fall below 1: 5 at scale 0.5 gives
  // 2, and 3 at scale 0.25 gives 1.
  const float v = std::max(static_cast<float>(side) * scale, 1.0f);
  if (v <= 0) return 0;
  // 4294967040 is the largest float below 2^32; anything above it would not fit the cast.
  if (v > 4294967040.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// Counts pixels whose alpha is not 0, in blocks with a cancellation check before each.
Result<uint64_t> count_visible(const image::Image& img, const CancellationToken& token) {
  const uint64_t pixels = uint64_t{img.width} * img.height;
  // Alpha is the last channel, so the caller must pass only layouts that have one;
  // effective_pixels tests this first.
  const unsigned alpha = image::channels(img.layout) - 1;
  uint64_t visible = 0;
  for (uint64_t start = 0; start < pixels; start += kPixelBlock) {
    TZ_CHECK(check_token(token));
    const uint64_t end = std::min(pixels, start + kPixelBlock);
    for (uint64_t i = start; i < end; ++i)
      visible += img.sample(static_cast<uint32_t>(i % img.width),
                            static_cast<uint32_t>(i / img.width), alpha) != 0;
  }
  return visible;
}

struct Measured {
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
};

// The stored size and alpha flag from the header walk (PNG, JPEG), else from a full decode.
Result<Measured> measure(const std::filesystem::path& path) {
  // The header saves a full decode where it can be read; a failure here is not reported but leads
  // to the decode below.
  if (auto h = image::read_header_file(path)) {
    if (h->width == 0 || h->height == 0 || !image::check_decode_limit(*h).has_value())
      return std::unexpected(invalid_budget());
    return Measured{h->width, h->height, h->has_alpha};
  }
  auto d = image::decode_file(path);
  if (!d) {
    // A picture over the decode limit gives the same error as in the header branch, so the outcome
    // does not depend on the way it was measured.
    if (d.error().kind == image::ImageError::Kind::Limits) return std::unexpected(invalid_budget());
    return std::unexpected(image::to_error(d.error()));
  }
  return Measured{d->image.width, d->image.height, image::has_alpha(d->image.layout)};
}

// A test on the text of the name alone: "cam0/0001.jpg" passes, while "../a.jpg", "/a.jpg" and
// "a/" (whose last component is empty) fail. Links are left to the canonical path in
// effective_pixels.
bool plain_relative(std::string_view name) {
  const std::filesystem::path p(name);
  if (name.empty() || p.has_root_path()) return false;
  for (const auto& c : p) {
    const auto s = c.string();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

// Expects folder to be canonical already, since the image's resolved path is compared with it
// component by component.
Result<uint64_t> effective_pixels(const BudgetImage& img, const std::filesystem::path& folder,
                                  const std::vector<sfm::ColmapCamera>& cameras,
                                  std::optional<uint32_t> max_resolution,
                                  const CancellationToken& token) {
  TZ_CHECK(check_token(token));
  if (!plain_relative(img.name)) return std::unexpected(invalid_budget());
  std::error_code ec;
  // Resolves symbolic links and fails when the image is missing, so the test below sees where the
  // file really lies and a link leading out of the folder is refused.
  const auto path = std::filesystem::canonical(folder / img.name, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  const auto rel = path.lexically_relative(folder);
  if (rel.empty() || *rel.begin() == ".." || !std::filesystem::is_regular_file(path, ec))
    return std::unexpected(invalid_budget());
  TZ_CHECK(check_token(token));
  TZ_TRY(m, measure(path));
  uint32_t tw = m.width, th = m.height;
  if (max_resolution) {
    if (*max_resolution == 0) return std::unexpected(invalid_budget());
    TZ_TRY(dims, jpeg_decode_dimensions(path, m.width, m.height, *max_resolution, token));
    const float r = static_cast<float>(*max_resolution);
    // With r among the candidates the scale cannot exceed 1, so small images are not enlarged. A
    // 4000x3000 JPEG at 1600 is first decoded at 2000x1500; the scale is then 0.8 and the result
    // 1600x1200, or 1,920,000 pixels.
    const float scale =
        r / std::max({static_cast<float>(dims.first), static_cast<float>(dims.second), r});
    tw = dims.first;
    th = dims.second;
    if (scale < 1.0f) {
      tw = scaled_side(dims.first, scale);
      th = scaled_side(dims.second, scale);
    }
  }
  uint64_t pixels = uint64_t{tw} * th;
  // With alpha the area is not enough: the picture is decoded, brought to the target size and its
  // pixels with non-zero alpha are counted. Resizing comes first because it changes how many
  // pixels there are.
  if (m.has_alpha) {
    auto d = image::decode_file(path);
    if (!d) return std::unexpected(image::to_error(d.error()));
    TZ_CHECK(check_token(token));
    image::Image picture = std::move(d->image);
    if (max_resolution) {
      if (tw != picture.width || th != picture.height) {
        picture = image::resize_lanczos3(picture, tw, th);
        TZ_CHECK(check_token(token));
      }
      picture = image::convert(picture, image::PixelLayout::Rgba8);
    }
    // Asked again of the decoded picture, since the flag may have come from the header alone;
    // without an alpha channel the plain area stands.
    if (image::has_alpha(picture.layout)) {
      TZ_TRY(visible, count_visible(picture, token));
      pixels = visible;
    }
  }
  // The camera is compared with the stored size, not the scaled one, because the model describes
  // the full image.
  const auto cam = std::find_if(cameras.begin(), cameras.end(),
                                [&](const auto& c) { return c.id == img.camera_id; });
  if (cam == cameras.end() || cam->width != m.width || cam->height != m.height)
    return std::unexpected(invalid_budget());
  return pixels;
}

Result<std::vector<BudgetImage>> read_images_file(const std::filesystem::path& folder,
                                                  const CancellationToken& token) {
  std::error_code ec;
  const auto bin = folder / "images.bin";
  // A failed query counts as "not there" and leads to the text file, whose opening then reports
  // the error if it is missing too.
  if (std::filesystem::is_regular_file(bin, ec)) {
    TZ_TRY(in, open_stream(bin));
    const uint64_t size = std::filesystem::file_size(bin, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    return read_budget_images_binary(in, size, token);
  }
  TZ_TRY(in, open_stream(folder / "images.txt"));
  return read_budget_images_text(in, token);
}

// Chooses between binary and text on its own, so a model may pair images.bin with points3D.txt.
Result<TrackCounts> read_tracks_file(const std::filesystem::path& folder,
                                     const std::vector<BudgetImage>& images,
                                     const CancellationToken& token) {
  std::error_code ec;
  const auto bin = folder / "points3D.bin";
  if (std::filesystem::is_regular_file(bin, ec)) {
    TZ_TRY(in, open_stream(bin));
    const uint64_t size = std::filesystem::file_size(bin, ec);
    if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
    return read_budget_tracks_binary(in, size, images, token);
  }
  TZ_TRY(in, open_stream(folder / "points3D.txt"));
  return read_budget_tracks_text(in, images, token);
}

}  // namespace

// Walks the JPEG segments up to the first frame header. Content it does not recognise yields the
// full size, whereas a read that fails or hits the end of the file is returned as an error.
Result<std::pair<uint32_t, uint32_t>> jpeg_decode_dimensions(const std::filesystem::path& path,
                                                             uint32_t width, uint32_t height,
                                                             uint32_t max_resolution,
                                                             const CancellationToken& token) {
  const std::pair<uint32_t, uint32_t> full{width, height};
  if (!is_jpeg_extension(path)) return full;
  TZ_TRY(in, open_stream(path));
  auto byte = [&]() -> Result<uint8_t> {
    char c;
    if (!in.get(c)) return std::unexpected(io_failure(in).error());
    return static_cast<uint8_t>(c);
  };
  TZ_TRY(b0, byte());
  TZ_TRY(b1, byte());
  if (b0 != 0xFF || b1 != 0xD8) return full;
  const uint32_t s = std::min<uint32_t>(max_resolution, 65535);
  uint64_t counted = 2;
  // counted grows by the bytes the loop reads for markers and lengths, which bounds the walk.
  while (counted <= kJpegScanLimit) {
    TZ_CHECK(check_token(token));
    TZ_TRY(lead, byte());
    ++counted;
    if (lead != 0xFF) return full;
    uint8_t marker = 0xFF;
    // A marker may be preceded by several 0xFF fill bytes, so they are consumed until another
    // value appears.
    while (marker == 0xFF) {
      TZ_TRY(m, byte());
      ++counted;
      marker = m;
    }
    // A stuffed zero, the end of the image or the start of scan data: no frame header can be
    // expected after these.
    if (marker == 0x00 || marker == 0xD9 || marker == 0xDA) return full;
    // TEM, the restart markers and a repeated SOI stand alone without a length field; reading one
    // would take the next marker for a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    TZ_TRY(hi, byte());
    TZ_TRY(lo, byte());
    counted += 2;
    const uint32_t length = (uint32_t{hi} << 8) | lo;
    // The length includes its own two bytes, so less than 2 is malformed and would make length - 2
    // wrap in the seek below.
    if (length < 2) return full;
    // C4, C8 and CC lie in the range of the frame markers but are the Huffman table, a reserved
    // code and the arithmetic coding table.
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (length < 8) return full;
      // Sample precision, height, width and component count, in that order, with the 16-bit values
      // high byte first.
      uint8_t h[6];
      for (auto& v : h) {
        TZ_TRY(x, byte());
        v = x;
      }
      const uint32_t fh = (uint32_t{h[1]} << 8) | h[2], fw = (uint32_t{h[3]} << 8) | h[4];
      const uint32_t components = h[5];
      // Markers above C2 are neither baseline, extended nor progressive frames. The length must be
      // 11 for one component or 17 for three, and the frame must have the size the caller
      // measured.
      if (marker > 0xC2 || h[0] != 8 || (components != 1 && components != 3) ||
          length != 3 * components + 8 || fw != width || fh != height)
        return full;
      // Strongest reduction first, and one side reaching s is enough: for 4000x3000 at 900, 1/8
      // gives 500x375 and fails, 1/4 gives 1000x750 and is taken.
      for (uint32_t d : {8u, 4u, 2u}) {
        const uint32_t w = ceil_div(width, d), hh = ceil_div(height, d);
        if (w >= s || hh >= s) return std::pair{w, hh};
      }
      return full;
    }
    in.seekg(length - 2, std::ios::cur);
    if (!in) return fail(Error::io(IoError::custom("seek failed")));
  }
  return full;
}

// Goes from cheap to expensive: cameras, the image table, the tracks that need that table, and
// last the image files, which may have to be decoded.
Result<FineSplatBudget> calculate_internal(const std::filesystem::path& model_folder,
                                           const std::filesystem::path& image_folder,
                                           const CancellationToken& token,
                                           std::optional<presets::Quality> quality,
                                           std::optional<uint32_t> max_resolution) {
  TZ_CHECK(check_token(token));
  TZ_TRY(cameras, sfm::read_cameras(model_folder));
  for (const auto& c : cameras)
    if (c.model_id == sfm::kEquirectangularModelId) return std::unexpected(invalid_budget());
  TZ_TRY(images, read_images_file(model_folder, token));
  TZ_TRY(tracks, read_tracks_file(model_folder, images, token));
  std::error_code ec;
  // Resolved once for the whole loop, in the form effective_pixels compares against.
  const auto folder = std::filesystem::canonical(image_folder, ec);
  if (ec) return fail(Error::io(IoError::from_errno(ec.value())));
  uint64_t total = 0;
  for (const auto& img : images) {
    TZ_TRY(pixels, effective_pixels(img, folder, cameras, max_resolution, token));
    if (__builtin_add_overflow(total, pixels, &total)) return std::unexpected(invalid_budget());
  }
  FineSplatBudget b;
  b.version = quality ? 2 : 1;
  b.coefficient = !quality                                 ? 0.5
                  : *quality == presets::Quality::Fast     ? 0.2
                  : *quality == presets::Quality::Balanced ? 0.4
                                                           : 0.5;
  TZ_TRY(ceiling, ceiling_with_coefficient(total, tracks.tracked_points, tracks.observations,
                                           b.coefficient));
  b.registeredImages = images.size();
  b.effectivePixels = total;
  b.sparsePoints = tracks.points;
  b.trackedPoints = tracks.tracked_points;
  b.observations = tracks.observations;
  b.meanTrackLength =
      static_cast<double>(tracks.observations) / static_cast<double>(tracks.tracked_points);
  b.requestedMaxSplats = ceiling;
  // Left empty in a version 1 budget, because validated_ceiling refuses one that carries a quality
  // or a resolution.
  if (quality) {
    b.quality = quality;
    b.trainingMaxResolution = max_resolution;
  }
  return b;
}

Result<FineSplatBudget> calculate(const std::filesystem::path& model_folder,
                                  const std::filesystem::path& image_folder,
                                  const CancellationToken& token) {
  return calculate_internal(model_folder, image_folder, token, std::nullopt, std::nullopt);
}

Result<FineSplatBudget> calculate_for_quality(const std::filesystem::path& model_folder,
                                              const std::filesystem::path& image_folder,
                                              const CancellationToken& token,
                                              presets::Quality quality, uint32_t max_resolution) {
  // High must take this way to get a version 1 budget, the only form validated_ceiling_for_quality
  // accepts for it.
  if (quality == presets::Quality::High) return calculate(model_folder, image_folder, token);
  if (max_resolution == 0) return std::unexpected(invalid_budget());
  return calculate_internal(model_folder, image_folder, token, quality, max_resolution);
}

namespace {

Result<uint64_t> initial_points_in_range(uint64_t initial_points) {
  if (initial_points > UINT32_MAX)
    return fail_message("Initialization exceeds the supported Splat count range");
  return initial_points;
}

// The configured value keeps the ceiling itself, while the trainer's limit is raised to the
// starting points if there are more: ceiling 100000 with 150000 initial points gives a limit of
// 150000 and a configured value of 100000.
void apply_ceiling(presets::ResolvedBrushTrainingPreset& p, uint32_t ceiling,
                   uint64_t initial_points) {
  p.configured_max_splats = ceiling;
  p.preset.max_splats = std::max<uint64_t>(ceiling, initial_points);
}

}  // namespace

Result<presets::ResolvedBrushTrainingPreset> training_with_max_resolution(
    const media::GenerationPolicy& policy, presets::Quality quality,
    std::optional<uint64_t> gpu_memory_mb, const presets::PlannerResolutionPlan& plan,
    uint64_t sparse_points, uint64_t initial_points,
    const std::optional<FineSplatBudget>& saved_budget, uint32_t max_resolution) {
  TZ_CHECK(initial_points_in_range(initial_points));
  const uint32_t long_edge = std::max(plan.working_width, plan.working_height);
  // At least 1, and the same value goes into the preset and into the budget check, so the two
  // cannot differ.
  const uint32_t resolution = std::max<uint32_t>(max_resolution, 1);
  presets::ResolvedBrushTrainingPreset p;
  uint32_t ceiling = 0;
  if (quality == presets::Quality::High) {
    p = presets::resolve_high_profile(plan.brush_initial_profile, gpu_memory_mb, long_edge,
                                      initial_points);
    p.preset.max_resolution = resolution;
    if (policy.version <= 1) {
      TZ_TRY(c, media::sparse_point_ceiling(sparse_points));
      ceiling = c;
    } else {
      if (!saved_budget) return fail_message("Detailed Splat budget is missing or stale");
      TZ_TRY(c, validated_ceiling(*saved_budget, sparse_points));
      ceiling = c;
    }
  } else {
    p = presets::resolve_brush_training_preset(quality, true, gpu_memory_mb, long_edge,
                                               initial_points);
    // Only the profile is taken over from the plan; the other settings stay as the quality
    // resolved them.
    p.profile = plan.brush_initial_profile;
    p.preset.max_resolution = resolution;
    // Policies up to version 6 leave here without a ceiling, so the limit from the quality's
    // preset stays and a saved budget is not looked at.
    if (policy.version <= 6) return p;
    if (!saved_budget) return fail_message("Splat budget is missing or stale");
    // The budget must have been calculated for this same resolution; a changed plan makes it fail
    // here and a new calculation necessary.
    TZ_TRY(c, validated_ceiling_for_quality(*saved_budget, sparse_points, quality, resolution));
    ceiling = c;
  }
  apply_ceiling(p, ceiling, initial_points);
  return p;
}

Result<presets::ResolvedBrushTrainingPreset> training(
    const media::GenerationPolicy& policy, presets::Quality quality,
    std::optional<uint64_t> gpu_memory_mb, const presets::PlannerResolutionPlan& plan,
    uint64_t sparse_points, uint64_t initial_points,
    const std::optional<FineSplatBudget>& saved_budget) {
  const uint32_t resolution = quality == presets::Quality::High
                                  ? std::max(plan.working_width, plan.working_height)
                                  : std::max<uint32_t>(plan.brush_initial_max_resolution, 1);
  return training_with_max_resolution(policy, quality, gpu_memory_mb, plan, sparse_points,
                                      initial_points, saved_budget, resolution);
}

Result<presets::ResolvedBrushTrainingPreset> panorama_training(
    presets::Quality quality, std::optional<uint64_t> gpu_memory_mb, uint32_t face_resolution,
    uint64_t sparse_points, uint64_t initial_points) {
  const bool high = quality == presets::Quality::High;
  // High passes 0 here and brings in the real initial count through apply_ceiling below; the other
  // qualities hand it over now and return the preset as resolved.
  TZ_TRY(p, presets::resolve_panorama_training_preset(quality, true, gpu_memory_mb, face_resolution,
                                                      high ? 0 : initial_points));
  if (!high) return p;
  TZ_TRY(ceiling, media::sparse_point_ceiling(sparse_points));
  TZ_CHECK(initial_points_in_range(initial_points));
  apply_ceiling(p, ceiling, initial_points);
  // Keeps the values of an existing snapshot, or starts from a default one, so the fields can be
  // set through the reference either way.
  auto& snap = p.panorama.emplace(p.panorama.value_or(presets::PanoramaTrainingSnapshot{}));
  snap.memory_max_splats.reset();
  snap.initial_points = initial_points;
  snap.recipe_version = 2;
  // Records that the starting points, not the ceiling, decided max_splats.
  snap.initial_points_override = initial_points > ceiling;
  return p;
}

std::optional<presets::ResolvedBrushTrainingPreset> oom_retry(
    const media::GenerationPolicy& policy, const presets::ResolvedBrushTrainingPreset& failed,
    bool already_retried, std::optional<uint64_t> splats_at_failure, uint64_t minimum_splats) {
  auto reduced = media::oom_retry_max_splats(policy, failed.preset.max_splats, already_retried,
                                             splats_at_failure, minimum_splats);
  if (!reduced) return std::nullopt;
  // Works on a copy in which only the trainer's limit changes; configured_max_splats keeps the
  // value from before the failure.
  auto p = failed;
  p.preset.max_splats = *reduced;
  return p;
}

}  // namespace tz::pipeline
