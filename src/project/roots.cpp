/*
 * Finds the folders the program works in and resolves the model file of a project. The folder
 * lookups build on each other: environment variables first, then the home folder, with the
 * documents folder also read from the user's XDG configuration. They create nothing, and report a
 * missing base as an empty optional or an error. The second half keeps relative paths inside a
 * project folder and uses that to choose between a project's own model and an imported one.
 */
#include "project/roots.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "core/fs.h"

namespace tz::project {

namespace {

// An empty variable counts as unset, so callers go on to their fallback instead of building a path
// from an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// stat follows links, so a link to a regular file passes; callers that must refuse links check for
// them separately.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> configured_documents() {
  // May be empty without ending the search: an absolute XDG_CONFIG_HOME is enough to find the
  // file, and home is needed later only for a "$HOME" value.
  auto home = home_dir();
  std::filesystem::path config;
  if (auto x = env("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute())
    config = *x;
  else if (home)
    config = *home / ".config";
  else
    return std::nullopt;
  auto text = fs::read_file(config / "user-dirs.dirs", 1 << 20);
  if (!text) return std::nullopt;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    size_t k = line.find_first_not_of(" \t");
    // The key must be the first thing after blanks, so a line commented out with # does not match.
    if (k == std::string::npos || line.compare(k, key.size(), key) != 0) continue;
    std::string value = line.substr(k + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      if (!home) return std::nullopt;
      // For "$HOME/Docs" the rest is "/Docs", and dropping the slash gives home/Docs. With the
      // slash left on, operator/ would take the rest as an absolute path and discard home.
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // A documents folder set to the home folder itself counts as not configured.
      if (rest.empty()) return std::nullopt;
      return *home / rest;
    }
    // A relative or empty value is not used, and the search goes on to later lines.
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env("HOME")) return std::filesystem::path(*h);
  // Reached when HOME is unset or empty; the user database then supplies the folder.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
  // A relative XDG_DATA_HOME is ignored, as it would depend on the working directory.
  if (auto x = env("XDG_DATA_HOME"); x && std::filesystem::path(*x).is_absolute())
    return std::filesystem::path(*x);
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> state_home() {
  if (auto x = env("XDG_STATE_HOME")) return std::filesystem::path(*x);
  // Only HOME itself: an empty one would put the folder under the working directory.
  if (auto h = env("HOME")) return std::filesystem::path(*h) / ".local" / "state";
  return std::nullopt;
}

Result<std::filesystem::path> app_data_root() {
  auto d = local_data_dir();
  if (!d) return fail_message("无法定位本机应用数据目录");
  return *d / "Korvanthium";
}

// The configured folder wins, then Documents in the home folder, then Documents in the data
// folder, so this is empty only when none of the three bases can be found.
std::optional<std::filesystem::path> documents_dir() {
  if (auto d = configured_documents()) return d;
  if (auto h = home_dir()) return *h / "Documents";
  if (auto d = local_data_dir()) return *d / "Documents";
  return std::nullopt;
}

Result<std::filesystem::path> default_projects_root() {
  auto d = documents_dir();
  if (!d) return fail_message("无法定位 Documents 目录");
  return *d / "Quintavor";
}

std::optional<std::filesystem::path> legacy_default_projects_root() {
  auto d = documents_dir();
  if (!d) return std::nullopt;
  return *d / "Korvanthium" / "Projects";
}

// Joins a relative path to the folder, or returns nothing if it could lead outside. Any ".." is
// refused, even in "a/../b", which would stay inside; "." and empty parts are dropped, so "./a//b"
// becomes folder/a/b.
std::optional<std::filesystem::path> confined_project_path(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      relative.has_root_directory())
    return std::nullopt;
  std::filesystem::path joined = folder;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    joined /= part;
    // A link anywhere below the project could lead out of it.
    if (auto link = fs::is_symlink(joined); link && *link) return std::nullopt;
  }
  // Canonical paths need an existing file. A path that does not exist yet is returned after the
  // checks above alone, so a result does not prove that the file is there.
  if (fs::exists_nofollow(joined)) {
    std::error_code ec;
    auto canon_folder = std::filesystem::canonical(folder, ec);
    if (ec) return std::nullopt;
    auto canon = std::filesystem::canonical(joined, ec);
    if (ec) return std::nullopt;
    // With the folder at /p, /p/output/final.ply gives "output/final.ply", while /q/x gives
    // "../q/x" and is refused.
    auto rel = canon.lexically_relative(canon_folder);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  }
  return joined;
}

// An absolute canonical path does not count as a copy kept in the project.
bool import_keeps_model_copy(const ImportedProjectProvenance& imported) {
  return imported.canonical_model_path && imported.canonical_model_path->is_relative() &&
         !imported.canonical_model_path->empty();
}

std::optional<std::filesystem::path> project_model_path(
    const std::filesystem::path& folder, const std::optional<ImportedProjectProvenance>& imported) {
  if (!imported) {
    // The link test is separate because is_regular follows links; if the test itself fails,
    // value_or(true) treats the file as a link and the search moves on to output/final.ply.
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
    // Empty after a refusal. It does not fall back to the source model, and the file's existence
    // is not checked here.
    return p;
  }
  return imported->source_model_path;
}

}  // namespace tz::project
