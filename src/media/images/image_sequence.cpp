/*
 * Turns JPEG and PNG images into a numbered set of frames with COLMAP copies and masks, and checks
 * such sets again. Listing sorts by natural name order, scanning reads the headers and demands one
 * common size, and preparation builds the set from that scan in a staging folder, validates it
 * there and only then moves it to the destinations. Inputs can first be taken through open
 * descriptors into a folder of the run's own; the scan then names those copies. Frames, copies and
 * masks are matched by file name, so sorting and naming must follow the same rules throughout.
 */
#include "media/images/image_sequence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "core/files/fs.h"
#include "core/files/input_access.h"
#include "core/files/staging.h"
#include "core/records/record.h"
#include "core/text/utf8.h"
#include "image/codecs/header.h"
#include "media/images/sfm_derivatives.h"

namespace tz::media {
namespace {

using image::Image;
using image::PixelLayout;

__extension__ typedef unsigned __int128 u128;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

Status check_cancel(const CancellationToken* c) {
  if (c && c->cancelled()) return fail(Error::cancelled());
  return {};
}

// The extension in ASCII lower case when it is valid UTF-8 and names jpg, jpeg or png.
std::optional<std::string> image_extension(const stdfs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // A leading dot is part of the name, so ".jpg" has no extension; with several dots the last one
  // counts, and "a.b.PNG" gives "png".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!utf8::valid(ext)) return std::nullopt;
  ext = utf8::ascii_lower(ext);
  if (ext == "jpg" || ext == "jpeg" || ext == "png") return ext;
  return std::nullopt;
}

Result<struct stat> stat_follow(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail_errno(errno);
  return st;
}

Error incomplete(uint64_t expected, uint64_t actual) {
  return Error::message(
      fmt::format("图片序列检查点不完整：预期 {} 张，实际 {} 张", expected, actual));
}
Error mismatch_name(const stdfs::path& p) {
  return Error::message(fmt::format("COLMAP 图片与原始准备帧不一致：{}", p.string()));
}
Error content_mismatch(const stdfs::path& p) {
  return Error::message(fmt::format("COLMAP 图片内容与原始准备帧不一致：{}", p.string()));
}
Error set_mismatch() {
  return Error::message("Prepared image set does not match the saved image names");
}

Status make_folder(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return fail_errno(ec.value());
  return {};
}

// The alpha channel of a layout that has one, and its full-scale sample value.
struct AlphaSample {
  unsigned channel;
  uint16_t full;
};
// Alpha is taken to be the last channel of the layout: an Rgba8 image gives channel 3 with full
// scale 255, and a layout of two bytes per sample has full scale 65535.
std::optional<AlphaSample> alpha_of(PixelLayout l) {
  if (!image::has_alpha(l)) return std::nullopt;
  return AlphaSample{image::channels(l) - 1,
                     static_cast<uint16_t>(image::bytes_per_sample(l) == 2 ? 65535 : 255)};
}

// Mask of an alpha image for the legacy policy: 255 where alpha is at least half of full scale.
Image alpha_mask(const Image& img) {
  Image mask = Image::blank(img.width, img.height, PixelLayout::L8);
  const Image src = alpha_of(img.layout) ? img : image::convert(img, PixelLayout::Rgba8);
  const AlphaSample a = *alpha_of(src.layout);
  // Rounded up: 255 gives 128 and 65535 gives 32768, so an 8-bit alpha of 127 is masked out and
  // 128 is kept.
  const uint32_t half = (a.full + 1u) / 2u;
  for (uint32_t y = 0; y < src.height; ++y)
    for (uint32_t x = 0; x < src.width; ++x)
      mask.set_sample(x, y, 0, src.sample(x, y, a.channel) >= half ? 255 : 0);
  return mask;
}

Result<Image> decode_source(const stdfs::path& p) {
  auto fd = fs::open(p, O_RDONLY);
  if (!fd)
    return fail_message(fmt::format(
        "无法读取图片 {}：{}", p.string(),
        fd.error().io_error() ? fd.error().io_error()->display() : fd.error().display()));
  // The eight bytes are not examined. The read tells a file that opens but cannot be read, such as
  // a folder, from one whose content fails to decode, and each case gets its own message.
  char lead[8];
  ssize_t n = ::pread(fd->get(), lead, sizeof lead, 0);
  if (n < 0)
    return fail_message(
        fmt::format("无法识别图片格式 {}：{}", p.string(), IoError::from_errno(errno).display()));
  auto d = image::decode_file(p);
  if (!d) return fail_message(fmt::format("图片解码失败 {}：{}", p.string(), d.error().display()));
  return std::move(d->image);
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

constexpr auto kImageSequenceInfo = json::record<ImageSequenceInfo>(
    "ImageSequenceInfo", json::skip_unknown,
    json::field("imageCount", &ImageSequenceInfo::image_count),
    json::field("width", &ImageSequenceInfo::width),
    json::field("height", &ImageSequenceInfo::height),
    json::field("hasAlpha", &ImageSequenceInfo::has_alpha),
    json::field("requiresLargeSequenceConfirmation",
                &ImageSequenceInfo::requires_large_sequence_confirmation));
TZ_JSON_RECORD(ImageSequenceInfo, kImageSequenceInfo)

void ProgressReporter::report(const ImagePreparationProgress& p) {
  // The clamped value serves the percentage alone; the callback receives `p` with its own
  // fraction. A NaN must be replaced first, because converting it to an integer is undefined.
  float f = std::isnan(p.fraction) ? 0.0f : std::clamp(p.fraction, 0.0f, 1.0f);
  auto percent = static_cast<int32_t>(std::floor(100.0 * static_cast<double>(f)));
  // Drops a report that would show the same whole percentage in the same phase: with 1000 images
  // at weight 0.9, images 1 and 2 both stand at 0 percent, so the second is dropped. A report with
  // current equal to total gets through, so the last step of a phase is seen.
  if (p.phase == last_phase_ && percent == last_percent_ && p.current < p.total) return;
  last_phase_ = p.phase;
  last_percent_ = percent;
  if (cb_ && *cb_) (*cb_)(p);
}

// ---- scanning -----------------------------------------------------------------------------

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.size() <=> b.size();
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digit runs are compared by value and everything else byte by byte, so "img2" comes before
    // "img10".
    if (is_digit(a[i]) && is_digit(b[j])) {
      auto run = [](std::string_view s, size_t& k) {
        u128 v = 0;
        const u128 max = ~u128{0};
        while (k < s.size() && is_digit(s[k])) {
          unsigned d = static_cast<unsigned>(s[k] - '0');
          // Saturates instead of wrapping: v * 10 + d stays within the type exactly when v is at
          // most (max - d) / 10. Two runs beyond the range both become max and count as equal
          // here, leaving the rest of the names to decide.
          v = v > (max - d) / 10 ? max : v * 10 + d;
          ++k;
        }
        return v;
      };
      u128 x = run(a, i), y = run(b, j);
      if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
      continue;
    }
    // Unsigned, so that the bytes of non-ASCII UTF-8 text sort after ASCII whether or not char is
    // signed.
    auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[j]);
    if (x != y) return x <=> y;
    ++i;
    ++j;
  }
  // Reached when at least one name has run out. The shorter one comes first, which also separates
  // equal numbers written differently: "a1" before "a01".
  return a.size() <=> b.size();
}

