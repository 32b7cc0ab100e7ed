/*
 * Two rules for checking recorded artifacts: which errors mean that the artifact is unusable and
 * not that the check itself broke down, and how a manifest's relative path becomes a path under
 * its root.
 */
#include "pipeline/artifacts/validation.h"

namespace tz::pipeline {

// Judges the innermost error, so added context does not change the answer. A missing, malformed or
// truncated file counts as invalid; other I/O errors, such as denied permission, do not.
bool invalid_artifact_error(const Error& e) {
  const Error& inner = e.innermost();
  switch (inner.kind()) {
    case Error::Kind::UnsupportedPath:
    case Error::Kind::Message:
    case Error::Kind::Json:
      return true;
    case Error::Kind::Io: {
      const int code = inner.io_error()->code;
      return code == ENOENT || code == kInvalidDataCode || code == kUnexpectedEofCode;
    }
    default:
      return false;
  }
}

Result<std::filesystem::path> manifest_file_path(const std::filesystem::path& root,
                                                 std::string_view relative_path) {
  auto refuse = [&] { return fail(Error::unsupported_path(std::string(relative_path))); };
  if (relative_path.empty() || relative_path.front() == '/' ||
      relative_path.find('\\') != std::string_view::npos ||
      relative_path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  std::filesystem::path out = root;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b", "a/" and "a/../b" are all refused here.
    if (part.empty() || part == "." || part == "..") return refuse();
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace tz::pipeline
