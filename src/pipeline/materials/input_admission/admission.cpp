/*
 * Decides whether offered paths may become new material. A request is first checked by its own
 * shape, then flattened into one path list; that list is searched for COLMAP data and afterwards
 * sorted into images, videos and folders. The COLMAP search combines name tests on files with
 * marker lookups in a folder and its "sparse" neighbourhood. Failures to read the file system
 * travel up as I/O errors, apart from the missing-path cases that count as absent, so a refusal
 * and a failed check stay distinct.
 */
#include "pipeline/materials/input_admission/admission.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline::input_admission {

namespace {

// "database.db" must stay last: is_colmap_input_file leaves out the final element, since its
// extension test already covers that name, while directory_has_marker looks up all of them.
constexpr std::array<std::string_view, 11> kMarkers = {
    "cameras.bin", "images.bin",   "points3D.bin", "rigs.bin",   "frames.bin", "cameras.txt",
    "images.txt",  "points3D.txt", "rigs.txt",     "frames.txt", "database.db"};
constexpr size_t kChildWindow = 256;

std::unexpected<Error> unsupported() {
  return fail(Error::unsupported_input(InputAdmissionReason::UnsupportedInput));
}

// An open directory stream, closed on every path out.
class Dir {
 public:
  explicit Dir(const stdfs::path& p) : d_(::opendir(p.c_str())) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// The next entry other than "." and "..", or nullptr at the end; a read error is I/O.
Result<const dirent*> next_entry(DIR* d, const stdfs::path& folder) {
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fs::fail_at(folder, errno);
      return nullptr;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
}

Result<bool> lstat_is_dir(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fs::fail_at(p, errno);
  return S_ISDIR(st.st_mode);
}

Result<bool> any_marker(const std::vector<stdfs::path>& folders) {
  for (const auto& f : folders) {
    TZ_TRY(found, directory_has_marker(f));
    if (found) return true;
  }
  return false;
}

// Whether the folder holds at least two image files (entries that are regular files themselves).
Result<bool> holds_two_images(const stdfs::path& folder) {
  Dir dir(folder);
  if (!dir.get()) return fs::fail_at(folder, errno);
  int counted = 0;
  for (;;) {
    TZ_TRY(e, next_entry(dir.get(), folder));
    if (!e) return false;
    const stdfs::path p = folder / e->d_name;
    // The name is tested first, so an unreadable entry matters only when it is named like an
    // image.
    if (!media::is_image_file(p)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fs::fail_at(p, errno);
    // The type comes from lstat, so a link to an image does not count. The scan stops at the
    // second hit.
    if (S_ISREG(st.st_mode) && ++counted == 2) return true;
  }
}

}  // namespace

bool is_colmap_input_file(const stdfs::path& path) {
  const std::string ext = path.extension().native();
  if (ext.size() == 3 && utf8::ascii_equal_ignoring_case(ext, ".db")) return true;
  if (!path.has_filename()) return false;
  const std::string name = path.filename().native();
  if (!utf8::valid(name)) return false;
  for (size_t i = 0; i + 1 < kMarkers.size(); ++i)
    if (utf8::ascii_equal_ignoring_case(name, kMarkers[i])) return true;
  return false;
}

Result<bool> directory_has_marker(const stdfs::path& folder) {
  // Each name is looked up directly instead of listing the folder, so the number of entries does
  // not matter and letter case is left to the file system. A folder that bears a marker name does
  // not count.
  for (std::string_view name : kMarkers) {
    const stdfs::path p = folder / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fs::fail_at(p, errno);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

Result<std::vector<stdfs::path>> child_directories(const stdfs::path& folder) {
  Dir dir(folder);
  if (!dir.get()) {
    // A missing "sparse" is the normal case for path_contains_colmap_input, so it gives an empty
    // list and not an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<stdfs::path>{};
    return fs::fail_at(folder, errno);
  }
  std::vector<stdfs::path> out;
  // Every entry read uses up the window, not just folders: with 300 files listed ahead of a
  // sub-folder, that sub-folder is not returned.
  for (size_t read = 0; read < kChildWindow; ++read) {
    TZ_TRY(e, next_entry(dir.get(), folder));
    if (!e) break;
    const stdfs::path p = folder / e->d_name;
    TZ_TRY(is_dir, lstat_is_dir(p));
    if (is_dir) out.push_back(p);
  }
  return out;
}

Result<bool> path_contains_colmap_input(const stdfs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is searched like the folder itself; the child
  // folders further down are taken by lstat and must be real ones.
  if (::stat(path.c_str(), &st) != 0) return fs::fail_at(path, errno);
  if (S_ISREG(st.st_mode)) return is_colmap_input_file(path);
  if (!S_ISDIR(st.st_mode)) return false;
  TZ_TRY(here, directory_has_marker(path));
  if (here) return true;
  const stdfs::path sparse = path / "sparse";
  TZ_TRY(in_sparse, directory_has_marker(sparse));
  if (in_sparse) return true;
  TZ_TRY(sparse_children, child_directories(sparse));
  TZ_TRY(in_sparse_child, any_marker(sparse_children));
  if (in_sparse_child) return true;
  const std::string name = path.filename().native();
  // This covers a user who picks the "sparse" folder itself, where the models lie one level down,
  // as in "sparse/0".
  if (!utf8::ascii_equal_ignoring_case(name, "sparse")) return false;
  TZ_TRY(children, child_directories(path));
  return any_marker(children);
}

Status ensure_new_paths_supported(const std::vector<stdfs::path>& paths) {
  // All paths are searched for COLMAP data before any is judged by type, so the COLMAP refusal
  // wins whatever the order of the paths.
  for (const auto& p : paths) {
    TZ_TRY(colmap, path_contains_colmap_input(p));
    if (colmap) return fail(Error::unsupported_input(InputAdmissionReason::ColmapDisabled));
  }
  size_t loose_images = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fs::fail_at(p, errno);
    if (S_ISREG(st.st_mode)) {
      if (media::is_image_file(p))
        ++loose_images;
      else if (!is_video_file(p))
        return unsupported();
    } else if (S_ISDIR(st.st_mode)) {
      TZ_TRY(enough, holds_two_images(p));
      if (!enough) return unsupported();
    } else {
      return unsupported();
    }
  }
  // The count runs over the whole selection, so it can be judged only after the loop: a video with
  // one loose image is refused, a video with two passes, and so does a video alone.
  if (loose_images == 1) return unsupported();
  return {};
}

Status ensure_new_inputs_supported(const GenerationInputs& request) {
  if (request.mode == GenerationInputs::Mode::Colmap)
    return fail(Error::unsupported_input(InputAdmissionReason::ColmapDisabled));
  if (request.items.empty()) return unsupported();
  // The check is made per list because flattening would hide short ones: two lists of one image
  // each add up to two loose images and would pass the later count.
  for (const auto& m : request.items)
    if (m.source.kind == InputSource::Kind::Images && m.source.paths.size() < 2)
      return unsupported();
  std::vector<stdfs::path> paths;
  for (const auto& m : request.items) {
    if (m.source.kind == InputSource::Kind::Images)
      paths.insert(paths.end(), m.source.paths.begin(), m.source.paths.end());
    else
      paths.push_back(m.source.path);
  }
  return ensure_new_paths_supported(paths);
}

}  // namespace tz::pipeline::input_admission