bool is_image_file(const stdfs::path& p) {
  return image_extension(p).has_value();
}

std::string file_name(const stdfs::path& p) {
  if (!p.has_filename()) return {};
  std::string lossy = utf8::lossy(p.filename().string());
  std::string out;
  icu::UnicodeString::fromUTF8(lossy).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

Result<std::vector<stdfs::path>> list_images(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return fail(Error::unsupported_path(folder));
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fs::fail_at(folder, ec.value());
  std::vector<stdfs::path> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fs::fail_at(folder, ec.value());
    const auto& p = it->path();
    if (!is_image_file(p)) continue;
    // A dangling link is no image; an entry that cannot be examined (a folder without search
    // permission) is an error, not an image fewer.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fs::fail_at(p, errno);
    }
    if (S_ISREG(st.st_mode)) out.push_back(p);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can see the error; without this line a partial list would pass as complete.
  if (ec) return fs::fail_at(folder, ec.value());
  std::vector<std::pair<std::string, stdfs::path>> keyed;
  keyed.reserve(out.size());
  for (auto& p : out) keyed.emplace_back(file_name(p), std::move(p));
  // Names with equal keys, such as "A.jpg" and "a.jpg", keep the order in which the folder gave
  // them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    return natural_cmp(x.first, y.first) == std::strong_ordering::less;
  });
  out.clear();
  for (auto& [k, p] : keyed) out.push_back(std::move(p));
  return out;
}

Result<ImageHeaderFacts> read_image_header(const stdfs::path& path) {
  auto h = image::read_header_file(path);
  if (!h)
    return fail_message(fmt::format("无法读取图片头 {}：{}", path.string(), h.error().display()));
  // A stored size that no decode could hold is refused here, not later by an engine.
  if (auto fits = image::check_decode_limit(*h); !fits)
    return fail_message(fmt::format("{}：{}", path.string(), *fits.error().text()));
  return ImageHeaderFacts{h->width, h->height, h->has_alpha};
}

Result<ImageSequenceScan> scan_image_sequence(const stdfs::path& folder,
                                              const CancellationToken* cancel) {
  TZ_TRY(paths, list_images(folder));
  return scan_listed_images(paths, cancel);
}

Result<ImageSequenceScan> scan_listed_images(const std::vector<stdfs::path>& paths,
                                             const CancellationToken* cancel) {
  if (paths.size() < 2)
    return fail(Error::invalid_video("图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片"));
  ImageSequenceScan scan;
  scan.images.reserve(paths.size());
  uint32_t W = 0, H = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    TZ_CHECK(check_cancel(cancel));
    TZ_TRY(h, read_image_header(paths[i]));
    // The first image sets the size that the others must match exactly; preparation relies on this
    // when it writes one full-size mask image for several frames.
    if (i == 0) {
      W = h.width;
      H = h.height;
    } else if (h.width != W || h.height != H) {
      return fail(Error::invalid_video(fmt::format("图片序列分辨率不一致：{} 为 {}×{}，预期 {}×{}",
                                                   paths[i].string(), h.width, h.height, W, H)));
    }
    scan.images.push_back({paths[i], h.has_alpha});
  }
  scan.info.image_count = scan.images.size();
  scan.info.width = W;
  scan.info.height = H;
  scan.info.has_alpha = std::any_of(scan.images.begin(), scan.images.end(),
                                    [](const ScannedImage& s) { return s.has_alpha; });
  // 500 images pass without the flag; 501 set it. The scan succeeds either way and leaves the
  // question to the caller.
  scan.info.requires_large_sequence_confirmation = scan.info.image_count > 500;
  return scan;
}

Result<ImageSequenceInfo> analyze_image_sequence(const stdfs::path& folder) {
  TZ_TRY(scan, scan_image_sequence(folder));
  return scan.info;
}

