#pragma once
// The retry-preparation journal's file side: the short labels that free text is reduced to, and
// the append of one line to logs/retry-preparation.log that never follows a link out of the
// project and never reports a failure (the line then stays in memory only).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tz::pipeline {

// A text of 1 to 64 ASCII letters, digits, "-" or "_" unchanged; anything else "unknown".
std::string label(std::string_view text);

// The journal file and its length before the first line this run wrote.
struct JournalRegistration {
  std::filesystem::path file;
  uint64_t start_offset = 0;
  bool operator==(const JournalRegistration&) const = default;
};

// Appends `line` to {canonical root}/logs/retry-preparation.log. The logs folder must be a real
// folder of the root (created when missing, one level only) and the journal a regular file or
// absent; the file is opened without following a link and checked through its descriptor.
// None when any of this fails: the caller keeps the line in memory.
std::optional<JournalRegistration> append_journal_line(const std::filesystem::path& project_root,
                                                       std::string_view line);

}  // namespace tz::pipeline
