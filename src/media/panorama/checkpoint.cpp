/*
 * Builds the checkpoint that identifies a panorama source and fixes the sizes it is processed at,
 * for a single video or for a folder of images. Both routes choose sizes from the quality and the
 * source width, check them against size limits, and only then hash the content. The folder route
 * also records where each image came from, adding the original's identity from a JSON file kept
 * beside the folder, and confirms at the end that the folder did not change meanwhile.
 */
#include "media/panorama/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/json.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "image/metadata/inspect.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"

namespace tz::media {
namespace {

// The largest origins file that is read: 16 MiB.
constexpr uint64_t kOriginsLimit = 16777216;
// 512 MiB, which at 4 bytes per pixel is the 134217728 pixels of the next constant. Change the two
// together.
constexpr uint64_t kDecodeBudgetBytes = 536870912;
constexpr uint64_t kMaxDecodePixels = 134217728;
// The first image count whose faces no longer fit 32-bit ids: 6 * 715827882 = 4294967292 fits, 6 *
// 715827883 = 4294967298 does not. Callers therefore refuse counts equal to it as well.
constexpr uint64_t kMaxImages = 715827883;

// Returns true on overflow, and `out` then holds the wrapped product. The factors are taken by
// value, so `out` may be the same variable as one of them.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

namespace {
// The original's path is read as a plain string, with a plain string's type error.
json::Value write_path_text(const std::filesystem::path& p) {
  return json::Value(p.string());
}
Result<std::filesystem::path> read_path_text(const json::Value& v) {
  TZ_TRY(text, json::decode<std::string>(v));
  return std::filesystem::path(std::move(text));
}
}  // namespace

constexpr auto kOriginalImageIdentity = json::record<OriginalImageIdentity>(
    "OriginalImageIdentity", json::skip_unknown,
    json::field("path", &OriginalImageIdentity::path, json::required,
                json::codec(&write_path_text, &read_path_text)),
    json::field("size", &OriginalImageIdentity::size),
    json::field("modified_nanos", &OriginalImageIdentity::modified_nanos));
TZ_JSON_RECORD(OriginalImageIdentity, kOriginalImageIdentity)

constexpr auto kImageSourceMapping = json::record<ImageSourceMapping>(
    "ImageSourceMapping", json::skip_unknown,
    json::field("source_image_index", &ImageSourceMapping::source_image_index),
    json::field("source_name", &ImageSourceMapping::source_name),
    json::field("source_sha256", &ImageSourceMapping::source_sha256),
    json::field("orientation", &ImageSourceMapping::orientation),
    json::field("prepared_name", &ImageSourceMapping::prepared_name),
    json::field("original", &ImageSourceMapping::original, json::omitted));
TZ_JSON_RECORD(ImageSourceMapping, kImageSourceMapping)

constexpr auto kPanoramaCheckpoint = json::record<PanoramaCheckpoint>(
    "PanoramaCheckpoint", json::skip_unknown, json::field("version", &PanoramaCheckpoint::version),
    json::field("sourceSha256", &PanoramaCheckpoint::source_sha256),
    json::field("sfmWidth", &PanoramaCheckpoint::sfm_width),
    json::field("sfmHeight", &PanoramaCheckpoint::sfm_height),
    json::field("faceSize", &PanoramaCheckpoint::face_size),
    json::field("fieldOfViewDegrees", &PanoramaCheckpoint::field_of_view_degrees),
    json::field("imageSources", &PanoramaCheckpoint::image_sources, json::omitted));
TZ_JSON_RECORD(PanoramaCheckpoint, kPanoramaCheckpoint)

Result<PanoramaCheckpoint> PanoramaCheckpoint::from_bytes(std::string_view bytes) {
  return json::from_text<PanoramaCheckpoint>(bytes);
}

// Index 12 gives frame_0000000012.png. The ten padded digits make sorting by name the same as
// sorting by index.
std::string prepared_panorama_name(uint64_t index) {
  return fmt::format("frame_{:010}.png", index);
}

std::string origins_to_pretty_json(const ImageOrigins& origins) {
  json::Value v = json::Value::object();
  for (const auto& [name, identity] : origins) v.set(name, identity.to_json());
  return v.pretty();
}

Result<ImageOrigins> origins_from_json(std::string_view text) {
  // A name given twice takes its later identity.
  TZ_TRY(v, json::parse_later_top_member_wins(text));
  return json::decode<ImageOrigins>(v);
}

// Places the origins file next to the image folder, not in it: /a/photos and /a/photos/ both lead
// to a file in /a. Only a folder without a parent of its own, such as the root, holds the file
// itself.
std::filesystem::path origins_path_for(const std::filesystem::path& image_folder) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(image_folder, ec);
  if (ec) folder = image_folder;
  // A trailing slash leaves an empty last component; without this step the parent would be the
  // image folder itself.
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
    folder = folder.parent_path();
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return folder / kImageOriginsFile;
  return parent / kImageOriginsFile;
}

// High quality with a generation policy keeps the full source width; every other case is capped.
// Balanced without that policy turns a width of 8000 into 3072 x 1536 with faces of 768.
PanoramaSizes panorama_sizes(presets::Quality quality, uint32_t w, bool has_generation_policy) {
  PanoramaSizes s;
  if (quality == presets::Quality::High && has_generation_policy) {
    s.sfm_width = w;
    s.face_size = w / 4;
  } else {
    uint32_t width_cap = presets::by_quality<uint32_t>(quality, 2048, 3072, 4096);
    uint32_t face_cap = presets::by_quality<uint32_t>(quality, 512, 768, 1024);
    uint32_t m = std::min(w, width_cap);
    // Clears the low two bits, rounding down to a multiple of 4 so that the half height is even.
    // At Fast a width of 1999 gives 1996 x 998 and a face of 499.
    s.sfm_width = m & ~uint32_t{3};
    s.face_size = std::min(face_cap, m / 4);
  }
  s.sfm_height = s.sfm_width / 2;
  return s;
}

// Makes sure that n * (9 * w * h + 36 * f * f) fits in 64 bits, checking each step because a
// wrapped intermediate could look small. For 2048 x 1024 with faces of 512 one image comes to
// 18874368 + 9437184 = 28311552.
Status validate_cache_size(uint64_t n, uint32_t w, uint32_t h, uint32_t f) {
  if (n >= kMaxImages) return fail(image::invalid());
  uint64_t pixels = uint64_t{w} * uint64_t{h};
  uint64_t erp = 0, faces = 0, sum = 0, total = 0;
  if (mul_overflows(9, pixels, erp)) return fail(image::invalid());
  if (mul_overflows(uint64_t{f}, uint64_t{f}, faces) || mul_overflows(36, faces, faces))
    return fail(image::invalid());
  if (__builtin_add_overflow(erp, faces, &sum)) return fail(image::invalid());
  if (mul_overflows(n, sum, total)) return fail(image::invalid());
  return {};
}

// Bounds both the face pixels of n frames and the pixels of one ERP. Unlike `validate_cache_size`
// it also refuses an empty image and limits the decoded size. A face size of 0 passes, so callers
// that need a real face must test for it.
Status validate_training_cache_size(uint64_t n, uint64_t width, uint64_t height, uint64_t s) {
  if (n >= kMaxImages) return fail_message("Panorama image count overflow");
  uint64_t faces = 0;
  // The bound is the largest value that can still be multiplied by 6 in 64 bits: 6 *
  // 3074457345618258602 = 18446744073709551612.
  if (mul_overflows(n, s, faces) || mul_overflows(faces, 6, faces) ||
      mul_overflows(faces, s, faces) || faces > 3074457345618258602ull)
    return fail_message("Panorama cache size overflow");
  uint64_t pixels = 0;
  if (mul_overflows(width, height, pixels) || width == 0 || height == 0 ||
      pixels > kMaxDecodePixels)
    return fail_message("Panorama image exceeds the 512 MiB decode limit");
  return {};
}

// The checkpoint for a video. Only the width of `facts` is used, the height being half the chosen
// width, and `image_sources` is not set.
Result<PanoramaCheckpoint> new_for_policy(const std::filesystem::path& video,
                                          presets::Quality quality, const VideoInfo& facts,
                                          const CancellationToken& cancel,
                                          bool has_generation_policy) {
  PanoramaSizes s = panorama_sizes(quality, facts.width, has_generation_policy);
  // Comes before the hash, which has to read the whole video, so impossible sizes fail quickly.
  TZ_CHECK(validate_training_cache_size(1, s.sfm_width, s.sfm_height, s.face_size));
  TZ_TRY(sha, panorama::fingerprint_cancellable(video, cancel));
  PanoramaCheckpoint c;
  c.source_sha256 = std::move(sha);
  c.sfm_width = s.sfm_width;
  c.sfm_height = s.sfm_height;
  c.face_size = s.face_size;
  return c;
}

namespace {

// Reads the optional origins file. When it is absent or not a regular file the result is an empty
// map, and the images simply get no original; a file that exists but cannot be read or parsed is
// an error.
Result<ImageOrigins> load_origins(const std::filesystem::path& folder) {
  std::filesystem::path p = origins_path_for(folder);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageOrigins{};
  TZ_TRY(fd, fs::open(p, O_RDONLY));
  // Measures the opened file again, since the path could have been replaced after the first look.
  // The limit is applied before the buffer is allocated.
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (static_cast<uint64_t>(st.st_size) > kOriginsLimit) return fail(image::invalid());
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // The file became shorter while being read; the buffer is then cut to the bytes received and
    // the parser judges the result.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  auto origins = origins_from_json(text);
  if (!origins) {
    const Error& e = origins.error();
    // Callers get a Json error for any content problem: other kinds are rewrapped with their own
    // text, or with their display form if they have none.
    if (e.is(Error::Kind::Json)) return fail(e);
    return fail(Error::json(e.text() ? *e.text() : e.display()));
  }
  return origins;
}

}  // namespace

// The checkpoint for a folder of images. Its source hash covers the name, content hash and
// orientation of each image in analysis order, so renaming, editing, turning, adding or removing
// an image changes it.
Result<PanoramaCheckpoint> checkpoint_for_policy(const std::filesystem::path& folder,
                                                 presets::Quality quality,
                                                 const CancellationToken& cancel,
                                                 bool has_generation_policy) {
  TZ_TRY(analysis, analyze_impl(folder, false));
  if (!analysis.detection.supported_erp) return fail(image::invalid());
  PanoramaSizes s = panorama_sizes(quality, analysis.info.width, has_generation_policy);
  TZ_CHECK(validate_cache_size(analysis.info.image_count, s.sfm_width, s.sfm_height, s.face_size));
  // Four bytes per pixel at the source size, not the reduced one, because each image is decoded
  // whole. An image of 16384 x 8192 meets the budget exactly and passes.
  if (uint64_t{analysis.info.width} * uint64_t{analysis.info.height} * 4 > kDecodeBudgetBytes)
    return fail_message(std::string(kPanoramaBudgetMessage));
  TZ_TRY(origins, load_origins(folder));

  crypto::Sha256 digest;
  std::vector<ImageSourceMapping> mappings;
  mappings.reserve(analysis.images.size());
  for (size_t i = 0; i < analysis.images.size(); ++i) {
    const image::InspectedImage& m = analysis.images[i];
    if (cancel.cancelled()) return fail(Error::cancelled());
    TZ_TRY(decoder, image::generation_decoder(m.path));
    TZ_TRY(orientation, image::generation_orientation(decoder, m.path));
    uint32_t w = decoder.width(), h = decoder.height();
    // Analysis reports upright sizes while the decoder gives stored ones. An image stored as 2048
    // x 4096 with a quarter-turn orientation compares as 4096 x 2048; a mismatch means the file is
    // not the one analysed.
    if (image::orientation_swaps(orientation)) std::swap(w, h);
    if (w != m.width || h != m.height) return fail(image::invalid());
    TZ_TRY(sha, panorama::fingerprint_cancellable(m.path, cancel));
    if (!m.path.has_filename()) return fail(image::invalid());
    std::string name = m.path.filename().string();
    // The name becomes JSON text in the mapping, which has to be valid UTF-8.
    if (!utf8::valid(name)) return fail(image::invalid());
    // The order of these three updates is part of the identity. Changing it would give unchanged
    // folders a new hash.
    digest.update_field(name);
    digest.update(sha);
    digest.update(&orientation, 1);
    ImageSourceMapping mapping;
    mapping.source_image_index = i;
    mapping.source_name = name;
    // Moved only after the digest has taken the hash in; `sha` must not be used below this point.
    mapping.source_sha256 = std::move(sha);
    mapping.orientation = orientation;
    mapping.prepared_name = prepared_panorama_name(i);
    // Originals are looked up by bare file name, and an image without an entry keeps `original`
    // unset.
    if (auto it = origins.find(name); it != origins.end()) mapping.original = it->second;
    mappings.push_back(std::move(mapping));
  }
  // Hashing many images takes time, so the folder's identity is taken again and compared with the
  // one from the analysis. Without this, a checkpoint could mix hashes from before and after a
  // change.
  TZ_TRY(again, image_projection::source_identity(folder));
  if (again != analysis.detection.source_identity)
    return fail_message(std::string(kSourceChangedMessage));
  PanoramaCheckpoint c;
  c.source_sha256 = digest.finish_hex();
  c.sfm_width = s.sfm_width;
  c.sfm_height = s.sfm_height;
  c.face_size = s.face_size;
  c.image_sources = std::move(mappings);
  return c;
}

}  // namespace tz::media