Result<std::string> normalized_sequence_name(uint64_t position, const stdfs::path& source,
                                             std::string_view prefix) {
  auto ext = image_extension(source);
  if (!ext) return fail(Error::unsupported_path(source));
  // The position counts from zero and the number from one: position 0, "IMG.JPEG" and prefix
  // "frame_" give "frame_000001.jpeg". Six digits are a minimum width, so position 999999 gives
  // 1000000 in seven.
  return fmt::format("{}{:06}.{}", prefix, position + 1, *ext);
}

// Stricter than alpha_mask: a single sample below full scale is enough. An 8-bit alpha of 200
// makes the image transparent here although its mask pixel is 255. The scan stops at the first
// such sample; a layout without an alpha channel gives false.
bool has_native_transparency(const Image& img) {
  const auto a = alpha_of(img.layout);
  if (!a) return false;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (img.sample(x, y, a->channel) < a->full) return true;
  return false;
}

// ---- prepared-set checks ------------------------------------------------------------------

Status validate_colmap_frame_copy(const stdfs::path& frame, const stdfs::path& copy) {
  TZ_TRY(a, read_image_header(frame));
  TZ_TRY(b, read_image_header(copy));
  if (a.width != b.width || a.height != b.height)
    return fail_message(fmt::format("COLMAP 图片尺寸与原始准备帧不一致：{}", copy.string()));
  TZ_TRY(sa, stat_follow(frame));
  TZ_TRY(sb, stat_follow(copy));
  if (sa.st_size != sb.st_size) return fail(content_mismatch(copy));
  TZ_TRY(fa, fs::open(frame, O_RDONLY));
  TZ_TRY(fb, fs::open(copy, O_RDONLY));
  std::string x(65536, '\0'), y(65536, '\0');
  // Fills the buffer unless the file ends, retrying after an interrupted call. read() may return
  // less than asked for, and with raw counts two identical files could appear to differ in length.
  auto read_chunk = [](int fd, std::string& buf) -> Result<size_t> {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
  for (;;) {
    TZ_TRY(nx, read_chunk(fa.get(), x));
    TZ_TRY(ny, read_chunk(fb.get(), y));
    if (nx != ny || std::memcmp(x.data(), y.data(), nx) != 0) return fail(content_mismatch(copy));
    if (nx == 0) return {};
  }
}

Status validate_binary_mask(const stdfs::path& mask, uint32_t width, uint32_t height) {
  auto io_text = [](const Error& e) {
    const IoError* io = e.io_error();
    return io ? io->display() : e.display();
  };
  // A file that cannot be opened is unreadable; one whose bytes cannot be read (a folder, an I/O
  // error, more than a decoder may take) is unrecognised.
  auto opened = fs::open(mask, O_RDONLY);
  if (!opened)
    return fail_message(
        fmt::format("无法读取 COLMAP Mask {}：{}", mask.string(), io_text(opened.error())));
  auto bytes = fs::read_all(std::move(*opened), image::kDecodeAllocationLimit);
  if (!bytes)
    return fail_message(
        fmt::format("无法识别 COLMAP Mask {}：{}", mask.string(), io_text(bytes.error())));
  auto d = image::decode_memory(*bytes);
  if (!d)
    return fail_message(
        fmt::format("无法解码 COLMAP Mask {}：{}", mask.string(), d.error().display()));
  const Image& m = d->image;
  if (m.layout != PixelLayout::L8)
    return fail_message(fmt::format("COLMAP Mask 必须是 8 位灰度图：{}", mask.string()));
  if (m.width != width || m.height != height)
    return fail_message(fmt::format("COLMAP Mask 尺寸与原始准备帧不一致：{}", mask.string()));
  // One byte is one pixel only because the layout was checked to be L8 above; the loop covers the
  // whole buffer, and a grey value such as 128 refuses the mask.
  for (uint8_t v : m.data)
    if (v != 0 && v != 255)
      return fail_message(fmt::format("COLMAP Mask 包含 0 和 255 以外的像素：{}", mask.string()));
  return {};
}

Status save_mask(const Image& gray8, const stdfs::path& path) {
  auto r = image::save_image(path, gray8);
  if (!r)
    return fail_message(
        fmt::format("无法写入 COLMAP Mask {}：{}", path.string(), r.error().display()));
  return {};
}

// The lists are paired by index, so both must arrive in the same order. Frames are checked first,
// then each copy against its frame, then a mask for each frame when `has_masks` is set. Without it
// the mask folder is not looked at and the mask count is 0.
Result<PreparedImageSequence> validate_selected_sequence(const std::vector<stdfs::path>& frames,
                                                         const std::vector<stdfs::path>& colmap,
                                                         const stdfs::path& masks,
                                                         uint64_t expected, bool has_masks,
                                                         const CancellationToken* cancel) {
  const uint64_t N = frames.size();
  bool complete = true;
  for (const auto& f : frames) {
    TZ_CHECK(check_cancel(cancel));
    auto st = stat_follow(f);
    if (!st || st->st_size == 0) complete = false;
  }
  if (N != expected || !complete) return fail(incomplete(expected, N));
  if (colmap.size() != frames.size())
    return fail_message(
        fmt::format("COLMAP 图片检查点不完整：预期 {} 张，实际 {} 张", N, colmap.size()));
  for (size_t i = 0; i < frames.size(); ++i) {
    TZ_CHECK(check_cancel(cancel));
    if (frames[i].filename().native() != colmap[i].filename().native())
      return fail(mismatch_name(colmap[i]));
    auto st = stat_follow(colmap[i]);
    if (!st || st->st_size == 0) return fail(mismatch_name(colmap[i]));
    TZ_CHECK(validate_colmap_frame_copy(frames[i], colmap[i]));
  }
  bool checked = false;
  if (has_masks && N > 0) {
    checked = true;
    for (const auto& f : frames) {
      TZ_CHECK(check_cancel(cancel));
      std::string name = f.filename().string();
      if (name.empty() || !utf8::valid(name)) return fail_message("图片序列包含无法读取的文件名");
      // The frame's extension stays in the mask name: "frame_000001.jpg" needs
      // "frame_000001.jpg.png". Preparation builds the name in the same way, and the two must
      // agree.
      stdfs::path mask = masks / (name + ".png");
      std::error_code ec;
      if (!stdfs::is_regular_file(mask, ec))
        return fail_message(fmt::format("COLMAP Mask 缺失：{}", mask.string()));
      TZ_TRY(st, stat_follow(mask));
      if (st.st_size == 0) return fail_message(fmt::format("COLMAP Mask 缺失：{}", mask.string()));
      TZ_TRY(h, read_image_header(f));
      TZ_CHECK(validate_binary_mask(mask, h.width, h.height));
    }
  }
  return PreparedImageSequence{N, checked ? N : 0, has_masks};
}

Result<PreparedImageSequence> validate_named_sequence_with_cancellation(
    const stdfs::path& frames, const stdfs::path& colmap_frames, const stdfs::path& masks,
    uint64_t expected, bool has_masks, std::string_view prefix, const CancellationToken* cancel) {
  TZ_TRY(a, list_images(frames));
  TZ_TRY(b, list_images(colmap_frames));
  // Keeps the names with the wanted prefix, so that "reshoot_" images in the same folders do not
  // count against the expected number of "frame_" images. Both lists get the same filter, because
  // they are paired by index afterwards.
  auto keep = [&](std::vector<stdfs::path>& v) {
    std::erase_if(v, [&](const stdfs::path& p) {
      std::string n = p.filename().string();
      return !utf8::valid(n) || !n.starts_with(prefix);
    });
  };
  keep(a);
  keep(b);
  return validate_selected_sequence(a, b, masks, expected, has_masks, cancel);
}

// ---- preparation --------------------------------------------------------------------------

Status link_or_copy(const stdfs::path& source, const stdfs::path& destination) {
  // Replaces what stands at the destination, then tries a hard link and falls back to a copy. A
  // link makes both names share one file, so writing in place through either would change both.
  struct stat sd {};
  if (::stat(destination.c_str(), &sd) == 0) {
    // The destination may be the source itself (a folder prepared into itself): removing it
    // would lose the only copy, so there is nothing to do.
    struct stat ss {};
    std::error_code ec;
    // The same device and inode do not yet mean the same name: two hard links share them, and
    // there the destination can go because the source name keeps the data. Only when the canonical
    // paths are equal too would the unlink lose the file.
    if (::stat(source.c_str(), &ss) == 0 && ss.st_dev == sd.st_dev && ss.st_ino == sd.st_ino &&
        stdfs::weakly_canonical(source, ec) == stdfs::weakly_canonical(destination, ec))
      return {};
    if (::unlink(destination.c_str()) != 0) return fs::fail_at(destination, errno);
  }
  // A source given as a symbolic link is linked by its target: the result is the image itself.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return {};
  return fs::copy_file_exclusive(source, destination);
}

namespace {

Error changed_failure() {
  const ServiceError changed = fs::input_changed();
  return Error::message(fmt::format("{}: {}", changed.code, changed.message));
}

// The open file as it is now, which must still be the file that was opened.
Result<struct stat> still_opened(const fs::OpenedInput& opened) {
  struct stat st {};
  if (::fstat(opened.fd(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode) || !(fs::FileIdentity::of(st) == opened.identity()))
    return fail(changed_failure());
  return st;
}

// A new file at `destination` with the bytes of the open file, read from its descriptor from the
// start; the file must not have changed while it was read.
Status copy_opened(const fs::OpenedInput& opened, const struct stat& st,
                   const stdfs::path& destination) {
  // Returns here when the file cannot be created, so the unlink below touches only a file made by
  // this call.
  TZ_TRY(out, fs::create_exclusive(destination, 0600));
  auto copy = [&]() -> Status {
    std::string buf(256 * 1024, '\0');
    off_t at = 0;
    for (;;) {
      // Reads at an explicit offset, so the descriptor's own position is neither used nor moved
      // and the copy starts at byte 0 even if the file was read before.
      const ssize_t n = ::pread(opened.fd(), buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fs::fail_at(opened.canonical(), errno);
      if (n == 0) break;
      TZ_CHECK(fs::write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))));
      at += n;
    }
    // The second look comes after the last read. If 10 bytes were copied and the file has 12 by
    // now, the copy is refused.
    TZ_TRY(after, still_opened(opened));
    if (static_cast<uint64_t>(at) != static_cast<uint64_t>(after.st_size))
      return fail(changed_failure());
    // The owner's bits alone: the copy is the user's alone.
    if (::fchmod(out.get(), st.st_mode & 0700) != 0) return fs::fail_at(destination, errno);
    TZ_CHECK(fs::fsync_fd(out.get()));
    return out.close();
  };
  Status made = copy();
  if (!made) ::unlink(destination.c_str());
  return made;
}

}  // namespace

