#pragma once
// The editor in an ordinary Chromium-family browser window: finding the browser on PATH, its
// arguments (a private profile, the window class the desktop entry names, the editor's one-time
// address), the hidden desktop entry and icon under which the desktop shows that window, and the
// start of the browser, which outlives this program and is reaped when it ends first.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/editor/web_server.h"

namespace tz::app::editor {

inline constexpr std::string_view kEditorWindowClass = "QuintavorEditor";

struct BrowserCommand {
  std::filesystem::path program;
  std::vector<std::string> leading;  // "google-chrome" when started through distrobox-host-exec
};
std::optional<BrowserCommand> find_browser(const char* path_variable);
std::vector<std::string> browser_arguments(const std::filesystem::path& profile,
                                           const std::string& address);
// Writes the icon into the profile folder and the hidden entry into the data home's
// "applications" folder; failures are ignored.
void install_editor_desktop_entry(const std::filesystem::path& profile);

// The process-wide editor server, started on first use from the embedded web root.
Result<EditorWebServer*> ensure_editor_server(const WebRoot& web_root);

struct OpenRequest {
  std::optional<std::string> file_path;
  std::optional<std::string> filename;
  std::optional<std::filesystem::path> local_data_folder;  // the application's; none: an error
};
// open_editor_in_browser: nothing on success (the started browser's pid for tests), or one of
// the failure texts ("browser-not-found", "editor-file-missing", "editor-server: ...",
// "editor-profile: ...", "browser-start: ...").
std::expected<pid_t, std::string> open_editor_in_browser(const OpenRequest& request,
                                                         const WebRoot& web_root);

}  // namespace tz::app::editor
