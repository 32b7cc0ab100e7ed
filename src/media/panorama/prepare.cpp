/*
 * Turns a folder of panorama photographs into matching folders of upright RGBA frames, COLMAP
 * copies and masks. The inputs are first taken into a staging folder, and analysis, decoding and
 * fingerprinting all read from there, so the pixels that are checked are the pixels that are used.
 * Each image must agree with the checkpoint entry at the same index. Once the source folder proves
 * unchanged and the staged set validates, renames put the results in place.
 */
#include "media/panorama/prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/files/fs.h"
#include "core/files/staging.h"
#include "core/text/utf8.h"
#include "image/codecs/image.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/panorama/frames/folder.h"
#include "media/panorama/identity.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;

// Upper limit for one decoded image at four bytes per pixel: 16384 x 8192 needs exactly 536870912
// bytes and still passes, because only larger values are refused.
constexpr uint64_t kDecodeBudgetBytes = 536870912;

Status io_from(const std::error_code& ec) {
  return fail(Error::io_errno(ec.value()));
}

Status write_png_file(const stdfs::path& path, const image::Image& img) {
  TZ_TRY(fd, fs::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  auto encoded = image::encode_png_to_string(img);
  if (!encoded) return fail(image::invalid());
  TZ_CHECK(fs::write_all(fd.get(), *encoded));
  return fd.close();
}

Status copy_frame(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return io_from(ec);
  return {};
}

// Moves the three staged folders into place. When one fails, the folders already installed are
// moved back into the staging folder, which is then removed with it.
Status install(const std::array<std::pair<stdfs::path, stdfs::path>, 3>& moves) {
  // Counts finished moves, so after a break it is also the index of the move that failed, and the
  // rollback starts just below it.
  size_t installed = 0;
  Status result;
  for (; installed < moves.size(); ++installed) {
    const auto& [staged, dest] = moves[installed];
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link at the destination still counts
    // as existing and is refused by the directory test.
    if (stdfs::exists(stdfs::symlink_status(dest, ec))) {
      if (!stdfs::is_directory(stdfs::symlink_status(dest, ec)) || !stdfs::is_empty(dest, ec) ||
          ec) {
        result = ec ? io_from(ec) : fail(Error::io_errno(ENOTEMPTY));
        break;
      }
      if (::rmdir(dest.c_str()) != 0) {
        result = fail_errno(errno);
        break;
      }
    }
    // rename works only within one filesystem. A destination on another one fails here and
    // triggers the rollback.
    if (::rename(staged.c_str(), dest.c_str()) != 0) {
      result = fail_errno(errno);
      break;
    }
  }
  if (result) return result;
  // Undoes the moves last to first. The decrement inside the condition lets the unsigned counter
  // reach index 0 and stop: with two moves installed, i takes 1, then 0.
  for (size_t i = installed; i-- > 0;) {
    const auto& [staged, dest] = moves[i];
    if (::rename(dest.c_str(), staged.c_str()) != 0) {
      std::error_code ec;
      stdfs::remove_all(dest, ec);  // at least leave the destination free for the next run
    }
  }
  return result;
}

}  // namespace

std::string panorama_images_message(uint64_t current, uint64_t total) {
  return fmt::format("正在准备全景图片 {}/{}", current, total);
}