Status copy_opened_input(const fs::OpenedInput& opened, const stdfs::path& destination) {
  TZ_TRY(st, still_opened(opened));
  return copy_opened(opened, st, destination);
}

// Hard link where the mode allows it, copy otherwise: 0640 has a group bit and is copied at once,
// while 0600 goes on to the link if only_ours agrees.
Status take_opened_input(const fs::OpenedInput& opened, const stdfs::path& destination) {
  TZ_TRY(st, still_opened(opened));
  // Only a file nobody else may open becomes the project's own by a hard link: a link shares
  // the file's mode, so a photo others may read would stay readable inside the project, and one
  // they may write could be rewritten in place for as long as the project keeps it. Any other
  // file is copied, 0600.
  if (!fs::only_ours(st) || (st.st_mode & 077) != 0) return copy_opened(opened, st, destination);
  // Linked through the descriptor, so the link is to the file that was opened, whatever the
  // name holds by now.
  const std::string by_descriptor = opened.descriptor_path().string();
  if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) ==
      0) {
    // Checks what now stands at the destination without following a link. Anything but the opened
    // file itself, by device and inode, is removed and refused.
    struct stat linked {};
    if (::lstat(destination.c_str(), &linked) == 0 && S_ISREG(linked.st_mode) &&
        static_cast<uint64_t>(linked.st_dev) == opened.identity().device &&
        static_cast<uint64_t>(linked.st_ino) == opened.identity().inode)
      return {};
    ::unlink(destination.c_str());
    return fail(changed_failure());
  }
  // An existing destination is an error and stays as it is. Other failures, such as a destination
  // on another filesystem, fall through to the copy. errno still comes from linkat, since nothing
  // runs between.
  if (errno == EEXIST) return fs::fail_at(destination, errno);
  return copy_opened(opened, st, destination);
}

