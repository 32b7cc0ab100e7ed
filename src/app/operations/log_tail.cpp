/*
 * Collects the last log lines of a project across all its log files. The logs folder is first
 * confirmed to be a real folder directly inside the project, then its files are listed from oldest
 * to newest, and a window at the end of each is read and split into lines. All files feed one
 * bounded queue that drops from the front, so the listing order decides which lines survive.
 */
#include "app/operations/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "core/files/fs.h"
#include "core/text/utf8.h"

namespace tz::app::operations {

namespace stdfs = std::filesystem;

json::Value ProjectTaskLogLine::to_json() const {
  json::Value v = json::Value::object();
  v.set("source", json::Value(source));
  v.set("message", json::Value(message));
  return v;
}

namespace {

std::unexpected<Error> io_error(const std::error_code& ec) {
  return std::unexpected(Error::io(IoError::from_errno(ec.value())));
}
// Uses EACCES, so a refusal on layout grounds reaches callers as an I/O error like the others.
std::unexpected<Error> refused(std::string why) {
  return std::unexpected(Error::io(IoError::custom(std::move(why), EACCES)));
}

// Compares whole path components, not text, so "/p/logs2" is not inside "/p/logs". A path equal to
// the root counts as inside.
bool inside(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// One log file as it stood when listed; `length` later fixes where its read window starts.
struct Listed {
  std::optional<stdfs::file_time_type> modified;
  stdfs::path path;
  uint64_t length = 0;
};

// Walks the tree with an explicit stack instead of recursion. One symbolic link or too many
// entries fails the whole listing, whereas folders beyond the depth limit are passed over
// silently.
Result<std::vector<Listed>> list_logs(const stdfs::path& logs) {
  std::vector<Listed> found;
  std::vector<std::pair<stdfs::path, int>> stack = {{logs, 0}};
  uint64_t entries = 0;
  std::error_code ec;
  while (!stack.empty()) {
    auto [folder, depth] = stack.back();
    stack.pop_back();
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) return io_error(ec);
    for (; it != end; it.increment(ec)) {
      if (ec) return io_error(ec);
      // Counts every entry seen in all folders together, including those that are skipped
      // afterwards.
      if (++entries > kLogTailMaxEntries)
        return std::unexpected(
            Error::io(IoError::custom("too many entries in the logs folder", EINVAL)));
      const auto status = it->symlink_status(ec);
      if (ec) return io_error(ec);
      const stdfs::path& p = it->path();
      if (stdfs::is_symlink(status))
        return refused("symbolic link in the logs folder: " + p.string());
      if (stdfs::is_directory(status)) {
        if (depth < kLogTailMaxDepth) stack.emplace_back(p, depth + 1);
        continue;
      }
      if (!stdfs::is_regular_file(status)) continue;
      if (p.extension() != ".log" || p.filename().string().starts_with("activity-")) continue;
      const stdfs::path canonical = stdfs::canonical(p, ec);
      if (ec) return io_error(ec);
      if (!inside(canonical, logs)) return refused("log file outside the logs folder");
      const uint64_t length = stdfs::file_size(canonical, ec);
      if (ec) return io_error(ec);
      Listed l{std::nullopt, canonical, length};
      // An unreadable time does not fail the listing: the file stays without one and sorts as
      // oldest. The error is cleared so that it is not taken for a later step's.
      auto t = stdfs::last_write_time(canonical, ec);
      if (!ec) l.modified = t;
      ec.clear();
      found.push_back(std::move(l));
    }
  }
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    if (a.modified != b.modified) return a.modified < b.modified;  // none first
    // Equal times fall back to the path, which keeps the order the same from call to call.
    return a.path < b.path;
  });
  return found;
}

// Names a line's origin by its relative path without the extension: "logs/a/b.log" gives "a/b".
std::string source_of(const stdfs::path& file, const stdfs::path& logs) {
  stdfs::path rel = inside(file, logs) ? file.lexically_relative(logs) : file;
  rel.replace_extension();
  std::string text = utf8::lossy(rel.string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

Result<std::vector<ProjectTaskLogLine>> read_project_log_tail(const stdfs::path& project_folder) {
  const stdfs::path logs_path = project_folder / "logs";
  std::error_code ec;
  const auto status = stdfs::symlink_status(logs_path, ec);
  if (ec || !stdfs::exists(status)) {
    // A project without a logs folder has an empty tail, not an error.
    if (ec == std::errc::no_such_file_or_directory || !stdfs::exists(status)) return {};
    return io_error(ec);
  }
  if (stdfs::is_symlink(status)) return refused("the logs folder is a symbolic link");
  const stdfs::path logs = stdfs::canonical(logs_path, ec);
  if (ec) return io_error(ec);
  const stdfs::path project = stdfs::canonical(project_folder, ec);
  if (ec) return io_error(ec);
  // Both sides are canonical by now, so links in the project's own path do not upset the
  // comparison.
  if (logs.parent_path() != project) return refused("the logs folder is not in the project");

  TZ_TRY(files, list_logs(logs));
  std::deque<ProjectTaskLogLine> lines;
  uint64_t total = 0;
  for (const Listed& file : files) {
    auto fd = fs::open(file.path, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    // A file no longer than the window is read from 0. Reading continues to the end of the file,
    // so lines appended since the listing are included.
    const uint64_t start = file.length >= kLogTailFileWindow ? file.length - kLogTailFileWindow : 0;
    if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return fail_errno(errno);
    std::string bytes;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    // The window may begin in the middle of a multi-byte character, so the decoding has to
    // tolerate broken bytes.
    std::string text = utf8::lossy(bytes);
    size_t pos = 0;
    if (start > 0) {  // the window's first line may be cut
      const size_t nl = text.find('\n');
      // With no newline in the window, the whole piece is part of one cut line and is dropped.
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    const std::string source = source_of(file.path, logs);
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      total += line.size();
      lines.push_back({source, std::move(line)});
      // Trims after each added line, so the queue never grows far past its limits. `total` counts
      // message bytes without the source names, and a single line above the byte limit is itself
      // removed.
      while (lines.size() > kLogTailMaxLines || (total > kLogTailMaxBytes && !lines.empty())) {
        total -= std::min<uint64_t>(total, lines.front().message.size());
        lines.pop_front();
      }
    }
  }
  return std::vector<ProjectTaskLogLine>(lines.begin(), lines.end());
}

}  // namespace tz::app::operations
