#include "engines/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/files/fs.h"

namespace tz::engines {

namespace {

bool names_regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool names_directory(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

stdfs::path working_dir() {
  std::error_code ec;
  auto cwd = stdfs::current_path(ec);
  if (ec) return ".";
  return cwd;
}

std::optional<stdfs::path> executable_path() {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

bool dev_candidates_enabled() {
  const char* v = std::getenv(kDevEngineCandidatesVar.data());
  return v && std::string_view(v) == "1";
}

}  // namespace

EnginePaths EnginePaths::from_root(const stdfs::path& root) {
  EnginePaths p;
  p.root = root;
  p.ffmpeg = root / "ffmpeg";
  p.ffprobe = root / "ffprobe";
  p.colmap = root / "linux" / "colmap" / "bin" / "colmap";
  p.brush = root / "linux" / "brush" / "brush_app";
  return p;
}

stdfs::path resolve_engine(const char* variable, const stdfs::path& default_path,
                           std::string_view program) {
  if (const char* v = std::getenv(variable)) return stdfs::path(v);
  if (names_regular_file(default_path)) return default_path;
  // Without PATH there is nothing to search (the system's default search path is not used).
  const char* path = std::getenv("PATH");
  if (!path) return default_path;
  // The first entry that holds a regular file of that name wins; its execute permission is not
  // looked at, so a file that cannot run is reported by the engine check rather than passed over.
  for (stdfs::path& candidate : fs::path_candidates(path, program))
    if (names_regular_file(candidate)) return std::move(candidate);
  return default_path;
}

EnginePaths EnginePaths::from_candidates(const stdfs::path& root) {
  EnginePaths p = from_root(root);
  p.ffmpeg = resolve_engine("TREMOZIN_FFMPEG", p.ffmpeg, "ffmpeg");
  p.ffprobe = resolve_engine("TREMOZIN_FFPROBE", p.ffprobe, "ffprobe");
  if (const char* brush = std::getenv("TREMOZIN_BRUSH")) p.brush = stdfs::path(brush);
  return p;
}

std::vector<stdfs::path> discovery_candidates(const std::optional<stdfs::path>& resource_dir) {
  std::vector<stdfs::path> out;
  if (resource_dir) out.push_back(*resource_dir / "engines");
  if (dev_candidates_enabled()) {
    stdfs::path cwd = working_dir();
    out.push_back(cwd / "engines");
    out.push_back(cwd / ".." / "engines");
  }
  if (auto exe = executable_path()) {
    stdfs::path dir = exe->parent_path();
    while (true) {
      out.push_back(dir / "engines");
      if (!dir.has_relative_path()) break;  // reached the root
      stdfs::path parent = dir.parent_path();
      if (parent == dir) break;
      dir = parent;
    }
  }
  return out;
}

EnginePaths EnginePaths::discover(const std::optional<stdfs::path>& resource_dir) {
  if (const char* dir = std::getenv("TREMOZIN_ENGINE_DIR"))
    return from_candidates(stdfs::path(dir));
  auto candidates = discovery_candidates(resource_dir);
  for (const auto& c : candidates)
    if (names_directory(c)) return from_candidates(c);
  // Nothing found: report the first place that was tried, so that checks name a sensible
  // missing path. The working folder appears here only under the developer switch; when the
  // executable's own path is unknown as well, an absolute place outside any user folder is used.
  if (!candidates.empty()) return from_candidates(candidates.front());
  return from_candidates(stdfs::path("/") / "engines");
}

}  // namespace tz::engines