Result<PanoramaPreparation> prepare(const stdfs::path& source_folder,
                                    const PanoramaCheckpoint& checkpoint,
                                    const stdfs::path& frames_in, const stdfs::path& colmap_in,
                                    const stdfs::path& masks_in, const CancellationToken& cancel,
                                    const PanoramaPreparationCallback& progress) {
  const uint32_t W = checkpoint.sfm_width, H = checkpoint.sfm_height, F = checkpoint.face_size;
  // The height must be half the width and the face size at most a quarter of it: a width of 4096
  // needs a height of 2048 and allows faces from 1 to 1024.
  if (!checkpoint.image_sources || W == 0 || H != W / 2 || F < 1 || F > W / 4)
    return fail(image::invalid());
  const auto& sources = *checkpoint.image_sources;
  // Entry i must describe image i, because the main loop pairs sources[i] with analysis.images[i]
  // by position.
  for (size_t i = 0; i < sources.size(); ++i)
    if (sources[i].prepared_name != prepared_panorama_name(i) || sources[i].source_image_index != i)
      return fail(image::invalid());
  // The parent of a relative "frames" is the working folder: every path is made absolute first.
  TZ_TRY(frames, fs::absolute_normal(frames_in));
  TZ_TRY(colmap_frames, fs::absolute_normal(colmap_in));
  TZ_TRY(masks, fs::absolute_normal(masks_in));
  if (fs::is_root(frames)) return fail(image::invalid());

  // Removed with its content whatever happens to the preparation.
  TZ_TRY(staging, fs::Staging::beside(frames, ".panorama-images-"));
  const stdfs::path s_frames = staging.path() / "frames", s_colmap = staging.path() / "colmap",
                    s_masks = staging.path() / "masks", s_taken = staging.path() / "taken";
  for (const auto& d : {s_frames, s_colmap, s_masks, s_taken}) TZ_CHECK(fs::make_dirs(d));

  // Each panorama is opened once, without following a link, and taken into the staging folder
  // under its own name; the analysis, the pixels and the fingerprints are all read from there.
  TZ_TRY(before, image_projection::source_identity(source_folder));
  TZ_TRY(listed, list_images(source_folder));
  for (size_t i = 0; i < listed.size(); ++i) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    auto opened = fs::open_input(listed[i], std::nullopt);
    if (!opened)
      return fail_message(fmt::format("{}: {}（第 {} 张全景图片，共 {} 张）", opened.error().code,
                                      opened.error().message, i + 1, listed.size()));
    TZ_CHECK(take_opened_input(*opened, s_taken / listed[i].filename()));
  }
  TZ_TRY(analysis, analyze_impl(s_taken, false));
  // The analysis saw the staged files, so its identity is replaced with the one read from the real
  // source folder before listing; the check after the loop compares against this value.
  analysis.detection.source_identity = before;
  if (analysis.images.size() != sources.size() || !analysis.detection.supported_erp)
    return fail(image::invalid());
  TZ_CHECK(validate_cache_size(analysis.images.size(), W, H, F));

  const uint64_t total = sources.size();
  bool any_transparency = false;
  for (size_t i = 0; i < analysis.images.size(); ++i) {
    const image::InspectedImage& m = analysis.images[i];
    const ImageSourceMapping& s = sources[i];
    if (cancel.cancelled()) return fail(Error::cancelled());
    // Uses the dimensions from the inspection, so an oversized image is refused before its pixels
    // are decoded. Widening to 64 bits first keeps the product from wrapping at 32 bits.
    if (uint64_t{m.width} * uint64_t{m.height} * 4 > kDecodeBudgetBytes)
      return fail_message(std::string(kPanoramaBudgetMessage));
    std::string name = m.path.filename().string();
    if (!utf8::valid(name) || name != s.source_name)
      return fail_message(std::string(kSourceChangedMessage));
    const stdfs::path& taken = m.path;
    TZ_TRY(decoder, image::generation_decoder(taken));
    TZ_TRY(orientation, image::generation_orientation(decoder, taken));
    if (orientation != s.orientation) return fail(image::invalid());
    auto decoded = decoder.decode();
    if (!decoded) return fail(image::invalid());
    image::Image upright = image::apply_orientation(decoded->image, orientation);
    // Drops the decoded pixels before the resize, so the full-size image is not held twice.
    decoded->image = {};
    if (upright.width != m.width || upright.height != m.height) return fail(image::invalid());
    TZ_TRY(sha, panorama::fingerprint_cancellable(taken, cancel));
    if (sha != s.source_sha256) return fail_message(std::string(kSourceChangedMessage));
    image::Image rgba =
        image::convert(image::resize_lanczos3(upright, W, H), image::PixelLayout::Rgba8);
    upright = {};
    image::Image mask = image::Image::blank(W, H, image::PixelLayout::L8);
    // The mask is taken from the resized alpha with a cut at 128, while any value below 255 marks
    // the set as transparent: alpha 200 gives mask 255 and still sets any_transparency.
    for (size_t p = 0, n = size_t{W} * H; p < n; ++p) {
      uint8_t alpha = rgba.data[p * 4 + 3];
      if (alpha != 255) any_transparency = true;
      mask.data[p] = alpha >= 128 ? 255 : 0;
    }
    if (!image::save_image(s_masks / (s.prepared_name + ".png"), mask))
      return fail(image::invalid());
    const stdfs::path frame = s_frames / s.prepared_name;
    TZ_CHECK(write_png_file(frame, rgba));
    const stdfs::path copy = s_colmap / s.prepared_name;
    // A hard link shares the frame's data, so rewriting one file in place would change the other
    // too. Where linking fails, for example on a filesystem without hard links, the bytes are
    // copied.
    if (::link(frame.c_str(), copy.c_str()) != 0) TZ_CHECK(copy_frame(frame, copy));
    if (progress) {
      PanoramaPreparationProgress p;
      p.current = s.source_image_index + 1;
      p.total = total;
      p.fraction = static_cast<float>(static_cast<double>(p.current) /
                                      static_cast<double>(std::max<uint64_t>(total, 1)));
      progress(p);
    }
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  // Read again after the last image: a source folder whose identity changed while its images were
  // taken or processed makes the whole set invalid.
  TZ_TRY(again, image_projection::source_identity(source_folder));
  if (again != analysis.detection.source_identity)
    return fail_message(std::string(kSourceChangedMessage));
  TZ_TRY(checked, validate_named_sequence_with_cancellation(s_frames, s_colmap, s_masks, total,
                                                            any_transparency, "frame_", nullptr));
  (void)checked;
  TZ_CHECK(install({{{s_frames, frames}, {s_colmap, colmap_frames}, {s_masks, masks}}}));
  return PanoramaPreparation{total, any_transparency ? total : 0, any_transparency};
}

}  // namespace tz::media
