/*
 * Makes the process umask 077 and derives the modes of exports from the umask found before.
 * keep_private_umask stores that value in one atomic, and the mode functions read it through
 * user_umask. Creating an export starts private and then widens it.
 */
#include "core/files/private_umask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

namespace tz::fs {

namespace {

// -1 until keep_private_umask has run.
std::atomic<int> g_user_umask{-1};

// The current umask without changing it, as the kernel reports it ("Umask:\t0022"); 022 when it
// cannot be read.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // The base is 8, and stoul skips the tab: "0022" gives 022, so a file mode of 0644.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (...) {
      break;
    }
  }
  return 022;
}

}  // namespace

void keep_private_umask() {
  const mode_t found = ::umask(077);
  int unset = -1;
  // Stores only while the value is -1; a second call finds 077 and must not record that as the
  // user's.
  g_user_umask.compare_exchange_strong(unset, static_cast<int>(found & 0777));
}

mode_t user_umask() {
  const int kept = g_user_umask.load();
  return kept >= 0 ? static_cast<mode_t>(kept) : current_umask();
}

mode_t export_file_mode() {
  return 0666 & ~user_umask();
}

mode_t export_folder_mode() {
  return 0777 & ~user_umask();
}

Status give_export_mode(int fd) {
  if (::fchmod(fd, export_file_mode()) != 0) return fail_errno(errno);
  return {};
}

Result<Fd> create_export(const std::filesystem::path& p) {
  // fchmod is not subject to the umask, so it can widen this 0600 despite 077.
  TZ_TRY(fd, create_exclusive(p, 0600));
  if (auto given = give_export_mode(fd.get()); !given) {
    const Error e = given.error();
    (void)fd.close();
    ::unlink(p.c_str());
    return fail_at(p, e);
  }
  return fd;
}

}  // namespace tz::fs
