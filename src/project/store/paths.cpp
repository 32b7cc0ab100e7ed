/*
 * Derives everything about a project folder that follows from its name: the fixed paths inside it,
 * a folder name made from a display name, and a free place for it. A creation passes its sanitized
 * name to unique_project_path, whose answer is only a proposal. The exclusive mkdir in
 * create_with_progress claims it, and asks again when the folder exists by then. Nothing here
 * writes to disk.
 */
#include "project/store/paths.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace tz::project {

ProjectPaths ProjectPaths::existing(const Uuid& identifier, const std::filesystem::path& folder) {
  ProjectPaths p;
  p.root = folder;
  p.project_root = folder;
  p.project_json = folder / "project.json";
  p.state_json = folder / "state.json";
  p.source = folder / "source";
  p.work = folder / "work";
  p.frames = p.work / "frames";
  p.colmap_frames = p.work / "colmap_frames";
  p.masks = p.work / "masks";
  p.colmap = p.work / "colmap";
  p.brush = p.work / "brush";
  p.logs = folder / "logs";
  p.identifier = identifier;
  return p;
}

std::string sanitize_project_name(std::string_view name) {
  const std::string text = utf8::lossy(name);
  std::string replaced;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    // decode_at moves pos past the character, so start to pos spans its bytes and the loop needs
    // no step of its own.
    char32_t cp = utf8::decode_at(text, pos);
    bool bad = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '"' || cp == '*' || cp == '/' ||
               cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' || cp == '|';
    if (bad)
      replaced += '_';
    else
      replaced.append(text, start, pos - start);
  }
  // For example, "a/b:c. ." arrives as "a_b_c. ." and leaves as "a_b_c". A name of dots alone,
  // such as "..", ends up empty and becomes "project", so it cannot name a parent folder.
  std::string_view t = utf8::trim(replaced);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  if (t.empty()) return "project";
  return std::string(utf8::first_chars(t, 64));
}

std::filesystem::path unique_project_path(const std::filesystem::path& root,
                                          std::string_view name) {
  auto is_free = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0;
  };
  std::filesystem::path candidate = root / std::string(name);
  if (is_free(candidate)) return candidate;
  for (int n = 2; n <= 9999; ++n) {
    candidate = root / fmt::format("{}-{}", name, n);
    if (is_free(candidate)) return candidate;
  }
  return root / fmt::format("{}-{}", name, new_uuid());
}

Status validate_video_path(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(Error::unsupported_path(path));
  std::string ext = path.extension().native();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (utf8::valid(ext)) {
    const std::string lower = utf8::ascii_lower(ext);
    if (lower == "mp4" || lower == "mov") return {};
  }
  return fail(Error::invalid_video("仅支持 MP4 或 MOV 文件"));
}

}  // namespace tz::project