// Opens the source once and works from that descriptor. Both failures put the source path before
// the text, and the identity returned is that of the opened file, for a caller that wants to
// compare later.
Result<fs::FileIdentity> link_or_copy_input(const stdfs::path& source,
                                            const stdfs::path& destination) {
  auto opened = fs::open_exact(source);
  if (!opened)
    return fail_message(
        fmt::format("{}: {}: {}", source.string(), opened.error().code, opened.error().message));
  if (auto taken = take_opened_input(*opened, destination); !taken)
    return fail_message(fmt::format("{}: {}", source.string(), taken.error().display()));
  return opened->identity();
}

namespace {

// "INVALID_PATH: reason" and the like: the code and reason of a refusal, without the path the
// opener may have put before them; any other failure is the input that cannot be read.
// A failure to write this run's own copy keeps its text: it names only the project's folder.
std::string reason_of(const Error& e, bool opening) {
  const std::string text = e.display();
  for (std::string_view code : {"PATH_NOT_AUTHORIZED", "INVALID_PATH", "INPUT_CHANGED"}) {
    // Cuts away what stands before the code: "a.jpg: INPUT_CHANGED: text" becomes "INPUT_CHANGED:
    // text".
    const auto at = text.find(code);
    if (at != std::string::npos) return text.substr(at);
  }
  return opening ? fmt::format("INVALID_PATH: {}", fs::kInputMissingMessage) : text;
}

}  // namespace

// Numbered from one with the extension's case kept: k = 0 and "IMG.JPG" give "000001.JPG". The
// extension matters later, because normalized_sequence_name reads it from the copy and refuses
// ".img". The limit of 8 bytes includes the dot.
stdfs::path taken_input_name(size_t k, const stdfs::path& input) {
  const std::string e = input.extension().string();
  return fmt::format("{:06}{}", k + 1, utf8::valid(e) && e.size() <= 8 ? e : std::string(".img"));
}

Error named_input_refusal(const Error& e, std::string_view name, bool opening) {
  if (e.is_cancelled()) return e;
  return Error::message(fmt::format("{}（{}）", reason_of(e, opening), name));
}

Error input_refusal(const Error& e, size_t k, size_t n, bool opening) {
  return named_input_refusal(e, fmt::format("第 {} 张图片，共 {} 张", k + 1, n), opening);
}

// Takes the inputs in order, one result for each. A null `expected` skips the identity comparison;
// otherwise entry k belongs to input k, hence the size check. On a failure the copies already made
// stay in `folder`, since nothing here removes them.
Result<std::vector<TakenInput>> take_inputs(const fs::InputOpen& open,
                                            const std::vector<stdfs::path>& inputs,
                                            const stdfs::path& folder,
                                            const CancellationToken* cancel,
                                            const std::vector<fs::FileIdentity>* expected) {
  if (expected && expected->size() != inputs.size())
    return fail_message("the identities do not match the inputs");
  std::vector<TakenInput> taken;
  taken.reserve(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    TZ_CHECK(check_cancel(cancel));
    auto file = open(inputs[k]);
    if (!file) return fail(input_refusal(file.error(), k, inputs.size(), true));
    if (expected && !(file->identity() == (*expected)[k])) {
      const ServiceError changed = fs::input_changed();
      return fail(
          input_refusal(Error::message(fmt::format("{}: {}", changed.code, changed.message)), k,
                        inputs.size(), false));
    }
    const stdfs::path copy = folder / taken_input_name(k, inputs[k]);
    if (auto made = take_opened_input(*file, copy); !made)
      return fail(input_refusal(made.error(), k, inputs.size(), false));
    taken.push_back({copy, file->canonical(), file->identity()});
  }
  return taken;
}

// The identities of all the files are recorded before the first is opened, so a file swapped while
// earlier ones are being copied is noticed. The scan then reads the copies and its paths name
// them.
Result<ImageSequenceScan> take_image_sequence(const fs::InputOpen& open,
                                              const std::vector<stdfs::path>& listed,
                                              const stdfs::path& folder,
                                              const CancellationToken* cancel) {
  std::vector<fs::FileIdentity> found;
  found.reserve(listed.size());
  for (size_t k = 0; k < listed.size(); ++k) {
    auto st = stat_follow(listed[k]);
    if (!st) return fail(input_refusal(st.error(), k, listed.size(), true));
    found.push_back(fs::FileIdentity::of(*st));
  }
  TZ_TRY(taken, take_inputs(open, listed, folder, cancel, &found));
  std::vector<stdfs::path> copies;
  copies.reserve(taken.size());
  for (auto& t : taken) copies.push_back(std::move(t.copy));
  TZ_TRY(scan, scan_listed_images(copies, cancel));
  // Tells preparation that the paths are the run's own copies, which it passes to link_or_copy
  // without opening them as user inputs.
  scan.taken = true;
  return scan;
}

