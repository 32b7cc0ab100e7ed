/*
 * Works out the user's folders from environment variables, with the home folder as the fallback.
 * Each lookup tries its sources in a fixed order and gives the first usable one, or nullopt; none
 * of them creates the folder or checks that it exists. documents_dir() goes furthest, reading the
 * desktop's user-dirs.dirs before it falls back on the home and data folders.
 */
#include "core/files/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/files/fs.h"

namespace tz::fs {

namespace {

// An empty variable counts as unset, so callers never build a path from an empty string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> configured_documents() {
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
    // Comment lines and other keys fail this match. Of the matching lines, the first with a $HOME
    // or an absolute value decides.
    if (k == std::string::npos || line.compare(k, key.size(), key) != 0) continue;
    std::string value = line.substr(k + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      if (!home) return std::nullopt;
      // "$HOME/Docs" leaves "/Docs". The slash has to go, because joining an absolute path to the
      // home folder would drop the home folder.
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // A documents folder set to the home folder itself counts as not configured.
      if (rest.empty()) return std::nullopt;
      return *home / rest;
    }
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env("HOME")) return std::filesystem::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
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

std::optional<std::filesystem::path> documents_dir() {
  if (auto d = configured_documents()) return d;
  if (auto h = home_dir()) return *h / "Documents";
  // Reached only without a home folder, so just an absolute XDG_DATA_HOME can still give a result.
  if (auto d = local_data_dir()) return *d / "Documents";
  return std::nullopt;
}

}  // namespace tz::fs
