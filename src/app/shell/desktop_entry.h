#pragma once
// The per-user desktop entry of the running executable, with its icon, so that the desktop can
// give the window a name and an icon when no installed entry describes the program. Rewritten at
// every start unless a system-wide entry of the same name exists; never reports a failure.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tz::app::shell {

// A value of a string key: "\\", newline, tab and carriage return escaped, so that no value can
// end its line and start another key.
std::string escape_entry_string(std::string_view value);
// The Exec key's value for a program without arguments: the path in double quotes, with '"',
// '`', '$' and '\\' escaped inside the quotes and '%' doubled, then escaped as a string value.
std::string exec_value(std::string_view program);

// The entry's nine lines.
std::string main_desktop_entry(std::string_view app_name, std::string_view executable,
                               std::string_view icon_path);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> entry_data_home();

struct EntryLocations {
  std::filesystem::path executable;
  std::optional<std::filesystem::path> data_home;
  std::filesystem::path system_applications = "/usr/share/applications";
};

// Writes local_data_dir/quintavor.png and {data home}/applications/{name}.desktop. Stops
// silently at the first failure up to the icon; a failure of the entry itself is ignored.
void install_desktop_entry(const std::filesystem::path& local_data_dir,
                           const EntryLocations& where);
// The same for the running executable and the user's data home.
void install_desktop_entry(const std::filesystem::path& local_data_dir);

// The 128 x 128 PNG icon compiled into the program.
std::string_view icon_png();

}  // namespace tz::app::shell
