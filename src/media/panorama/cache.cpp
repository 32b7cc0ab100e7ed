/*
 * Cuts equirectangular frames into six square face images each and writes a COLMAP model and a
 * JSON manifest describing those faces. Records are first paired with the poses of the source
 * model, and their order then fixes folder names, image ids and manifest order. For each frame the
 * source file is hashed; a folder whose signature and face headers match is kept, otherwise the
 * frame is rendered under a partial name and renamed. Face poses and manifest entries are gathered
 * in memory during that loop. The model, the manifest and the cache signature are written after
 * it, in that order, so a failed frame leaves those files untouched.
 */
#include "media/panorama/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <set>

#include "core/files/fs.h"
#include "core/records/record.h"
#include "image/codecs/header.h"
#include "image/codecs/image.h"
#include "media/panorama/checkpoint.h"
#include "media/panorama/frames/faces.h"
#include "media/panorama/identity.h"
#include "sfm/model/binary_reader.h"
#include "sfm/model/colmap_model.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;

// The largest count whose product with 8 still fits in 64 bits: 2^61 - 1 gives 2^64 - 8. A count
// of 2^61 would wrap to 0 bytes and slip past the check against the bytes remaining.
constexpr uint64_t kMaxTrackLength = 2305843009213693951ull;

// Appends the raw bytes of `v` in host order, which gives the little-endian layout COLMAP expects
// on little-endian hosts. The type of the argument decides how many bytes are written, so callers
// spell it out with casts or braces; a changed type shifts every field after it.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// Replaces the file in place, so a failure can leave it short; callers that need an all-or-nothing
// result write to a partial name and rename. The status of the close is returned because a write
// error may surface only there.
Status write_whole(const stdfs::path& path, std::string_view bytes) {
  TZ_TRY(fd, fs::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  TZ_CHECK(fs::write_all(fd.get(), bytes));
  return fd.close();
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
Status remove_tree(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
  if (ec) return fail(Error::io_errno(ec.value()));
  return {};
}

// Looks at the entry itself and does not follow links, so a dangling symlink counts as present and
// gets cleared before a rename or a rebuild.
bool entry_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

std::string face_file(std::string_view face) {
  return std::string(face) + ".png";
}

// Decides whether a finished frame folder can stay. The signature must match byte for byte and all
// six faces must have headers that read as s by s; pixels are not decoded. An unreadable or
// missing file only means false, so the frame is rendered again instead of failing the run.
bool reusable(const stdfs::path& folder, const std::string& signature, uint64_t s) {
  auto complete = fs::read_file(folder / "complete", 4096);
  if (!complete || *complete != signature) return false;
  for (const auto& face : kFaces) {
    auto h = image::read_header_file(folder / face_file(face.name));
    if (!h || h->width != s || h->height != s) return false;
  }
  return true;
}

// Borrowed pointers into the caller's records and the local pose list; neither vector may change
// while frames are in use.
struct Frame {
  const PanoramaFrameRecord* record;
  const PosedImage* pose;
};

// The six faces of one ERP frame, cut through the face table of its geometry into `faces`:
// `remap` keeps the table of the last geometry rendered and `faces` its buffers, so the frames of
// one source share both. A geometry too large for a table is rendered directly.
Status cut_faces(const image::Image& erp, uint32_t s, std::optional<FaceRemap>& remap,
                 std::array<image::Image, 6>& faces, const CancellationToken& cancel) {
  // The table depends only on the ERP size and the face size, so frames from different cameras
  // share it when those three numbers agree.
  const FaceRemap::Key key{erp.width, erp.height, s};
  if (!remap || remap->key() != key) {
    // Dropping the old table first keeps two of them from being in memory together. It also leaves
    // `remap` empty on the direct path, so the next frame goes through the size test again.
    remap.reset();
    if (FaceRemap::bytes(s) > FaceRemap::kMaxBytes) {
      TZ_TRY(direct, render_faces(erp, s, cancel));
      faces = std::move(direct);
      return {};
    }
    TZ_TRY(built, FaceRemap::build(key, cancel));
    remap = std::move(built);
  }
  return render_faces_into(erp, *remap, faces, cancel);
}

// Decodes one ERP, cuts it and saves the faces into `partial`, which must already exist. The
// caller removes that folder on failure and renames it on success.
Status render_frame(const stdfs::path& erp_path, const sfm::ColmapCamera& camera, uint32_t s,
                    std::optional<FaceRemap>& remap, std::array<image::Image, 6>& faces,
                    const stdfs::path& partial, const std::string& signature, uint64_t frame_index,
                    uint64_t total, const CancellationToken& cancel,
                    const TrainingCacheCallback& progress) {
  auto decoded = image::decode_file(erp_path, image::kDecodeAllocationLimit);
  if (!decoded) return fail(image::to_error(decoded.error()));
  image::Image erp = decoded->image.layout == image::PixelLayout::Rgba8
                         ? std::move(decoded->image)
                         : image::convert(decoded->image, image::PixelLayout::Rgba8);
  // The poses and face size were derived from the camera, so an image of another size would be cut
  // with the wrong geometry.
  if (erp.width != camera.width || erp.height != camera.height)
    return fail_message("ERP image/camera dimensions differ");
  TZ_CHECK(cut_faces(erp, s, remap, faces, cancel));
  for (size_t k = 0; k < faces.size(); ++k) {
    auto saved = image::save_image(partial / face_file(kFaces[k].name), faces[k]);
    if (!saved) return fail_message(saved.error().text);
    // Counts faces over the whole run: the first face of frame 2 reports 6 * 2 + 0 + 1 = 13.
    if (progress) progress({false, false, 6 * frame_index + k + 1, total});
  }
  // Written after the last face, so the presence of this file implies that all six saves
  // succeeded.
  return write_whole(partial / "complete", signature);
}

// Copies points3D.bin with every track emptied. The tracks refer to image ids and 2-D points of
// the source model, while the face images get new ids and no 2-D points, so the old references
// would be meaningless.
Status copy_points_without_tracks(const stdfs::path& from, const stdfs::path& to,
                                  const CancellationToken& cancel) {
  TZ_TRY(r, sfm::detail::BinaryReader::open(from));
  TZ_TRY(count, r.get<uint64_t>());
  TZ_TRY(fd, fs::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  std::string out;
  put(out, count);
  for (uint64_t i = 0; i < count; ++i) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // The fixed part of a COLMAP point: 8 bytes of id, 24 of position, 3 of colour and 8 of error
    // make 43. The track length follows, then 8 bytes per track element.
    char head[43];
    TZ_CHECK(r.read(head, sizeof head));
    TZ_TRY(len, r.get<uint64_t>());
    // This test must come before the multiplication below, which could otherwise overflow.
    if (len > kMaxTrackLength) return fail_message("Invalid tracks");
    if (len * 8 > r.remaining()) return fail_message("Truncated points3D tracks");
    TZ_CHECK(r.skip(len * 8));
    out.append(head, sizeof head);
    put(out, uint64_t{0});
    // Each point takes 43 + 8 = 51 bytes, so with the 8-byte count in front the first flush comes
    // after 161 points, at 8219 bytes. Memory use stays small whatever the size of the model.
    if (out.size() >= 8192) {
      TZ_CHECK(fs::write_all(fd.get(), out));
      out.clear();
    }
  }
  TZ_CHECK(fs::write_all(fd.get(), out));
  return fd.close();
}

json::Value array3(const Vec3& v) {
  return json::Value::array({json::Value(v[0]), json::Value(v[1]), json::Value(v[2])});
}

}  // namespace

constexpr auto kPanoramaFrameRecord = json::record<PanoramaFrameRecord>(
    "PanoramaFrameRecord", json::skip_unknown,
    json::field("preparedName", &PanoramaFrameRecord::prepared_name),
    json::field("batchId", &PanoramaFrameRecord::batch_id),
    json::field("sourceName", &PanoramaFrameRecord::source_name),
    json::field("sourceSha256", &PanoramaFrameRecord::source_sha256, json::defaulted),
    json::field("orientation", &PanoramaFrameRecord::orientation, json::nullable),
    json::field("sourceIndex", &PanoramaFrameRecord::source_index),
    json::field("timestampSeconds", &PanoramaFrameRecord::timestamp_seconds, json::nullable),
    json::field("pts", &PanoramaFrameRecord::pts, json::nullable));
TZ_JSON_RECORD(PanoramaFrameRecord, kPanoramaFrameRecord)

Error process_error(std::string_view text) {
  return Error::message(std::string(text));
}

// The text is compared whole by `reusable`, so any change to its format makes existing frames
// render again.
std::string frame_signature(std::string_view erp_sha256, uint32_t face_size) {
  return fmt::format("reshoot-v2:{}:{}:92", erp_sha256, face_size);
}

// The division rounds down: a width of 4096 gives 1024 when uncapped, 768 for Balanced and 512 for
// Fast, while a width below 4 gives 0, which the cache builder refuses.
uint64_t training_face_size(presets::Quality quality, uint64_t width) {
  uint64_t s = width / 4;
  if (quality == presets::Quality::Fast) return std::min<uint64_t>(s, 512);
  if (quality == presets::Quality::Balanced) return std::min<uint64_t>(s, 768);
  return s;
}

// Checks the record-to-pose mapping before any rendering, then handles frames one by one.
// Cancelling or failing midway keeps the frame folders already renamed into place, and a later run
// can reuse them.
Result<stdfs::path> prepare_reshoot_training_cache_for_policy(
    const stdfs::path& source_images, const stdfs::path& source_model,
    const stdfs::path& cache_folder, const std::vector<PanoramaFrameRecord>& records,
    presets::Quality quality, const CancellationToken& cancel,
    const TrainingCacheCallback& progress) {
  TZ_TRY(cameras, sfm::read_cameras(source_model));
  TZ_TRY(poses, read_poses(source_model));
  const stdfs::path images_dir = cache_folder / "images";
  const stdfs::path sparse = cache_folder / "sparse" / "0";
  TZ_CHECK(fs::make_dirs(images_dir));
  TZ_CHECK(fs::make_dirs(sparse));

  // Each record names one registered image; a record given twice would pair one image twice and
  // let another drop out unnoticed.
  std::set<std::string_view> seen;
  std::vector<Frame> frames;
  for (const auto& rec : records) {
    if (!seen.insert(rec.prepared_name).second)
      return fail_message(fmt::format("Duplicate panorama frame record for {}", rec.prepared_name));
    auto it = std::find_if(poses.begin(), poses.end(),
                           [&](const PosedImage& p) { return p.name == rec.prepared_name; });
    // A record without a registered image is passed over here; the count check below concerns
    // images without a record.
    if (it != poses.end()) frames.push_back({&rec, &*it});
  }
  // Names are distinct among the records, so equal counts mean that every pose was matched. With 5
  // records and 4 poses the run goes on if 4 records match; with 3 matches it stops.
  if (frames.empty() || frames.size() != poses.size())
    return fail_message("Incomplete panorama batch/source mapping");

  const uint64_t P = frames.size();
  const uint64_t total = 6 * P;
  std::vector<uint32_t> face_sizes;  // camera id - 1 -> size
  std::string images_bin;
  // The image count leads the file, so the loop below must append exactly six entries per frame.
  put(images_bin, uint64_t{6 * P});
  json::Value manifest_faces = json::Value::array();
  uint64_t face_images = 0;
  std::optional<FaceRemap> remap;
  std::array<image::Image, 6> faces;
  for (uint64_t i = 0; i < P; ++i) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const PosedImage& pose = *frames[i].pose;
    const PanoramaFrameRecord& rec = *frames[i].record;
    auto cam = std::find_if(cameras.begin(), cameras.end(),
                            [&](const auto& c) { return c.id == pose.camera_id; });
    if (cam == cameras.end()) return fail_message("Missing ERP camera");
    // An accepted camera is twice as wide as high and repeats its size as its two parameters, such
    // as 4096 x 2048 with 4096 and 2048.
    if (cam->model_id != sfm::kEquirectangularModelId || cam->width != 2 * cam->height ||
        cam->params.size() != 2 || cam->params[0] != static_cast<double>(cam->width) ||
        cam->params[1] != static_cast<double>(cam->height))
      return fail_message("Invalid ERP camera");
    // Below 2^34 a quarter of the width is below 2^32, so the later cast to 32 bits cannot lose
    // digits.
    if (cam->width >= (uint64_t{1} << 34)) return fail_message("ERP dimensions overflow");
    uint64_t s64 = training_face_size(quality, cam->width);
    // Checks one frame at a time, hence the 1. With the 2:1 shape, the largest ERP that passes is
    // 16384 x 8192.
    TZ_CHECK(validate_training_cache_size(1, cam->width, cam->height, s64));
    if (s64 == 0) return fail_message("Invalid panorama face size");
    const auto s = static_cast<uint32_t>(s64);
    // Frames with equal face sizes share one camera. At Fast, ERP widths of 4096 and 8192 both
    // give 512 and so the same id; ids start at 1 in order of first use.
    auto size_it = std::find(face_sizes.begin(), face_sizes.end(), s);
    if (size_it == face_sizes.end()) size_it = face_sizes.insert(face_sizes.end(), s);
    const auto camera_id = static_cast<uint32_t>(size_it - face_sizes.begin() + 1);

    const std::string folder_name = fmt::format("frame_{:010}", i);
    const stdfs::path erp_path = source_images / pose.name;
    // The content is hashed on every run, even for a frame that ends up reused, because the
    // signature is what detects a replaced source image.
    TZ_TRY(sha, panorama::fingerprint_cancellable(erp_path, cancel));
    const std::string signature = frame_signature(sha, s);
    const stdfs::path folder = images_dir / folder_name;
    if (reusable(folder, signature, s)) {
      if (progress) progress({false, true, 6 * i + 6, total});
    } else {
      const stdfs::path partial = images_dir / (folder_name + ".partial");
      // A partial folder here is left over from an interrupted run and may hold faces of another
      // size.
      if (entry_exists(partial)) TZ_CHECK(remove_tree(partial));
      TZ_CHECK(fs::make_dirs(partial));
      auto rendered = render_frame(erp_path, *cam, s, remap, faces, partial, signature, i, total,
                                   cancel, progress);
      if (!rendered) {
        // The cleanup's own error is dropped so that the caller sees why rendering failed.
        std::error_code ec;
        stdfs::remove_all(partial, ec);
        return std::unexpected(std::move(rendered).error());
      }
      // A directory cannot be renamed onto one that has contents, so the outdated folder goes
      // first.
      if (entry_exists(folder)) TZ_CHECK(remove_tree(folder));
      if (::rename(partial.c_str(), folder.c_str()) != 0) return fail_errno(errno);
    }

    // COLMAP poses map world to camera as x = R X + t. Applying the face rotation F gives F R X +
    // F t, so both parts are multiplied by F and all six faces keep the camera centre of the ERP.
    const Mat3 R = rotation(pose.rotation);
    for (size_t k = 0; k < kFaces.size(); ++k) {
      // Ids run from 1 without gaps: face k = 2 of frame 2 gets 6 * 2 + 2 + 1 = 15. COLMAP stores
      // them in 32 bits, hence the check.
      uint64_t image_id = 6 * i + k + 1;
      if (image_id > UINT32_MAX) return fail_message("Face count overflow");
      const Mat3 FR = product(kFaces[k].rotation, R);
      const Quat q = quaternion(FR);
      const Vec3 t = mul(kFaces[k].rotation, pose.translation);
      const std::string image_name = folder_name + "/" + face_file(kFaces[k].name);
      // The order of a COLMAP image entry is fixed: id, quaternion, translation, camera id,
      // NUL-terminated name, then the number of 2-D points, here zero.
      put(images_bin, static_cast<uint32_t>(image_id));
      for (double c : q) put(images_bin, c);
      for (double c : t) put(images_bin, c);
      put(images_bin, camera_id);
      images_bin += image_name;
      images_bin += '\0';
      put(images_bin, uint64_t{0});
      ++face_images;

      json::Value face = json::Value::object();
      face.set("batch_id", rec.batch_id);
      face.set("erp_image_id", pose.image_id);
      face.set("erp_name", pose.name);
      face.set("face", kFaces[k].name);
      face.set("image_id", image_id);
      face.set("image_name", image_name);
      face.set("orientation", rec.orientation ? json::Value(static_cast<uint64_t>(*rec.orientation))
                                              : json::Value(nullptr));
      face.set("pts", rec.pts);
      face.set("qvec", json::Value::array({json::Value(q[0]), json::Value(q[1]), json::Value(q[2]),
                                           json::Value(q[3])}));
      face.set("source_frame_index", rec.source_index);
      // An index into the source images makes sense only without a timestamp; with one, only
      // source_frame_index carries the number.
      face.set("source_image_index",
               rec.timestamp_seconds ? json::Value(nullptr) : json::Value(rec.source_index));
      face.set("source_name", rec.source_name);
      face.set("source_sha256", rec.source_sha256);
      // JSON has no NaN or infinity, so such a time is written as null.
      face.set("timestamp_seconds", rec.timestamp_seconds && std::isfinite(*rec.timestamp_seconds)
                                        ? json::Value(*rec.timestamp_seconds)
                                        : json::Value(nullptr));
      face.set("tvec", array3(t));
      manifest_faces.push_back(std::move(face));
    }
  }
  // A heartbeat carries no face counts; it tells the caller that work goes on after the last
  // frame.
  if (progress) progress({true, false, 0, 0});

  std::string cameras_bin;
  put(cameras_bin, uint64_t{face_sizes.size()});
  for (size_t c = 0; c < face_sizes.size(); ++c) {
    const uint32_t s = face_sizes[c];
    put(cameras_bin, static_cast<uint32_t>(c + 1));
    // Model 1 is COLMAP's PINHOLE, whose parameters follow the size as fx, fy, cx, cy. For a face
    // of 1024 the centre is 512, 512.
    put(cameras_bin, int32_t{1});
    put(cameras_bin, uint64_t{s});
    put(cameras_bin, uint64_t{s});
    put(cameras_bin, focal(s));
    put(cameras_bin, focal(s));
    put(cameras_bin, s * 0.5);
    put(cameras_bin, s * 0.5);
  }
  TZ_CHECK(write_whole(sparse / "cameras.bin", cameras_bin));
  TZ_CHECK(write_whole(sparse / "images.bin", images_bin));
  TZ_CHECK(
      copy_points_without_tracks(source_model / "points3D.bin", sparse / "points3D.bin", cancel));
  // Reads the new model back from disk and compares its count with the entries appended above,
  // before the manifest is written.
  TZ_TRY(count, read_poses_for_training_count(sparse));
  if (count != face_images) return fail_message("Incomplete face camera model");
  if (count == 0) return fail_message("Missing front camera");

  json::Value manifest = json::Value::object();
  manifest.set("faces", std::move(manifest_faces));
  manifest.set("recipeVersion", uint64_t{2});
  manifest.set("reference_image", fmt::format("frame_{:010}/front.png", 0));
  // Written under a partial name first, so a failed write does not damage an existing manifest.
  const stdfs::path partial_manifest = cache_folder / "manifest.json.partial";
  const stdfs::path final_manifest = cache_folder / "manifest.json";
  TZ_CHECK(write_whole(partial_manifest, manifest.pretty_sorted()));
  if (entry_exists(final_manifest) && ::unlink(final_manifest.c_str()) != 0)
    return fail_errno(errno);
  if (::rename(partial_manifest.c_str(), final_manifest.c_str()) != 0) return fail_errno(errno);
  TZ_CHECK(write_whole(cache_folder / "signature.json",
                       panorama::training_cache_signature(1, quality, records.size())));
  return cache_folder;
}

}  // namespace tz::media
