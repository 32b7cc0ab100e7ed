#pragma once
// Where the outside programs are: the engines folder with its fixed layout, refined per engine by
// environment variables and, for FFmpeg and FFprobe, by a PATH search. Computed afresh whenever
// engines are needed; never cached. Nothing here tests whether a program can start.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tz::engines {

namespace stdfs = std::filesystem;

// Developer switch: only when this variable is "1" are the working folder's "engines" and
// "../engines" folders considered during discovery. Otherwise a folder someone else controls
// (the folder a command happens to run in) can never supply the programs we start.
inline constexpr std::string_view kDevEngineCandidatesVar = "TREMOZIN_DEV_ENGINE_CANDIDATES";

struct EnginePaths {
  stdfs::path root;
  stdfs::path ffmpeg;
  stdfs::path ffprobe;
  stdfs::path colmap;
  stdfs::path brush;

  // The fixed layout under `root`; reads no variable, searches nothing.
  static EnginePaths from_root(const stdfs::path& root);
  // The layout, then TREMOZIN_FFMPEG / TREMOZIN_FFPROBE / TREMOZIN_BRUSH and the PATH search.
  static EnginePaths from_candidates(const stdfs::path& root);
  // TREMOZIN_ENGINE_DIR, else the first existing candidate folder (see discovery_candidates).
  static EnginePaths discover(const std::optional<stdfs::path>& resource_dir = std::nullopt);

  bool operator==(const EnginePaths&) const = default;
};

// One engine's path: the variable's value when set (unchecked), else the default when it is a
// regular file, else the program found on PATH (absolute entries only), else the default.
stdfs::path resolve_engine(const char* variable, const stdfs::path& default_path,
                           std::string_view program);

// The folders discovery tries, in order: <resource>/engines; with the developer switch only,
// <cwd>/engines and <cwd>/../engines; then <ancestor>/engines for every ancestor of the running
// executable, nearest first.
std::vector<stdfs::path> discovery_candidates(const std::optional<stdfs::path>& resource_dir);

}  // namespace tz::engines
