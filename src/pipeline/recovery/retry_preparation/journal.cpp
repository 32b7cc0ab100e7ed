#include "pipeline/recovery/retry_preparation/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files/fs.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

std::string label(std::string_view text) {
  if (text.empty() || text.size() > 64) return "unknown";
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return "unknown";
  }
  return std::string(text);
}

std::optional<JournalRegistration> append_journal_line(const stdfs::path& project_root,
                                                       std::string_view line) {
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(project_root, ec);
  if (ec) return std::nullopt;
  const stdfs::path logs = root / "logs";
  struct stat st {};
  if (::lstat(logs.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(logs.c_str(), 0777) != 0) return std::nullopt;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::nullopt;  // a link or a file where the folder belongs
  }
  if (stdfs::canonical(logs, ec) != logs || ec) return std::nullopt;

  const stdfs::path file = logs / "retry-preparation.log";
  // Only the descriptor decides what the journal is: a link is refused by the open, and anything
  // but a regular file (a FIFO or a device, also one swapped in after a look at the name) by the
  // check of what was opened. The open never waits for a FIFO's reader.
  auto fd =
      fs::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  const uint64_t start = static_cast<uint64_t>(opened.st_size);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd->get(), data, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::nullopt;
    data += w;
    left -= static_cast<size_t>(w);
  }
  return JournalRegistration{file, start};
}

}  // namespace tz::pipeline
