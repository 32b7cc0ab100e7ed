#include "engines/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/files/user_dirs.h"
#include "core/text/utf8.h"

namespace tz::engines {

std::optional<NumericVersion> parse_version(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  size_t dot = t.find('.');
  std::string_view major_part = t.substr(0, dot);
  std::string_view minor_part = "0";
  if (dot != std::string_view::npos) {
    std::string_view rest = t.substr(dot + 1);
    minor_part = rest.substr(0, rest.find('.'));
  }
  auto major = parse_plain_unsigned<uint32_t>(major_part);
  auto minor = parse_plain_unsigned<uint32_t>(minor_part);
  if (!major || !minor) return std::nullopt;
  return NumericVersion{*major, *minor};
}

std::string bounded_diagnostic(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  constexpr size_t kLimit = 4096;
  if (out.size() <= kLimit) return out;
  size_t cut = kLimit;
  // Step back over continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "\u2026";
  return out;
}

std::optional<std::filesystem::path> engine_health_log_path() {
  auto base = fs::state_home();
  if (!base) return std::nullopt;
  return *base / "Korvanthium" / "engine-health.log";
}

void append_acceleration_diagnostic(std::string_view text) {
  auto file = engine_health_log_path();
  if (!file) return;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return;
  // One open, never through a link: the size test and the emptying act on the file that is
  // then written, so a link or another user's file at the log's name is left as it is. The open
  // does not wait: a FIFO put at the name would otherwise hold every probe until a reader came.
  auto fd = fs::open(*file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return;
  // A log an earlier build made 0644 (or 0666) is this user's alone from now on; one of another
  // user's is not written.
  struct stat own {};
  if (::fstat(fd->get(), &own) != 0 || own.st_uid != ::geteuid() || !S_ISREG(own.st_mode)) return;
  if ((own.st_mode & 077) != 0 && ::fchmod(fd->get(), 0600) != 0) return;
  if (static_cast<uint64_t>(own.st_size) >= kEngineHealthLogLimit)
    (void)::ftruncate(fd->get(), 0);  // a failure here is ignored; the line is appended anyway
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs < 0) secs = 0;
  std::string line = fmt::format("{} {}\n", secs, text);
  (void)fs::write_all(fd->get(), line);
}

}  // namespace tz::engines