// Sorts with the same key and comparison as list_images; change one alone and the two routes would
// number images differently.
Result<std::vector<fs::FolderEntry>> list_folder_images(const fs::OpenedFolder& folder) {
  TZ_TRY(entries, fs::list_entries(folder));
  std::vector<std::pair<std::string, fs::FolderEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries)
    if ((e.regular || e.link) && is_image_file(e.name))
      keyed.emplace_back(file_name(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    return natural_cmp(x.first, y.first) == std::strong_ordering::less;
  });
  std::vector<fs::FolderEntry> out;
  out.reserve(keyed.size());
  // Links are refused after the sort, not while filtering, so that the number in the message is
  // the image's place in the sorted list.
  for (size_t k = 0; k < keyed.size(); ++k) {
    // A photo's name holding a link is refused, never followed nor passed over in silence.
    if (keyed[k].second.link) {
      const ServiceError refused = fs::link_refused(folder.restricted());
      return fail(
          input_refusal(Error::message(fmt::format("{}: {}", refused.code, refused.message)), k,
                        keyed.size(), true));
    }
    out.push_back(std::move(keyed[k].second));
  }
  return out;
}

Result<std::vector<TakenInput>> take_folder_images(const fs::OpenedFolder& folder,
                                                   const std::vector<fs::FolderEntry>& listed,
                                                   const stdfs::path& destination,
                                                   const TakenName& name_of,
                                                   const CancellationToken* cancel,
                                                   const TakeProgress& progress) {
  std::vector<TakenInput> taken;
  taken.reserve(listed.size());
  for (size_t k = 0; k < listed.size(); ++k) {
    TZ_CHECK(check_cancel(cancel));
    auto file = fs::open_member(folder, listed[k].name, &listed[k].identity);
    if (!file) {
      const ServiceError& e = file.error();
      return fail(input_refusal(Error::message(fmt::format("{}: {}", e.code, e.message)), k,
                                listed.size(), true));
    }
    TZ_TRY(name, name_of(k, listed[k].name));
    const stdfs::path copy = destination / name;
    if (auto made = take_opened_input(*file, copy); !made)
      return fail(input_refusal(made.error(), k, listed.size(), false));
    taken.push_back({copy, file->canonical(), file->identity()});
    if (progress) progress(k + 1, listed.size());
  }
  return taken;
}

namespace {

// Refuses a destination that is the image folder, lies inside it or holds it: preparing would
// mix the results into the user's photographs (or the photographs into the results).
Status refuse_overlap(const ImageSequenceScan& scan, std::initializer_list<stdfs::path> folders) {
  if (scan.images.empty()) return {};
  TZ_TRY(source, fs::absolute_normal(scan.images.front().path.parent_path()));
  for (const stdfs::path& f : folders)
    if (fs::overlaps(source, f)) return fail(Error::unsupported_path(f));
  return {};
}

// Refuses a destination that already holds an image (or mask) under the prefix: it would be
// replaced, or mixed into the prepared set. Anything at such a name counts, a link included.
Status refuse_taken(std::initializer_list<stdfs::path> folders, std::string_view prefix) {
  for (const stdfs::path& folder : folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fs::fail_at(folder, errno);
    }
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fs::fail_at(folder, ec.value());
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fs::fail_at(folder, ec.value());
      const std::string name = it->path().filename().string();
      // Decided by name alone, so broken links and folders count too. Masks are caught as well, as
      // their names end in ".png"; "frame_notes.txt" is let through.
      if (name.starts_with(prefix) && is_image_file(it->path()))
        return fail_message(
            fmt::format("输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止", folder.string()));
    }
    if (ec) return fs::fail_at(folder, ec.value());
  }
  return {};
}

}  // namespace

