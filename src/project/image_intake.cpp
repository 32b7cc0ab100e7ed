/*
 * Lists the images of a folder, names their copies and computes a digest that shows whether the
 * folder has changed. Both the copy order and the digest rest on the sorted order that list_images
 * returns.
 */
#include "project/image_intake.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/utf8.h"

namespace tz::project {

namespace {
bool image_extension(const std::filesystem::path& p) {
  std::string ext = utf8::ascii_lower(p.extension().native());
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff" ||
         ext == ".webp";
}
}  // namespace

Result<std::vector<std::filesystem::path>> list_images(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail_errno(errno);
  std::vector<std::filesystem::path> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      // Saved first because closedir may overwrite errno.
      int err = errno;
      ::closedir(dir);
      if (err) return fail_errno(err);
      break;
    }
    std::filesystem::path p = folder / e->d_name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to an image is left out, as are folders. An
    // entry that cannot be examined is skipped without an error.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !image_extension(p)) continue;
    out.push_back(std::move(p));
  }
  // readdir promises no order. Names compare as plain text, so "img10.jpg" comes before
  // "img2.jpg".
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return out;
}

Result<std::string> normalized_sequence_name(size_t index, const std::filesystem::path& source,
                                             std::string_view prefix) {
  std::string ext = source.extension().native();
  if (!utf8::valid(ext)) return fail(Error::unsupported_path(source));
  // Index 0, "IMG_7.JPG" and prefix "a_" give "a_000001.jpg"; the extension brings its own dot.
  return fmt::format("{}{:06}{}", prefix, index + 1, utf8::ascii_lower(ext));
}

Result<std::string> source_identity(const std::filesystem::path& folder) {
  TZ_TRY(images, list_images(folder));
  crypto::Sha256 h;
  for (const auto& p : images) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail_errno(errno);
    h.update_field(p.filename().native());
    h.update_u64_le(static_cast<uint64_t>(st.st_size));
    // Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2000000005.
    h.update_u64_le(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                    static_cast<uint64_t>(st.st_mtim.tv_nsec));
  }
  return h.finish_hex();
}

Result<ImageSequenceScan> scan_image_sequence(const std::vector<std::filesystem::path>& images) {
  ImageSequenceScan scan;
  scan.images = images;
  scan.info = json::Value::object();
  scan.info.set("imageCount", static_cast<uint64_t>(images.size()));
  return scan;
}

json::Value OriginalImageIdentity::to_json() const {
  json::Value v = json::Value::object();
  v.set("path", path.string());
  v.set("size", size);
  // Written as text because present-day nanosecond times exceed 2^53, beyond which a double cannot
  // hold every integer.
  v.set("modified_nanos", fmt::format("{}", modified_nanos));
  return v;
}

}  // namespace tz::project
