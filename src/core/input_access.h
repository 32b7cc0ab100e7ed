#pragma once
// The check that an input path lies inside the folders a caller may read, with the refusal in
// the task service's error form (a code and a user-facing message).
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tz::fs {

struct InputRefusal {
  std::string code;  // "INVALID_PATH" or "PATH_NOT_AUTHORIZED"
  std::string message;

  // "{code}: {message}", the display text of the task service's error.
  std::string display() const { return code + ": " + message; }
};

// Canonicalises `input` (it must exist) and admits it when it lies, by whole path components,
// inside one of `roots` or is one of them. A root that cannot be canonicalised or is not
// canonical as given (relative, or reached through a symbolic link) admits nothing. Gives the
// canonical input path.
std::expected<std::filesystem::path, InputRefusal> authorize_input(
    const std::filesystem::path& input, std::span<const std::filesystem::path> roots);

}  // namespace tz::fs
