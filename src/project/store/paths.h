#pragma once
// The layout of a project folder (ProjectPaths), safe folder names for display names, free
// folder names under a projects root, and the single video files accepted as a project source.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "project/records/identity.h"

namespace tz::project {

struct ProjectPaths {
  std::filesystem::path root;
  std::filesystem::path project_root;  // the same folder as root
  std::filesystem::path project_json;
  std::filesystem::path state_json;
  std::filesystem::path source;
  std::filesystem::path work;
  std::filesystem::path frames;
  std::filesystem::path colmap_frames;
  std::filesystem::path masks;
  std::filesystem::path colmap;
  std::filesystem::path brush;
  std::filesystem::path logs;
  Uuid identifier;

  // Joins the names only; nothing on disk is touched or checked.
  static ProjectPaths existing(const Uuid& identifier, const std::filesystem::path& folder);
};

// Forbidden and control characters become "_", the name is trimmed, trailing dots and blanks
// dropped, "project" stands in for nothing, and at most 64 characters are kept.
std::string sanitize_project_name(std::string_view name);
// root/name, else root/name-2 ... root/name-9999, else root/name-{uuid}.
std::filesystem::path unique_project_path(const std::filesystem::path& root, std::string_view name);
// An existing regular file ending in .mp4 or .mov (any case).
Status validate_video_path(const std::filesystem::path& path);

}  // namespace tz::project
