/*
 * Guards both ends of an extraction: it refuses destination folders that already hold images, and
 * afterwards checks that frames, COLMAP copies and masks form complete and consistent sets. Folder
 * listings go through one walker, and the name sets built from them are compared before any image
 * is opened. validate_extraction then joins the files by name into triples and hands those to a
 * pool job for the checks of content. It expects final names and a finished mirror, so renaming
 * and mirror_images come first.
 */
#include "engines/ffmpeg/extraction/extraction_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "core/threads/job.h"
#include "engines/ffmpeg/args.h"
#include "image/codecs/header.h"
#include "media/images/image_sequence.h"

namespace tz::engines {

namespace {

// An error code of 0 would read as success, so it is replaced by EIO.
Error io_of(const std::error_code& ec) {
  return Error::io_errno(ec.value() ? ec.value() : EIO);
}

Error other(std::string text) {
  return Error::io(IoError::custom(std::move(text)));
}

// Links are followed: a link to a file counts, while a folder, a dangling link or a path that
// cannot be examined does not.
bool regular_follow(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares the part after the last dot, ignoring ASCII case: "a.JPG" matches "jpg" and "x.png.png"
// matches "png". A name whose only dot comes first, such as ".jpg", has no extension.
bool has_extension(const stdfs::path& p, std::string_view extension) {
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return utf8::ascii_lower(std::string_view(name).substr(dot + 1)) == utf8::ascii_lower(extension);
}

// Visits the entries of a folder; listing and entry failures are the I/O case, with the folder.
template <class F>
Status for_each_entry(const stdfs::path& folder, F&& f) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fs::fail_at(folder, io_of(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fs::fail_at(folder, io_of(ec));
    // A failure from the callback ends the walk and is returned unchanged.
    TZ_CHECK(f(it->path()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own test. This one keeps a partial listing from passing as complete.
  if (ec) return fs::fail_at(folder, io_of(ec));
  return {};
}

// A file's size (links followed); a missing or unreadable entry is the I/O case.
Result<uint64_t> stat_size(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

// One frame with its COLMAP copy; mask stays absent without alpha, which skips the mask checks.
struct Triple {
  stdfs::path frame, copy;
  std::optional<stdfs::path> mask;
};

// Stops at the first failure and otherwise returns the width and height shared by all frames.
Result<std::pair<uint32_t, uint32_t>> check_triples(const std::vector<Triple>& triples) {
  if (triples.empty()) return fail_message("FFmpeg did not output any frames");
  std::optional<std::pair<uint32_t, uint32_t>> reference;
  for (const Triple& t : triples) {
    TZ_TRY(frame_size, stat_size(t.frame));
    if (frame_size == 0)
      return fail(other(fmt::format("prepared image is empty: {}", t.frame.string())));
    TZ_TRY(copy_size, stat_size(t.copy));
    if (copy_size == 0)
      return fail(other(fmt::format("prepared image is empty: {}", t.copy.string())));
    {
      // An open failure is the I/O case; what the header reader refuses is a decoder failure.
      TZ_TRY(fd, fs::open(t.frame, O_RDONLY));
    }
    auto header = image::read_header_file(t.frame);
    if (!header) {
      // A failure with a system error number is passed on as it is; anything else is a refused
      // image and is wrapped as text.
      const IoError* io = header.error().io_error();
      if (io && io->code != 0) return fail(header.error());
      return fail(other(header.error().display()));
    }
    const std::pair size{header->width, header->height};
    // The first frame sets the size for the rest: after 1920x1080, a frame of 1920x1072 is
    // refused.
    if (!reference) {
      reference = size;
    } else if (*reference != size) {
      return fail(other("extracted frame dimensions are inconsistent"));
    }
    TZ_CHECK(media::validate_colmap_frame_copy(t.frame, t.copy));
    if (t.mask) {
      TZ_TRY(mask_size, stat_size(*t.mask));
      if (mask_size == 0)
        return fail(other(fmt::format("alpha mask is empty: {}", t.mask->string())));
      TZ_CHECK(media::validate_binary_mask(*t.mask, size.first, size.second));
    }
  }
  // Holds a value here, because the empty list was refused above and the first triple sets it.
  return *reference;
}

}  // namespace

Status ensure_clean_output(const stdfs::path& frames, const stdfs::path& colmap,
                           const stdfs::path& masks) {
  for (const stdfs::path* folder : {&frames, &colmap, &masks}) {
    struct stat st {};
    // A folder that does not exist yet holds no images, so it passes.
    if (::stat(folder->c_str(), &st) != 0) continue;
    bool found = false;
    TZ_CHECK(for_each_entry(*folder, [&](const stdfs::path& p) -> Status {
      // The walk goes on after a hit, since a callback can stop it only by failing; found merely
      // spares the remaining entries the test.
      if (!found && regular_follow(p) && is_pipeline_image(p)) found = true;
      return {};
    }));
    if (found)
      return fail_message(
          fmt::format("输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止", folder->string()));
  }
  return {};
}

// The result is in directory order, so callers that pair by position must sort it. Subfolders are
// not entered.
Result<std::vector<stdfs::path>> image_paths(const stdfs::path& folder,
                                             std::string_view extension) {
  std::vector<stdfs::path> out;
  TZ_CHECK(for_each_entry(folder, [&](const stdfs::path& p) -> Status {
    if (has_extension(p, extension) && regular_follow(p)) out.push_back(p);
    return {};
  }));
  return out;
}

Result<std::set<std::string>> image_names(const stdfs::path& folder, std::string_view extension) {
  TZ_TRY(paths, image_paths(folder, extension));
  std::set<std::string> names;
  for (const auto& p : paths) names.insert(utf8::lossy(p.filename().native()));
  return names;
}

// Each copy keeps its file name, which the later name comparison relies on. Entries that are not
// regular files or pipeline images are skipped.
Status mirror_images(const stdfs::path& source, const stdfs::path& target) {
  TZ_CHECK(fs::make_dirs(target));
  return for_each_entry(source, [&](const stdfs::path& p) -> Status {
    if (!regular_follow(p) || !is_pipeline_image(p)) return {};
    return media::link_or_copy(p, target / p.filename());
  });
}

Result<FrameExtractionResult> validate_extraction(const stdfs::path& frames,
                                                  const stdfs::path& colmap,
                                                  const stdfs::path& masks, bool alpha) {
  const std::string_view ext = alpha ? "png" : "jpg";
  TZ_TRY(f, image_names(frames, ext));
  if (f.empty()) return fail_message("FFmpeg 未输出任何画面");
  TZ_TRY(c, image_names(colmap, ext));
  // Compares names, not just counts: two folders of 10 images with one differing name are refused.
  if (c != f)
    return fail_message(
        fmt::format("COLMAP 专用图片不完整：原始帧 {} 张，COLMAP 图片 {} 张", f.size(), c.size()));
  std::set<std::string> m;
  if (alpha) {
    TZ_TRY(names, image_names(masks, "png"));
    m = std::move(names);
    // Equal counts plus a mask for every frame leave no room for a stray mask. Frame
    // "frame_0000000012.png" needs "frame_0000000012.png.png".
    bool complete = m.size() == f.size();
    for (const auto& name : f)
      if (complete && !m.contains(name + ".png")) complete = false;
    if (!complete)
      return fail_message(
          fmt::format("透明画面与 Alpha Mask 不完整：画面 {} 张，Mask {} 张", f.size(), m.size()));
  }
  std::vector<Triple> triples;
  triples.reserve(f.size());
  for (const auto& name : f) {
    Triple t{frames / name, colmap / name, std::nullopt};
    if (alpha) t.mask = masks / (name + ".png");
    triples.push_back(std::move(t));
  }
  // Straight on the pool: the checks read no pipeline configuration.
  TZ_TRY(size, pool::await_job(
                   "frame-dimensions", [&triples] { return check_triples(triples); },
                   [](const std::string& why) {
                     return fail_message("Frame dimension task failed: " + why);
                   }));
  // The mask count is 0 without alpha, and the size is the one shared by all frames.
  return FrameExtractionResult{f.size(), alpha ? m.size() : 0, size.first, size.second, alpha};
}

}  // namespace tz::engines
