#include "app/shell/desktop_entry.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/files/atomic_write.h"
#include "core/text/utf8.h"
#include "project/shared/users_folder.h"

namespace tz::app::shell {

namespace stdfs = std::filesystem;

std::string_view icon_png_bytes();  // generated from assets/quintavor-icon.png

std::string_view icon_png() {
  return icon_png_bytes();
}

std::string escape_entry_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string exec_value(std::string_view program) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; '%' starts a field code
  // anywhere and is written "%%". The string escapes apply to the whole value afterwards, so a
  // literal backslash ends up as four.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_entry_string(quoted);
}

std::string main_desktop_entry(std::string_view app_name, std::string_view executable,
                               std::string_view icon_path) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Quintavor\nComment=Gaussian splats on your own PC\n"
      "Exec={}\nIcon={}\nTerminal=false\nNoDisplay=true\nStartupWMClass={}\n",
      exec_value(executable), escape_entry_string(icon_path), escape_entry_string(app_name));
}

std::optional<stdfs::path> entry_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && stdfs::path(xdg).is_absolute())
    return stdfs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home)
    return stdfs::path(home) / ".local/share";
  return std::nullopt;
}

void install_desktop_entry(const stdfs::path& local_data_dir, const EntryLocations& where) {
  if (where.executable.empty() || !where.executable.has_filename() || !where.data_home) return;
  const std::string app_name = utf8::lossy(where.executable.filename().string());
  const std::string entry_name = app_name + ".desktop";
  std::error_code ec;
  // A system-wide installation brings its own entry and icon.
  if (stdfs::symlink_status(where.system_applications / entry_name, ec).type() !=
          stdfs::file_type::not_found &&
      !ec)
    return;
  ec.clear();
  stdfs::create_directories(local_data_dir, ec);
  if (ec) return;
  const stdfs::path icon = local_data_dir / "quintavor.png";
  if (!fs::write_file_atomic(icon, icon_png())) return;
  const stdfs::path applications = *where.data_home / "applications";
  stdfs::create_directories(applications, ec);
  // The entry's folder is not the program's own: it is written only where that folder is the
  // user's alone, never through what is at its name.
  (void)project::write_in_users_folder(
      applications, entry_name,
      main_desktop_entry(app_name, where.executable.string(), icon.string()),
      project::kApplicationsFolder);
}

void install_desktop_entry(const stdfs::path& local_data_dir) {
  std::error_code ec;
  EntryLocations where;
  where.executable = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  where.data_home = entry_data_home();
  install_desktop_entry(local_data_dir, where);
}

}  // namespace tz::app::shell
