#pragma once
// The files the page may load through the window's asset scheme. A screen allows a file before it
// hands the file's path to the page and forbids it before the file is removed; the window serves
// exactly the allowed files and refuses everything else. Safe to use from any thread.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/errors/error.h"

namespace tz::app::editor {

class AssetScope {
 public:
  // Only absolute paths of existing regular files are allowed.
  Status allow(const std::filesystem::path& file);
  void forbid(const std::filesystem::path& file);
  bool allowed(const std::filesystem::path& file) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> files_;
};

}  // namespace tz::app::editor
