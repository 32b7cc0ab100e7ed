/*
 * Locates the folders that hold application data and projects, and finds a project's model file.
 * app_data_root hands out its folder only after mending it, and remembers that for the whole
 * process. project_model_path sends relative model paths through confined_project_path, which
 * yields nothing for a path that would leave the project.
 */
#include "project/store/roots.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "core/files/fs.h"
#include "core/files/user_dirs.h"
#include "project/settings/projects_root.h"

namespace tz::project {

namespace {

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> app_data_root() {
  auto d = fs::local_data_dir();
  if (!d) return fail_message("无法定位本机应用数据目录");
  std::filesystem::path root = *d / "Korvanthium";
  // What an earlier build left open there is mended or refused before anything is used, once
  // per folder and process; a refusal is judged again at the next call.
  static std::mutex mutex;
  static std::set<std::filesystem::path> mended;
  // The lock is held while mending, so a second thread waits for the result instead of using a
  // half-mended folder.
  std::lock_guard lock(mutex);
  if (!mended.contains(root)) {
    TZ_CHECK(mend_own_folder(root, "应用数据目录", {"settings.json", "tasks.json"}));
    mended.insert(root);
  }
  return root;
}

Result<std::filesystem::path> default_projects_root() {
  auto d = fs::documents_dir();
  if (!d) return fail_message("无法定位 Documents 目录");
  return *d / "Quintavor";
}

std::optional<std::filesystem::path> legacy_default_projects_root() {
  auto d = fs::documents_dir();
  if (!d) return std::nullopt;
  return *d / "Korvanthium" / "Projects";
}

std::optional<std::filesystem::path> confined_project_path(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      relative.has_root_directory())
    return std::nullopt;
  std::filesystem::path joined = folder;
  for (const auto& part : relative) {
    // Refused even where it would stay inside, as in "a/../b", while "./a" is simply joined as
    // "a".
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    joined /= part;
    // A link anywhere below the project could lead out of it.
    if (auto link = fs::is_symlink(joined); link && *link) return std::nullopt;
  }
  // canonical needs an existing path, so one that does not exist yet is returned on the strength
  // of the checks above alone.
  if (fs::exists_nofollow(joined)) {
    std::error_code ec;
    auto canon_folder = std::filesystem::canonical(folder, ec);
    if (ec) return std::nullopt;
    auto canon = std::filesystem::canonical(joined, ec);
    if (ec) return std::nullopt;
    // Both sides are canonical, so a link in the folder's own path causes no mismatch. With folder
    // /p/a and target /p/b/x the result is "../b/x", which is refused.
    auto rel = canon.lexically_relative(canon_folder);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  }
  return joined;
}

bool import_keeps_model_copy(const ImportedProjectProvenance& imported) {
  // An empty path also counts as relative, hence the separate test for it.
  return imported.canonical_model_path && imported.canonical_model_path->is_relative() &&
         !imported.canonical_model_path->empty();
}

std::optional<std::filesystem::path> project_model_path(
    const std::filesystem::path& folder, const std::optional<ImportedProjectProvenance>& imported) {
  if (!imported) {
    // is_regular follows links, so the link test is separate. If that test fails, value_or(true)
    // treats the file as a link and the search moves on to output/final.ply.
    if (is_regular(folder / "final.ply") && !fs::is_symlink(folder / "final.ply").value_or(true))
      return folder / "final.ply";
    auto out = confined_project_path(folder, std::filesystem::path("output") / "final.ply");
    if (out && is_regular(*out)) return out;
    return std::nullopt;
  }
  if (import_keeps_model_copy(*imported)) {
    auto p = confined_project_path(folder, *imported->canonical_model_path);
    if (!p)
      spdlog::warn("refusing model path {} of project {}: it leaves the project folder",
                   imported->canonical_model_path->string(), folder.string());
    return p;
  }
  // An import without a relative copy path gets its recorded source path as it stands, which may
  // lie outside the project folder.
  return imported->source_model_path;
}

}  // namespace tz::project
