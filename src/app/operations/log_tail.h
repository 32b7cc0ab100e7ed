#pragma once
// The newest lines of a project's engine logs, for the project view when a run left no activity
// journal: ordinary ".log" files inside the project's "logs" folder, oldest file first, within
// fixed bounds. Symbolic links anywhere in the folder are refused, never followed, so no link
// can make it read outside the project.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::app::operations {

struct ProjectTaskLogLine {
  std::string source;  // the file's path below "logs", without extension, "/"-separated
  std::string message;

  json::Value to_json() const;
  bool operator==(const ProjectTaskLogLine&) const = default;
};

inline constexpr uint64_t kLogTailMaxEntries = 4096;
inline constexpr int kLogTailMaxDepth = 8;
inline constexpr uint64_t kLogTailFileWindow = 65536;
inline constexpr size_t kLogTailMaxLines = 500;
inline constexpr uint64_t kLogTailMaxBytes = 262144;

// An absent "logs" folder gives an empty list; every other failure is an I/O error.
Result<std::vector<ProjectTaskLogLine>> read_project_log_tail(
    const std::filesystem::path& project_folder);

}  // namespace tz::app::operations
