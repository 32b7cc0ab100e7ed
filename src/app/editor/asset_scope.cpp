#include "app/editor/asset_scope.h"

#include <sys/stat.h>

namespace tz::app::editor {

namespace {

// The path in one spelling: "." components and doubled separators removed, ".." not resolved
// (a path that still holds one is never allowed).
std::string key_of(const std::filesystem::path& file) {
  return file.lexically_normal().string();
}

bool has_parent_step(const std::filesystem::path& file) {
  for (const auto& part : file)
    if (part == "..") return true;
  return false;
}

}  // namespace

Status AssetScope::allow(const std::filesystem::path& file) {
  if (!file.is_absolute() || has_parent_step(file))
    return fail_message("asset path must be absolute: " + file.string());
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail_message("asset is not a regular file: " + file.string());
  std::lock_guard lock(mutex_);
  files_.insert(key_of(file));
  return {};
}

void AssetScope::forbid(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  files_.erase(key_of(file));
}

bool AssetScope::allowed(const std::filesystem::path& file) const {
  if (!file.is_absolute() || has_parent_step(file)) return false;
  std::lock_guard lock(mutex_);
  return files_.contains(key_of(file));
}

}  // namespace tz::app::editor
