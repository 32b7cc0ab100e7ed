/*
 * Turns a list of paths into materials in four steps: canonicalise, admit, look for COLMAP traces,
 * sort by type. The first step that fails ends the run with its error, and no partial selection is
 * returned. The trace search is built on one bounded folder scan that takes a callback, used both
 * to find core files and to collect sub-folders. Unlike the admission check, that scan treats
 * unreadable folders and entries as holding nothing.
 */
#include "pipeline/materials/input_discovery/classify.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <string_view>

#include "core/files/fs.h"
#include "core/text/utf8.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/input_admission/admission.h"

namespace tz::pipeline::input_discovery {

namespace {

// Six of the names that admission knows; the rigs and frames files and "database.db" are not core
// files.
constexpr std::array<std::string_view, 6> kCoreFiles = {
    "cameras.bin", "cameras.txt", "images.bin", "images.txt", "points3D.bin", "points3D.txt"};
constexpr size_t kWindow = 256;

// Calls fn(path, lstat) for the first 256 entries of the folder whose type can be read; a folder
// that cannot be listed, or an entry that cannot be read, is passed over. fn returns true to stop.
bool scan_entries(const stdfs::path& folder,
                  const std::function<bool(const stdfs::path&, const struct stat&)>& fn) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool stopped = false;
  size_t seen = 0;
  while (!stopped && seen < kWindow) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;  // the end, or a listing that cannot go on
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const stdfs::path p = folder / e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    // Counted only after lstat succeeds, so unreadable entries and the two dot names do not use up
    // the window.
    ++seen;
    stopped = fn(p, st);
  }
  ::closedir(d);
  // True means that fn asked to stop, which folder_has_core_file reads as "found"; running out of
  // entries gives false.
  return stopped;
}

bool folder_has_core_file(const stdfs::path& folder) {
  return scan_entries(folder, [](const stdfs::path& p, const struct stat& st) {
    return S_ISREG(st.st_mode) && is_colmap_core_file(p);
  });
}

bool any_has_core_file(const std::vector<stdfs::path>& folders) {
  for (const auto& f : folders)
    if (folder_has_core_file(f)) return true;
  return false;
}

bool has_db_extension(const stdfs::path& p) {
  const std::string ext = p.extension().native();
  return ext.size() == 3 && utf8::ascii_equal_ignoring_case(ext, ".db");
}

bool is_folder(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Admission has already passed these paths, but it looks up folder markers by exact name. Here the
// listed names are compared without case, so on a case-sensitive file system a folder holding
// "Cameras.BIN" is caught at this point.
bool shows_colmap_traces(const std::vector<stdfs::path>& paths) {
  for (const auto& p : paths) {
    if (is_colmap_core_file(p) || has_db_extension(p)) return true;
    if (is_folder(p) && directory_has_colmap_core(p)) return true;
  }
  return false;
}

}  // namespace

json::Value GenerationPathSelection::to_json() const {
  json::Value out = json::Value::object();
  out.set("kind", "materials");
  out.set("items", materials_to_json(items));
  return out;
}

bool is_colmap_core_file(const stdfs::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = path.filename().native();
  if (!utf8::valid(name)) return false;
  for (std::string_view core : kCoreFiles)
    if (utf8::ascii_equal_ignoring_case(name, core)) return true;
  return false;
}

std::vector<stdfs::path> direct_child_directories(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  scan_entries(folder, [&](const stdfs::path& p, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) out.push_back(p);
    // Returning false keeps the scan going to the end of the window; the result is in out, so the
    // return value of scan_entries is not used.
    return false;
  });
  return out;
}

bool directory_has_colmap_core(const stdfs::path& folder) {
  if (folder_has_core_file(folder)) return true;
  const stdfs::path sparse = folder / "sparse";
  if (folder_has_core_file(sparse)) return true;
  if (any_has_core_file(direct_child_directories(sparse))) return true;
  return utf8::ascii_equal_ignoring_case(folder.filename().native(), "sparse") &&
         any_has_core_file(direct_child_directories(folder));
}

Result<GenerationPathSelection> classify(const std::vector<stdfs::path>& paths) {
  GenerationPathSelection selection;
  // An empty list is a successful, empty selection and does not reach admission.
  if (paths.empty()) return selection;
  std::vector<stdfs::path> canonical;
  canonical.reserve(paths.size());
  for (const auto& p : paths) {
    TZ_TRY(c, canonical_path(p));
    canonical.push_back(std::move(c));
  }
  // Admission must come before the trace search, so that data it recognises gets its structured
  // reason and only the remainder gets the plain message.
  TZ_CHECK(input_admission::ensure_new_paths_supported(canonical));
  if (shows_colmap_traces(canonical)) return fail_message(std::string(kColmapTracesMessage));
  TZ_TRY(items, classify_media_paths(canonical));
  selection.items = std::move(items);
  return selection;
}

Result<std::vector<MaterialInput>> classify_media_paths(const std::vector<stdfs::path>& paths) {
  std::vector<MaterialInput> out;
  std::vector<stdfs::path> loose;
  for (const auto& p : paths) {
    struct stat st {};
    const bool known = ::stat(p.c_str(), &st) == 0;
    // Folders are tested before names, so a folder called "a.jpg" becomes an image folder and not
    // a loose image.
    if (known && S_ISDIR(st.st_mode)) {
      out.push_back(new_material(InputSource::image_folder(p)));
    } else if (media::is_image_file(p)) {
      loose.push_back(p);
    } else if (known && S_ISREG(st.st_mode) && is_video_file(p)) {
      out.push_back(new_material(InputSource::video(p)));
    } else {
      return fail(Error::unsupported_path(p));
    }
  }
  // Loose images are held back until the loop ends, so their list comes last: b.jpg, v.mp4, a.jpg
  // and a folder give the video, the folder, then one list of both images.
  if (!loose.empty()) {
    InputSource list = InputSource::images(std::move(loose));
    // The first list exists only to have its members worked out; the material is built from that
    // result, not from the order in which the paths came.
    TZ_TRY(members, list.members());
    out.push_back(new_material(InputSource::images(std::move(members))));
  }
  return out;
}

}  // namespace tz::pipeline::input_discovery