// Runs in phases reported as 0 to 3: place the frames, derive masks from the images with alpha,
// fill in masks for the rest, then validate and install. An empty `policy` selects the masks
// thresholded by alpha_mask; 1 hands the alpha images to the derivative writer, and other values
// are refused.
Result<PreparedImageSequence> prepare_scanned_image_sequence_with_preparation(
    ImageSequenceScan scan, const stdfs::path& frames_dest, const stdfs::path& colmap_dest,
    const stdfs::path& masks_dest, bool reshoot, ProgressCallback progress,
    const CancellationToken* cancel_in, SourceImagePreparationPolicy policy,
    fs::OutputModes modes) {
  if (policy && *policy != 1) return fail_message("Unsupported source image preparation policy");
  CancellationToken fresh;
  const CancellationToken& cancel = cancel_in ? *cancel_in : fresh;
  const std::string_view prefix = reshoot ? "reshoot_" : "frame_";
  TZ_TRY(frames_out, fs::destination_folder(frames_dest));
  TZ_TRY(colmap_out, fs::destination_folder(colmap_dest));
  TZ_TRY(masks_out, fs::destination_folder(masks_dest));
  TZ_CHECK(refuse_overlap(scan, {frames_out, colmap_out, masks_out}));
  TZ_CHECK(refuse_taken({frames_out, colmap_out, masks_out}, prefix));
  // The set is built in a staging folder of this run's own and moved into place once it is
  // proven; a failure or a cancellation leaves the destinations as they were.
  TZ_TRY(staging, fs::Staging::beside(frames_out, ".image-sequence-", modes));
  const stdfs::path frames = staging.held() / "frames", colmap_frames = staging.held() / "colmap",
                    masks = staging.held() / "masks";
  TZ_CHECK(make_folder(frames));
  TZ_CHECK(make_folder(colmap_frames));
  // The same condition guards the move of the masks at the end; the two must agree, or the install
  // would look for a folder that was not made.
  if (scan.info.has_alpha) TZ_CHECK(make_folder(masks));
  const uint64_t N = scan.images.size();
  const uint64_t A = static_cast<uint64_t>(std::count_if(
      scan.images.begin(), scan.images.end(), [](const ScannedImage& s) { return s.has_alpha; }));
  // Share of the progress range for placing frames. Without alpha images it runs to 0.9; with them
  // it stops at 0.35, leaving 0.35 to 0.85 for their masks and 0.85 to 0.95 for the rest.
  const double weight = A == 0 ? 0.9 : 0.35;
  ProgressReporter reporter(std::move(progress));
  std::vector<std::string> names;
  names.reserve(N);
  for (uint64_t i = 0; i < N; ++i) {
    TZ_CHECK(check_cancel(&cancel));
    const auto& e = scan.images[i];
    TZ_TRY(name, normalized_sequence_name(i, e.path, prefix));
    // The user's image is read once, into this run's own folder; everything after reads that.
    // Images already taken are the run's own copies.
    if (scan.taken)
      TZ_CHECK(link_or_copy(e.path, frames / name));
    else
      TZ_CHECK(link_or_copy_input(e.path, frames / name));
    // The COLMAP copy is made from the staged frame, not the source. With a policy, an image with
    // alpha gets none here, because the next phase writes a derived image under that name.
    if (!(policy && e.has_alpha)) TZ_CHECK(link_or_copy(frames / name, colmap_frames / name));
    names.push_back(std::move(name));
    reporter.report(
        {i + 1, N, static_cast<float>(static_cast<double>(i + 1) * weight / static_cast<double>(N)),
         0});
  }
  bool transparent = false;
  if (A > 0) {
    uint64_t k = 0;
    for (uint64_t i = 0; i < N; ++i) {
      const auto& e = scan.images[i];
      if (!e.has_alpha) continue;
      TZ_CHECK(check_cancel(&cancel));
      const stdfs::path staged = frames / names[i];
      TZ_TRY(img, decode_source(staged));
      transparent = transparent || has_native_transparency(img);
      stdfs::path mask = masks / (names[i] + ".png");
      if (!policy) {
        TZ_CHECK(save_mask(alpha_mask(img), mask));
      } else {
        TZ_CHECK(write_ordinary_sfm_derivatives_from_source(staged, img, colmap_frames / names[i],
                                                            mask, cancel));
      }
      ++k;
      // Runs from 0.35 to 0.85: with A = 4, the second image gives 2 * 0.5 / 4 + 0.35 = 0.6.
      reporter.report(
          {k, A, static_cast<float>(static_cast<double>(k) * 0.5 / static_cast<double>(A) + 0.35),
           1});
    }
  }
  bool has_masks = false;
  // One transparent image makes masks necessary for the whole set, since validation then wants one
  // per frame. Images without alpha get an all-255 mask, which excludes nothing.
  if (transparent) {
    has_masks = true;
    const uint64_t O = N - A;
    uint64_t k = 0;
    Image full = Image::blank(scan.info.width, scan.info.height, PixelLayout::L8, 255);
    for (uint64_t i = 0; i < N; ++i) {
      if (scan.images[i].has_alpha) continue;
      TZ_CHECK(check_cancel(&cancel));
      TZ_CHECK(save_mask(full, masks / (names[i] + ".png")));
      ++k;
      // O cannot be zero here, because the loop reports only after meeting an image without alpha.
      // The last one gives 0.1 + 0.85; the cap keeps rounding from passing 0.95.
      reporter.report({k, O,
                       static_cast<float>(std::min(
                           static_cast<double>(k) * 0.1 / static_cast<double>(O) + 0.85, 0.95)),
                       2});
    }
  } else if (!policy) {
    // The alpha channels turned out to be opaque throughout, so their masks are removed before the
    // install would move them. A mask already gone is no error.
    for (uint64_t i = 0; i < N; ++i) {
      if (!scan.images[i].has_alpha) continue;
      TZ_CHECK(check_cancel(&cancel));
      stdfs::path mask = masks / (names[i] + ".png");
      if (::unlink(mask.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    }
  }
  TZ_CHECK(check_cancel(&cancel));
  reporter.report({0, N, 0.95f, 3});
  // The staged set must pass the full validation before its files leave staging. The result holds
  // counts and a flag but no paths, so it stays true after the files have moved.
  TZ_TRY(result, validate_image_sequence_with_preparation(frames, colmap_frames, masks,
                                                          scan.info.image_count, has_masks, reshoot,
                                                          &cancel, policy));
  TZ_CHECK(check_cancel(&cancel));
  // Asked a second time, since a long run leaves time for files to appear under the prefix after
  // the first check.
  TZ_CHECK(refuse_taken({frames_out, colmap_out, masks_out}, prefix));
  if (modes == fs::OutputModes::Export) TZ_CHECK(staging.give_export_modes());
  // commit() is reached only when the moves have succeeded; a failing move returns earlier and
  // drops `install` uncommitted.
  fs::Installation install(modes);
  TZ_CHECK(install.move_files(frames, frames_out));
  TZ_CHECK(install.move_files(colmap_frames, colmap_out));
  if (scan.info.has_alpha) TZ_CHECK(install.move_files(masks, masks_out));
  install.commit();
  reporter.report({N, N, 1.0f, 3});
  return result;
}

// Without a policy the set goes through the byte comparison of frames and copies. Policy 1 cannot
// use that, as its COLMAP images for alpha frames are derived files, so it checks names, non-empty
// files and derivatives for each pair.
Result<PreparedImageSequence> validate_image_sequence_with_preparation(
    const stdfs::path& frames, const stdfs::path& colmap_frames, const stdfs::path& masks,
    uint64_t expected, bool has_masks, bool reshoot, const CancellationToken* cancel_in,
    SourceImagePreparationPolicy policy) {
  const std::string_view prefix = reshoot ? "reshoot_" : "frame_";
  if (!policy)
    return validate_named_sequence_with_cancellation(frames, colmap_frames, masks, expected,
                                                     has_masks, prefix, cancel_in);
  if (*policy != 1) return fail_message("Unsupported source image preparation policy");
  TZ_TRY(a, list_images(frames));
  TZ_TRY(b, list_images(colmap_frames));
  auto keep = [&](std::vector<stdfs::path>& v) {
    std::erase_if(v, [&](const stdfs::path& p) {
      std::string n = p.filename().string();
      return !utf8::valid(n) || !n.starts_with(prefix);
    });
  };
  keep(a);
  keep(b);
  // An expected count of 0 is refused outright, so an empty set does not validate on this path.
  if (expected == 0 || a.size() != expected || b.size() != expected) return fail(set_mismatch());
  CancellationToken fresh;
  const CancellationToken& cancel = cancel_in ? *cancel_in : fresh;
  uint64_t masks_found = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    TZ_CHECK(check_cancel(&cancel));
    if (a[i].filename() != b[i].filename()) return fail(set_mismatch());
    TZ_TRY(sa, stat_follow(a[i]));
    TZ_TRY(sb, stat_follow(b[i]));
    if (sa.st_size == 0 || sb.st_size == 0) return fail(set_mismatch());
    if (!a[i].has_filename()) return fail(Error::unsupported_path(a[i]));
    stdfs::path mask = masks / (a[i].filename().string() + ".png");
    TZ_CHECK(validate_ordinary_sfm_derivatives(a[i], b[i], mask, cancel));
    struct stat sm {};
    if (::stat(mask.c_str(), &sm) != 0) {
      int e = errno;
      // A missing mask is accepted only when `has_masks` is false; other stat failures are errors
      // in both cases.
      if (has_masks || e != ENOENT) return fail_errno(e);
      continue;
    }
    if (!S_ISREG(sm.st_mode) || sm.st_size == 0) return fail(Error::unsupported_path(mask));
    ++masks_found;
  }
  return PreparedImageSequence{expected, masks_found, has_masks};
}

// The caller's names are vetted first, then both folders must hold exactly those images, and the
// sorted lists go on to validate_selected_sequence. The order of `names` plays no part.
Result<PreparedImageSequence> validate_prepared_image_names(const stdfs::path& frames,
                                                            const stdfs::path& colmap_frames,
                                                            const stdfs::path& masks,
                                                            const std::vector<std::string>& names,
                                                            bool has_masks) {
  if (names.empty()) return fail_message("Prepared image names must not be empty");
  // `exact` is also the set that the folders are compared with. `lower` catches names that differ
  // in ASCII case alone, such as "A.png" and "a.png", which are one file on a case-insensitive
  // filesystem.
  std::set<std::string> exact, lower;
  for (const auto& n : names) {
    bool bad = n.empty() || !utf8::valid(n) || n == "." || n == "..";
    for (size_t i = 0; !bad && i < n.size();) {
      // decode_at advances `i`, which is why the loop header has no step. `bad` is already true
      // for invalid UTF-8, so only valid text is decoded.
      char32_t cp = utf8::decode_at(n, i);
      if (cp == 0 || cp == '\n' || cp == '\r' || cp == '/' || cp == ':' || cp == '\\' ||
          cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        bad = true;
    }
    if (!bad && !image_extension(stdfs::path(n))) bad = true;
    if (!bad && (!exact.insert(n).second || !lower.insert(utf8::ascii_lower(n)).second)) bad = true;
    if (bad) return fail_message("Prepared image names are unsafe or duplicated");
  }
  auto collect = [&](const stdfs::path& folder) -> Result<std::vector<stdfs::path>> {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fail_errno(ec.value());
    std::set<std::string> seen;
    std::vector<stdfs::path> out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail_errno(ec.value());
      std::error_code e2;
      // A separate error code keeps a failed examination from being mistaken for a failed step of
      // the iterator.
      if (!stdfs::is_regular_file(it->path(), e2)) continue;
      std::string raw = it->path().filename().string();
      auto dot = raw.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      std::string ext = utf8::ascii_lower(raw.substr(dot + 1));
      if (ext != "jpg" && ext != "jpeg" && ext != "png") continue;
      if (!utf8::valid(raw)) return fail_message("Prepared image name cannot be read");
      seen.insert(raw);
      out.push_back(it->path());
    }
    if (seen != exact) return fail(set_mismatch());
    std::stable_sort(out.begin(), out.end(), [](const stdfs::path& x, const stdfs::path& y) {
      return natural_cmp(file_name(x), file_name(y)) == std::strong_ordering::less;
    });
    return out;
  };
  TZ_TRY(a, collect(frames));
  TZ_TRY(b, collect(colmap_frames));
  return validate_selected_sequence(a, b, masks, names.size(), has_masks);
}

}  // namespace tz::media
